// Entry of the web program. One executable installed under several file
// names; the file name it was started by chooses the role of the process:
// the web server, the load service or the messaging worker. Each role
// parses its options (entry/options.hpp), prepares the paths, waits for the
// initial setup where it must and runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http_server.hpp"

namespace quorvel::entry {

inline constexpr const char* ROLE_WEB = "quorvel-web";
inline constexpr const char* ROLE_CARGA = "quorvel-carga";
inline constexpr const char* ROLE_WHATSAPP = "quorvel-whatsapp";
// The load worker (started by the load service) and the indicator load
// scheduler (started by the worker), the same executable under their names.
inline constexpr const char* ROLE_CARGA_SCHEDULER = "quorvel-carga-scheduler";
inline constexpr const char* ROLE_ORVALIS_SCHEDULER = "quorvel-orvalis-scheduler";
// The PBF and production-summary runners, started by the load worker.
inline constexpr const char* ROLE_PBF_SCHEDULER = "quorvel-pbf-scheduler";
inline constexpr const char* ROLE_PRODUCAO_SCHEDULER = "quorvel-producao-scheduler";

// File name stem (lower case, without the last extension) -> role.
const std::map<std::string, std::string>& service_names();

// The program's file name is not one of the roles.
class UnknownServiceError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The role for a program path (the command line's first word when none or
// empty). Throws UnknownServiceError "Executavel de servico desconhecido: <stem>".
std::string service_name(const std::optional<std::string>& executable = std::nullopt);

// --- paths and the initial setup ----------------------------------------------
// The "app" folder of the packaged layout, or none (worked out on every call).
std::optional<std::filesystem::path> packaged_app_dir();
// The base folder: the packaged app folder, else QUORVEL_V2_APP_BASE_DIR
// (expanded, resolved), else two folders above the program's own folder.
std::filesystem::path base_dir();
// Publishes the base folder in QUORVEL_V2_APP_BASE_DIR and
// QUORVEL_APP_BASE_DIR, runs the environment bootstrap and fixes the path
// constants of the process; returns the base folder.
std::filesystem::path prepare_paths();

inline constexpr std::chrono::milliseconds SETUP_POLL_INTERVAL{5000};
// Returns when the role may start: at once outside the packaged layout or
// when QUORVEL_WAIT_FOR_INITIAL_SETUP is off; otherwise once the database
// configuration file is a regular file, testing every `interval`.
void wait_for_initial_setup(const std::string& service_name,
                            std::chrono::milliseconds interval = SETUP_POLL_INTERVAL);
// The same with the layout given.
void wait_for_initial_setup(const std::string& service_name, bool packaged, std::chrono::milliseconds interval);

// --- roles ----------------------------------------------------------------------
// What the roles hand the process to once they have started.
struct Services {
  // Runs the HTTP server until it stops (default: http::serve).
  std::function<int(const http::ServeOptions&, const http::AppFactory&)> serve;
  // Builds the web application in each worker process (default: entry::build_web_app).
  http::AppFactory web_app;
  // The load service (loads::main_carga by default).
  std::function<int(const http::ServeOptions&)> carga;
  // The messaging worker (default: messaging::main).
  std::function<int()> whatsapp;
  // The load worker (loads::worker_main) and the indicator load scheduler
  // (loads::orvalis_scheduler_program with the whole command line).
  std::function<int()> carga_scheduler;
  std::function<int(int, char**)> orvalis_scheduler;
  // The PBF and production-summary runners (loads::pbf_scheduler_program,
  // loads::producao_scheduler_program with the whole command line).
  std::function<int(int, char**)> pbf_scheduler;
  std::function<int(int, char**)> producao_scheduler;
  // The one-shot schema preparation of --migrate-only.
  std::function<int()> migrate_only;
  // Before the web server starts: while the installation must be set up,
  // issues the one-time installation code and prints it once on stderr.
  std::function<void()> announce_setup_code;
  std::chrono::milliseconds setup_poll_interval = SETUP_POLL_INTERVAL;
};
Services default_services();

// The HTTP limits of the settings: QUORVEL_V2_REQUEST_READ_TIMEOUT_S (total
// seconds for a request's header and body, default 60),
// QUORVEL_V2_HTTP_MAX_CONNECTIONS (16384) and
// QUORVEL_V2_HTTP_MAX_CONNECTIONS_PER_PEER (512; trusted proxies are exempt).
void apply_http_limits(http::ServeOptions& serve);

int web_main(const std::string& prog, const std::vector<std::string>& args, const Services& services);
int carga_main(const std::string& prog, const std::vector<std::string>& args, const Services& services);
int whatsapp_main(const Services& services);
// The load worker's program: paths and bootstrap (no setup wait), then the worker.
int carga_scheduler_main(const Services& services);

// The whole start: role, preflight, the role's run. Returns the exit status.
int run_main(int argc, char** argv, const Services& services);
int run_main(int argc, char** argv);

}  // namespace quorvel::entry
