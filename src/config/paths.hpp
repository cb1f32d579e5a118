// Where the installation is: the path constants of this process, the
// running program and the packaged layout, and the sibling programs of the
// packaged layout.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::config {

// Path constants, worked out once per process on first use (after the
// environment bootstrap has run). Program entries call paths() during
// start-up, on the main thread. Outside the packaged layout, public_dir and
// templates_dir are the program's own (program_files_root), not the base
// folder's.
struct Paths {
  std::optional<std::filesystem::path> packaged_app_dir;  // PACKAGED_APP_DIR
  std::filesystem::path base_dir;                         // BASE_DIR
  std::filesystem::path release_root;                     // RELEASE_ROOT
  std::filesystem::path public_dir;                       // PUBLIC_DIR
  std::filesystem::path templates_dir;                    // TEMPLATES_DIR
  std::filesystem::path config_dir;                       // CONFIG_DIR
  std::filesystem::path backend_dir;                      // BACKEND_DIR
  std::filesystem::path legacy_api_dir;                   // LEGACY_API_DIR
  std::filesystem::path runtime_dir;                      // RUNTIME_DIR
  std::filesystem::path db_config_path;                   // DB_CONFIG_PATH
};
const Paths& paths();
// The constants for a given layout, from the current environment
// (QUORVEL_APP_BASE_DIR, QUORVEL_SV_DB_CONFIG); writes nothing.
Paths compute_paths(const std::optional<std::filesystem::path>& packaged_app_dir);
// Replaces this process's constants (tests, and tools that run outside an
// installation). Call only while no other thread uses paths(); references
// handed out earlier stay valid.
void override_paths(const Paths& replacement);

// A sibling program of the packaged layout, or none.
std::optional<std::filesystem::path> packaged_executable(const std::string& dist_dir, const std::string& exe_name);
std::optional<std::filesystem::path> packaged_executable_in(const Paths& p, const std::string& dist_dir,
                                                            const std::string& exe_name);

// --- The running program and the packaged layout ------------------------------
// The first word of this process's command line (as it was started).
std::string command_line_program();
// The program file itself (/proc/self/exe).
std::filesystem::path program_file();
// The "app" folder of the packaged layout for a program path (bin/<x>.dist/<program>
// with "app" beside "bin"), resolved, or none.
std::optional<std::filesystem::path> packaged_app_dir_for(const std::filesystem::path& program);
// The first of `candidates` that lies in the packaged layout gives its "app" folder.
std::optional<std::filesystem::path> first_packaged_app_dir(const std::vector<std::filesystem::path>& candidates);
// This process: the command-line word (expanded, made absolute, resolved),
// then the program file. Worked out again on every call.
std::optional<std::filesystem::path> packaged_app_dir();
// Outside the packaged layout, the folder the program's own files (templates/
// and public/) come with: the nearest folder above `program` that holds both,
// or none.
std::optional<std::filesystem::path> program_files_root_for(const std::filesystem::path& program);
// The same for this process's program file, the development root when none holds them.
std::filesystem::path program_files_root();

}  // namespace quorvel::config
