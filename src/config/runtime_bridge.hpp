// The installation's folders and database settings as the engine-side
// services read them, without the web program's configuration module: the
// base folder (BUILD_DIR), the folder a service writes its output files
// into, and the connection settings of the own database from
// config/variaveis.json.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::config {

struct BridgeDirs {
  std::filesystem::path build_dir;    // BUILD_DIR
  std::filesystem::path runtime_dir;  // BUILD_DIR/runtime
  std::vector<std::filesystem::path> mutable_dirs;  // runtime, logs
};
// QUORVEL_APP_BASE_DIR when set and not empty (tilde expanded, absolute,
// normalised), else the installation's base folder; worked out once.
const BridgeDirs& bridge_dirs();
// The same for a given base value (empty: the installation's base folder).
BridgeDirs bridge_dirs_for(const std::string& base_value);

// The output folder of a service: the folder named by `env_name` when it
// lies in a writable folder of the installation or outside the installation
// altogether, else <runtime>/exports/<parts...>. Creates nothing.
std::filesystem::path runtime_output_dir(const std::string& env_name, const std::vector<std::string>& parts = {});
std::filesystem::path runtime_output_dir_in(const BridgeDirs& dirs, const std::string& env_name,
                                            const std::vector<std::string>& parts = {});

// QUORVEL_SV_DB_CONFIG unchanged when set, else BUILD_DIR/config/variaveis.json.
std::filesystem::path bridge_db_config_path();
// The parsed settings file (a byte-order mark is skipped); a missing file
// throws std::runtime_error "Arquivo de banco nao encontrado: ...".
nlohmann::ordered_json load_db_json();
// {host, port, dbname, user, password, sslmode} with their defaults for
// absent keys; a port that is null or not a whole number throws.
nlohmann::ordered_json load_db_kwargs();
nlohmann::ordered_json db_kwargs_from(const nlohmann::ordered_json& settings);

}  // namespace quorvel::config
