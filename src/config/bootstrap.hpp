// Environment bootstrap: completes the process environment from the
// QUORVEL_V2_ variables (or their defaults) under the older names the rest of
// the code reads, and holds the product constants.
//
// The bootstrap writes the process environment without a lock: it runs on the
// main thread during start-up, before any other thread exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::config {

inline constexpr std::string_view PRODUCT_ID = "quorvel-aps-v2";
inline constexpr std::string_view PRODUCT_NAME = "Quorvel APS";
// Ports used when the program runs from a development tree.
inline constexpr int DEFAULT_WEB_PORT = 8200;
inline constexpr int DEFAULT_CARGA_PORT = 8201;
// Ports used by the installed program (packaged layout).
inline constexpr int COMPILED_WEB_PORT = 8000;
inline constexpr int COMPILED_CARGA_PORT = 8101;

// COMPILED_RUNTIME: true when this process runs the installed program (the
// packaged layout), false when it runs from a development tree. Worked out
// once per process.
bool compiled_runtime();

// Completes the environment and returns the summary record
// {product_id, product_name, base_dir, database_config, web: {host, port},
//  carga: {host, port, url}}. Throws ConfigError (a std::runtime_error) when
// a host or port read back is missing or a port is not a whole number.
nlohmann::ordered_json bootstrap_v2_environment(const std::optional<std::filesystem::path>& base_dir = std::nullopt);
// The summary of the bootstrap above as this process last ran it (the
// program's main runs it first): later parts reuse it rather than writing
// the environment again while other threads may be reading it.
std::optional<nlohmann::ordered_json> process_bootstrap();
// The same with COMPILED_RUNTIME given explicitly.
nlohmann::ordered_json bootstrap_v2_environment(const std::optional<std::filesystem::path>& base_dir,
                                                bool compiled);

// The mirror rule: `target` gets the trimmed value of `source` (or, when that
// is empty and `inherit` is on, its own current value; else `default_value`);
// an empty result removes `target`. Returns what `target` holds afterwards.
std::string set_legacy_env(const std::string& target, const std::string& source,
                           const std::string& default_value = "", bool inherit = false);

// The development fallback of the base folder: the root of the source tree
// that holds the running program (the nearest folder above it with the
// application's source folder src/app), else the folder two levels above the
// program's own folder (a build folder outside the tree).
std::filesystem::path source_base_dir();

// --- small helpers shared by the start-up modules -----------------------------
// An environment value; none when the variable is absent.
std::optional<std::string> env_value(const char* name);
// The value when present and not empty.
std::optional<std::string> env_nonempty(const char* name);
// White space trimmed at both ends (blank, \t \n \v \f \r and \x1c-\x1f).
std::string trim(std::string_view text);
// A leading "~" replaced by the user's home folder.
std::filesystem::path expand_user(const std::filesystem::path& path);
// Absolute against the current folder, dot steps and symbolic links removed;
// the path need not exist.
std::filesystem::path resolve_path(const std::filesystem::path& path);
// A decimal whole number: optional blanks around, optional sign, digits with
// single underscores between them. None for anything else.
std::optional<long long> parse_int(std::string_view text);

}  // namespace quorvel::config
