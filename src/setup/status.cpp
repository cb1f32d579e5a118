#include "setup/status.hpp"

#include <system_error>

#include "config/installation.hpp"
#include "platform/ascii.hpp"
#include "setup/install.hpp"

namespace quorvel::setup {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const std::vector<std::string>& REQUIRED_TABLES() {
  static const std::vector<std::string> tables = {"lt_perfil", "cd_clientes", "cd_usuarios", "cd_usuario_clientes",
                                                  "personalizacao_cliente"};
  return tables;
}

fs::path ENV_OUTPUT_DIR() {
  const auto& p = config::paths();
  const std::string name = ascii::lower(p.base_dir.filename().string());
  std::error_code ec;
  if (name == "app" && fs::is_directory(p.base_dir.parent_path() / "bin", ec)) return p.base_dir.parent_path();
  return p.config_dir;
}
fs::path ENV_FILE_PATH() { return ENV_OUTPUT_DIR() / "quorvel.env"; }
fs::path ENV_WINDOWS_PS1_PATH() { return ENV_OUTPUT_DIR() / "install-quorvel-env.ps1"; }
fs::path ENV_WINDOWS_CMD_PATH() { return ENV_OUTPUT_DIR() / "install-quorvel-env.cmd"; }

namespace {

// The text of a configuration value; missing, null and "" give `fallback`.
std::string text_or(const json& cfg, const char* key, const char* fallback) {
  if (!cfg.is_object()) return fallback;
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return fallback;
  std::string v = it->is_string() ? it->get<std::string>() : it->dump();
  return v.empty() ? fallback : v;
}

// The connection keywords of a configuration record (connect time-out 5 s);
// `database`, when not empty, replaces its dbname.
db::Keywords _connection_kwargs(const json& cfg, const std::string& database = "") {
  db::Keywords kw;
  kw["host"] = text_or(cfg, "dbhost", "localhost");
  kw["port"] = text_or(cfg, "dbport", "5432");
  kw["dbname"] = database.empty() ? text_or(cfg, "dbname", "") : database;
  kw["user"] = text_or(cfg, "dbuser", "");
  kw["password"] = text_or(cfg, "dbpass", "");
  kw["sslmode"] = text_or(cfg, "sslmode", "prefer");
  kw["connect_timeout"] = "5";
  return kw;
}

// The configuration as the setup page shows it (never the password).
json _config_for_view(const json& cfg = json()) {
  json view = cfg.is_object() ? cfg : json::object();
  view["dbhost"] = text_or(cfg, "dbhost", "localhost");
  view["dbport"] = text_or(cfg, "dbport", "5432");
  view["dbuser"] = text_or(cfg, "dbuser", "postgres");
  view["dbpass"] = "";
  view["dbname"] = text_or(cfg, "dbname", "quorvel_aps");
  view["dbcheck"] = SETUP_CONNECTION_DATABASE;
  view["sslmode"] = text_or(cfg, "sslmode", "prefer");
  return view;
}

// Whether the configured database exists, and the maintenance database used.
std::pair<bool, std::string> _database_exists(const json& cfg) {
  auto conn = db::Connection::open(_connection_kwargs(cfg, SETUP_CONNECTION_DATABASE));
  auto result = conn->exec("SELECT 1 FROM pg_database WHERE datname = $1", {text_or(cfg, "dbname", "")});
  conn->rollback();
  conn->close();
  return {!result.rows.empty(), SETUP_CONNECTION_DATABASE};
}

}  // namespace

json installation_status() {
  json status = json::object();
  status["configured"] = false;
  status["server_connected"] = false;
  status["database_exists"] = false;
  status["schema_ready"] = false;
  status["admin_ready"] = false;
  status["installed"] = false;
  status["missing_tables"] = REQUIRED_TABLES();
  status["config_path"] = config::paths().db_config_path.string();
  status["env_file_path"] = ENV_FILE_PATH().string();
  status["env_windows_ps1_path"] = ENV_WINDOWS_PS1_PATH().string();
  status["env_windows_cmd_path"] = ENV_WINDOWS_CMD_PATH().string();
  status["env_ready"] = false;
  status["message"] = "";
  status["config"] = _config_for_view();

  json cfg;
  try {
    cfg = config::load_db_config();
    status["configured"] = true;
    status["config"] = _config_for_view(cfg);
    std::error_code ec;
    status["env_ready"] = fs::exists(ENV_FILE_PATH(), ec);
  } catch (const std::exception& e) {
    status["message"] = e.what();
    return status;
  }

  bool exists = false;
  try {
    auto [found, maintenance] = _database_exists(cfg);
    exists = found;
    status["server_connected"] = true;
    status["database_exists"] = found;
    status["dbcheck_connected"] = maintenance;
  } catch (const std::exception& e) {
    status["message"] = std::string("Falha ao conectar no PostgreSQL: ") + e.what();
    return status;
  }
  if (!exists) {
    status["message"] = "Banco " + text_or(cfg, "dbname", "") + " ainda não existe.";
    return status;
  }

  try {
    auto conn = db::Connection::open(_connection_kwargs(cfg));
    try {
      db::Cursor cur(*conn);
      auto names = setup::_table_names(cur);
      json missing = json::array();
      for (const auto& t : REQUIRED_TABLES()) {
        if (!names.count(t)) missing.push_back(t);
      }
      status["missing_tables"] = missing;
      status["schema_ready"] = missing.empty();
      if (missing.empty()) {
        cur.execute("SELECT COUNT(*) AS total FROM public.cd_usuarios WHERE id_perfil = 1 AND ativo IS TRUE");
        auto row = cur.fetchone();
        long long total = row && (*row)["total"].is_number() ? (*row)["total"].get<long long>() : 0;
        status["admin_ready"] = total > 0;
      }
      conn->rollback();
      conn->close();
    } catch (...) {
      conn->close();
      throw;
    }
  } catch (const std::exception& e) {
    status["message"] = std::string("Falha ao verificar estrutura do banco: ") + e.what();
    return status;
  }

  bool installed = status["server_connected"].get<bool>() && status["database_exists"].get<bool>() &&
                   status["schema_ready"].get<bool>() && status["admin_ready"].get<bool>();
  status["installed"] = installed;
  if (installed) {
    status["message"] = "Sistema instalado e pronto para login.";
  } else if (status["schema_ready"].get<bool>()) {
    status["message"] = "Estrutura encontrada, mas usuário administrador ainda não está pronto.";
  } else {
    status["message"] = "Banco encontrado, mas a estrutura base ainda precisa ser criada.";
  }
  return status;
}

bool setup_required() {
  json status = installation_status();
  return !status.value("installed", false);
}

}  // namespace quorvel::setup
