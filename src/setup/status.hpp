// Whether the installation is complete: the database configuration file, the
// PostgreSQL server, the target database, the core tables and an active
// administrator.
//
// installation_status() derives the record afresh, through two connections
// of its own (the maintenance database, then the target database). The
// process remembers once it has seen the installation complete: from then on
// installation_state() answers without any connection, and
// current_installation_status() checks the tables and the administrator on a
// pooled connection. Only a setup run makes the process derive it afresh
// again (forget_installation).
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "setup/form.hpp"

namespace quorvel::setup {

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
// [, dbcheck_connected]}, derived afresh. Never throws: failures become its
// `message`.
nlohmann::ordered_json installation_status();
// The same record; once the installation was seen complete, checked on a
// pooled connection of the target database (no maintenance connection).
nlohmann::ordered_json current_installation_status();

// Where the installation stands for the pages.
enum class InstallState {
  setup_required,  // no configuration, no database, tables or administrator yet
  unavailable,     // a configuration exists but its server cannot be reached
  login_refused,   // its server answers, refusing the configuration's user or password
  installed,
};
// Remembered once installed; derived afresh (installation_status) until then.
InstallState installation_state();
// The failure that made this thread's last installation_state() answer
// `unavailable` or `login_refused` (none after any other answer).
std::exception_ptr installation_failure();
// True unless installation_state() is `installed`.
bool setup_required();
// Whether a status record tells of a configured server that cannot be
// reached (or whose database cannot be inspected).
bool status_unreachable(const nlohmann::ordered_json& status);

// What an answer tells of a failure: for a database error, a fixed text for
// a server out of reach or a refused login, else the user's text of
// db::user_error_text (the server's own message reaches the log only); any
// other failure's own text.
std::string failure_text(const std::exception& e);
// Makes the next installation_state() derive the state afresh (a setup run).
void forget_installation();

}  // namespace quorvel::setup
