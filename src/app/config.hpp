// Installation paths, the database configuration file and the session secret.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/db.hpp"

namespace quorvel::config {

// Path constants, worked out once per process on first use (after the
// environment bootstrap has run).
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

// The parsed database configuration file (all keys as found).
nlohmann::ordered_json load_db_config();
// host, port, dbname, user, password, sslmode as libpq keywords.
db::Keywords database_kwargs();
// The session secret (environment, else the shared runtime file).
std::string session_secret();
// A sibling program of the packaged layout, or none.
std::optional<std::filesystem::path> packaged_executable(const std::string& dist_dir, const std::string& exe_name);

}  // namespace quorvel::config
