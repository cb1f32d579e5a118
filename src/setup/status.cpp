/*
 * Works out how far the installation has come and turns that into a status record, an InstallState
 * or a plain yes or no. derive() fills the record from the top down (configuration, server,
 * database, tables, administrator) and returns at the first step that fails, so later fields keep
 * their initial values. Two pieces of state outlive a call: g_installed, shared by the process,
 * and the failure kept for each thread by last_failure(). installation_failure() therefore has a
 * meaning only after installation_state() on the same thread.
 */
#include "setup/status.hpp"

#include <atomic>
#include <system_error>

#include <spdlog/spdlog.h>

#include "config/installation.hpp"
#include "db/error.hpp"
#include "db/error_text.hpp"
#include "platform/ascii.hpp"
#include "platform/http_router.hpp"
#include "setup/install.hpp"

namespace quorvel::setup {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The order here is the order in which missing tables are listed in the record.
const std::vector<std::string>& REQUIRED_TABLES() {
  static const std::vector<std::string> tables = {"lt_perfil", "cd_clientes", "cd_usuarios", "cd_usuario_clientes",
                                                  "personalizacao_cliente"};
  return tables;
}

fs::path ENV_OUTPUT_DIR() {
  const auto& p = config::paths();
  const std::string name = ascii::lower(p.base_dir.filename().string());
  std::error_code ec;
  // With BASE_DIR /srv/q/app and a folder /srv/q/bin the result is /srv/q. The error_code form
  // makes a missing or unreadable bin count as "no" instead of throwing.
  if (name == "app" && fs::is_directory(p.base_dir.parent_path() / "bin", ec)) return p.base_dir.parent_path();
  return p.config_dir;
}
fs::path ENV_FILE_PATH() { return ENV_OUTPUT_DIR() / "quorvel.env"; }
fs::path ENV_WINDOWS_PS1_PATH() { return ENV_OUTPUT_DIR() / "install-quorvel-env.ps1"; }
fs::path ENV_WINDOWS_CMD_PATH() { return ENV_OUTPUT_DIR() / "install-quorvel-env.cmd"; }

namespace {

constexpr const char* FALHA_CONEXAO = "Falha ao conectar no PostgreSQL: ";
constexpr const char* FALHA_ESTRUTURA = "Falha ao verificar estrutura do banco: ";

// Set only by installation_state() and cleared only by forget_installation().
// installation_status() neither reads nor sets it.
std::atomic<bool> g_installed{false};

// The record with its initial values.
json initial_record() {
  json status = json::object();
  status["configured"] = false;
  status["server_connected"] = false;
  status["database_exists"] = false;
  status["schema_ready"] = false;
  status["admin_ready"] = false;
  status["installed"] = false;
  // Starts with every table missing, so a record that ends before the tables are read does not
  // claim that they exist.
  status["missing_tables"] = REQUIRED_TABLES();
  status["config_path"] = config::paths().db_config_path.string();
  status["env_file_path"] = ENV_FILE_PATH().string();
  status["env_windows_ps1_path"] = ENV_WINDOWS_PS1_PATH().string();
  status["env_windows_cmd_path"] = ENV_WINDOWS_CMD_PATH().string();
  status["env_ready"] = false;
  status["message"] = "";
  status["config"] = _config_for_view();
  return status;
}

// Reads the configuration file into `cfg`; false when it cannot be read (the
// reason in `message`).
bool read_configuration(json& status, json& cfg) {
  try {
    cfg = config::load_db_config();
    // Set only after the load succeeded: a file that cannot be read leaves configured false, which
    // status_unreachable() relies on.
    status["configured"] = true;
    status["config"] = _config_for_view(cfg);
    std::error_code ec;
    status["env_ready"] = fs::exists(ENV_FILE_PATH(), ec);
    return true;
  } catch (const std::exception& e) {
    status["message"] = e.what();
    return false;
  }
}

// `missing_tables`, `schema_ready` and `admin_ready` from the cursor's database.
void inspect_structure(db::Cursor& cur, json& status) {
  const auto names = setup::_table_names(cur);
  json missing = json::array();
  for (const auto& t : REQUIRED_TABLES()) {
    if (!names.count(t)) missing.push_back(t);
  }
  status["missing_tables"] = missing;
  status["schema_ready"] = missing.empty();
  // The administrators are counted only when no table is missing, because the query would fail
  // without cd_usuarios. Otherwise admin_ready keeps its initial false.
  if (missing.empty()) {
    cur.execute("SELECT COUNT(*) AS total FROM public.cd_usuarios WHERE id_perfil = 1 AND ativo IS TRUE");
    auto row = cur.fetchone();
    long long total = row && (*row)["total"].is_number() ? (*row)["total"].get<long long>() : 0;
    status["admin_ready"] = total > 0;
  }
}

// Needs the four flags already filled in. Both callers reach it only after the database was opened
// and inspected, which is why the last message can say that the database was found.
void conclude(json& status) {
  const bool installed = status["server_connected"].get<bool>() && status["database_exists"].get<bool>() &&
                         status["schema_ready"].get<bool>() && status["admin_ready"].get<bool>();
  status["installed"] = installed;
  if (installed) {
    status["message"] = "Sistema instalado e pronto para login.";
  } else if (status["schema_ready"].get<bool>()) {
    status["message"] = "Estrutura encontrada, mas usuário administrador ainda não está pronto.";
  } else {
    status["message"] = "Banco encontrado, mas a estrutura base ainda precisa ser criada.";
  }
}

// Rethrows the stored exception to get at its type. No failure, or one that is not a
// std::exception, counts as not refused.
bool login_refused(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return db::own_login_refused(e);
  } catch (...) {
  }
  return false;
}

// Only a DbError can tell of a server out of reach; any other exception answers false.
bool server_gone(const std::exception& e) {
  const auto* d = dynamic_cast<const db::DbError*>(&e);
  return d && d->is_server_unavailable();
}

struct Derived {
  json status;
  bool unreachable = false;  // configured, but the server could not be used
  std::exception_ptr failure;  // why, when it could not
};

// The failure of this thread's last derivation that found the server could
// not be used (none once one found it usable).
std::exception_ptr& last_failure() {
  // One slot per thread, so requests served at the same time do not overwrite each other's
  // failure.
  thread_local std::exception_ptr failure;
  return failure;
}

Derived derive() {
  Derived out{initial_record(), false, nullptr};
  json& status = out.status;
  json cfg;
  if (!read_configuration(status, cfg)) return out;

  bool exists = false;
  try {
    auto [found, maintenance] = _database_exists(cfg);
    exists = found;
    status["server_connected"] = true;
    status["database_exists"] = found;
    status["dbcheck_connected"] = maintenance;
  } catch (const std::exception& e) {
    status["message"] = std::string(FALHA_CONEXAO) + failure_text(e);
    // Any failure at this step counts as unreachable, a refused login included;
    // installation_state() separates the two afterwards through the stored exception.
    out.unreachable = true;
    out.failure = std::current_exception();
    return out;
  }
  // A missing database is an answer, not a failure: unreachable stays false and the state becomes
  // setup_required.
  if (!exists) {
    status["message"] = "Banco " + form_text(cfg, "dbname") + " ainda não existe.";
    return out;
  }

  try {
    auto conn = db::Connection::open(_connection_kwargs(cfg));
    // The inner try closes the connection on failure and passes the exception on; the outer one
    // turns it into the message.
    try {
      db::Cursor cur(*conn);
      inspect_structure(cur, status);
      conn->rollback();
      conn->close();
    } catch (...) {
      conn->close();
      throw;
    }
  } catch (const std::exception& e) {
    status["message"] = std::string(FALHA_ESTRUTURA) + failure_text(e);
    // The server answered a moment ago, so only a loss of the server counts as unreachable here.
    // With another failure, such as a refused query, the state is setup_required.
    out.unreachable = server_gone(e);
    if (out.unreachable) out.failure = std::current_exception();
    return out;
  }
  conclude(status);
  return out;
}

}  // namespace

std::string failure_text(const std::exception& e) {
  const auto* failure = dynamic_cast<const db::DbError*>(&e);
  if (!failure) return e.what();
  // Tested before availability, so a failure that is both is told as a refused login.
  if (failure->is_authentication_failure()) return "o servidor recusou o usuário ou a senha da configuração.";
  if (failure->is_server_unavailable()) return "o servidor não está acessível no endereço e na porta da configuração.";
  return db::user_error_text(e, *spdlog::default_logger(), "Verificacao da instalacao");
}

json installation_status() { return derive().status; }

json current_installation_status() {
  if (!g_installed.load()) return installation_status();
  json status = initial_record();
  json cfg;
  if (!read_configuration(status, cfg)) return status;
  try {
    db::cursor([&](db::Cursor& cur) { inspect_structure(cur, status); });
    status["server_connected"] = true;
    status["database_exists"] = true;
  } catch (const std::exception& e) {
    // While the server still answers, both flags stay true and the message speaks of the
    // structure. When it is gone both turn false, which status_unreachable() reads as an outage.
    const bool gone = server_gone(e);
    status["server_connected"] = !gone;
    status["database_exists"] = !gone;
    status["message"] = std::string(gone ? FALHA_CONEXAO : FALHA_ESTRUTURA) + failure_text(e);
    return status;
  }
  conclude(status);
  return status;
}

InstallState installation_state() {
  // Cleared first, so that an answer from the remembered flag does not leave an older failure
  // behind.
  last_failure() = nullptr;
  if (g_installed.load()) return InstallState::installed;
  http::hand_to_worker();  // the configuration is read and the database asked
  Derived d = derive();
  last_failure() = d.failure;
  if (d.status.value("installed", false)) {
    g_installed.store(true);
    return InstallState::installed;
  }
  if (!d.unreachable) return InstallState::setup_required;
  // A server that refuses the configuration's login answers: no outage to wait for.
  return login_refused(d.failure) ? InstallState::login_refused : InstallState::unavailable;
}

std::exception_ptr installation_failure() { return last_failure(); }

bool setup_required() { return installation_state() != InstallState::installed; }

// Missing keys count as false. A record without a configuration is not unreachable: there is no
// server to reach yet.
bool status_unreachable(const json& status) {
  return status.value("configured", false) && !status.value("server_connected", false);
}

void forget_installation() { g_installed.store(false); }

}  // namespace quorvel::setup
