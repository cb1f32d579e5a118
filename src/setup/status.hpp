// Whether the installation is complete: the database configuration file, the
// PostgreSQL server, the target database, the core tables and an active
// administrator, derived afresh on every call.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::setup {

inline constexpr const char* SETUP_CONNECTION_DATABASE = "postgres";

// "lt_perfil", "cd_clientes", "cd_usuarios", "cd_usuario_clientes", "personalizacao_cliente".
const std::vector<std::string>& REQUIRED_TABLES();

// Folder of the environment files: the parent of BASE_DIR in the packaged
// layout (BASE_DIR named "app" beside a "bin" folder), else CONFIG_DIR.
std::filesystem::path ENV_OUTPUT_DIR();
std::filesystem::path ENV_FILE_PATH();
std::filesystem::path ENV_WINDOWS_PS1_PATH();
std::filesystem::path ENV_WINDOWS_CMD_PATH();

// The record {configured, server_connected, database_exists, schema_ready,
// admin_ready, installed, missing_tables, config_path, env_file_path,
// env_windows_ps1_path, env_windows_cmd_path, env_ready, message, config
// [, dbcheck_connected]}. Never throws: failures become its `message`.
nlohmann::ordered_json installation_status();
// True unless installation_status() reports `installed`.
bool setup_required();

}  // namespace quorvel::setup
