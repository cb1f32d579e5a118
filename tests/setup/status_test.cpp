// The installation status through its states, from no configuration file to
// an installed system.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "config/installation.hpp"
#include "setup/install.hpp"
#include "setup/status.hpp"
#include "setup_fixtures.hpp"
#include "support/own_db.hpp"
#include "support/web_fixture.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
namespace ss = quorvel::setup;

namespace quorvel::testing {
namespace {

TEST(WebSetupStatus, StatesBeforeTheInstallation) {
  TempDir dir;
  {
    // The block ends this override before the one below is made, so the two never overlap.
    ConfigAt at(dir.path() / "variaveis.json");
    json s = ss::installation_status();
    EXPECT_FALSE(s["configured"].get<bool>());
    EXPECT_FALSE(s["installed"].get<bool>());
    // With no file nothing can be queried, so the whole list of required tables is reported as
    // missing, in its own order.
    EXPECT_EQ(s["missing_tables"], json(ss::REQUIRED_TABLES()));
    EXPECT_EQ(s["config"]["dbname"], "quorvel_aps");
    EXPECT_EQ(s["config"]["dbpass"], "");
    EXPECT_EQ(s["message"].get<std::string>().rfind("Arquivo de banco nao encontrado", 0), 0u);
    // The key is absent rather than empty because no server connection was attempted.
    EXPECT_FALSE(s.contains("dbcheck_connected"));
    EXPECT_TRUE(ss::setup_required());
  }
  const fs::path file = dir.path() / "variaveis.json";
  // Rewrites the same file for each state. The status follows the new content every time, so
  // nothing is carried over from the state before.
  auto write_cfg = [&](const json& cfg) { write_file(file, cfg.dump()); };
  ConfigAt at(file);

  write_cfg(cfg_for("qualquer", "1"));  // nothing listens on port 1
  json unreachable = ss::installation_status();
  EXPECT_TRUE(unreachable["configured"].get<bool>());
  EXPECT_FALSE(unreachable["server_connected"].get<bool>());
  // Compares the beginning only, since the rest of the message comes from the PostgreSQL client
  // and varies with the environment.
  EXPECT_EQ(unreachable["message"].get<std::string>().rfind("Falha ao conectar no PostgreSQL: ", 0), 0u);
  EXPECT_EQ(unreachable["config"]["dbpass"], "");

  write_cfg(cfg_for("qnao_existe_xyz", pg_params()["port"]));
  json missing_db = ss::installation_status();
  EXPECT_TRUE(missing_db["server_connected"].get<bool>());
  EXPECT_FALSE(missing_db["database_exists"].get<bool>());
  // The server is reached through the maintenance database "postgres", which is how a missing
  // target can be told from a server that does not answer.
  EXPECT_EQ(missing_db["dbcheck_connected"], "postgres");
  EXPECT_EQ(missing_db["message"], "Banco qnao_existe_xyz ainda não existe.");

  // Two of the five required tables exist, so three remain, listed in the order of the
  // requirement. The columns are minimal because this state depends on the tables being present.
  TempDatabase partial("qss");
  partial.exec("CREATE TABLE public.lt_perfil (id_perfil INT)");
  partial.exec("CREATE TABLE public.cd_usuarios (id_usuario INT)");
  write_cfg(cfg_for(partial.name(), pg_params()["port"]));
  json some = ss::installation_status();
  EXPECT_TRUE(some["database_exists"].get<bool>());
  EXPECT_FALSE(some["schema_ready"].get<bool>());
  EXPECT_EQ(some["missing_tables"], json({"cd_clientes", "cd_usuario_clientes", "personalizacao_cliente"}));
  EXPECT_EQ(some["message"], "Banco encontrado, mas a estrutura base ainda precisa ser criada.");
}

TEST(WebSetupStatus, InstalledOnlyWithAnActiveAdministrator) {
  OwnDatabase own("qss2");
  ConfigAt at(OwnDatabase::config_path());
  ss::forget_installation();
  // Installs straight through the schema step, without the web form, since the configuration
  // already points at this test's own database.
  setup::_install_schema(config::database_kwargs(), setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
  json s = ss::installation_status();
  EXPECT_TRUE(s["installed"].get<bool>());
  EXPECT_EQ(s["message"], "Sistema instalado e pronto para login.");
  EXPECT_FALSE(ss::setup_required());
  // The tables stay complete and the only administrator is switched off, which separates
  // schema_ready from admin_ready.
  own.exec("UPDATE public.cd_usuarios SET ativo = FALSE WHERE id_perfil = 1");
  json no_admin = ss::installation_status();
  EXPECT_TRUE(no_admin["schema_ready"].get<bool>());
  EXPECT_FALSE(no_admin["admin_ready"].get<bool>());
  EXPECT_EQ(no_admin["message"], "Estrutura encontrada, mas usuário administrador ainda não está pronto.");
  // The process remembers the completed installation; the pooled check tells the truth.
  EXPECT_FALSE(ss::setup_required());
  // Unlike setup_required(), this call queries the database even when the installation is
  // remembered, so it sees the deactivated account.
  EXPECT_FALSE(ss::current_installation_status()["admin_ready"].get<bool>());
  // A setup run makes it derive the state afresh: the wizard is open again.
  ss::forget_installation();
  EXPECT_TRUE(ss::setup_required());
}

TEST(WebSetupStatus, RememberedOnceCompleteWithoutNewConnections) {
  OwnDatabase own("qss3");
  ConfigAt at(OwnDatabase::config_path());
  ss::forget_installation();
  setup::_install_schema(config::database_kwargs(), setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
  StatementLog log;
  // The state was just forgotten, so this call has to derive it with queries; the log proves that
  // it did.
  EXPECT_EQ(ss::installation_state(), ss::InstallState::installed);
  auto first = log.take();
  // The first derivation asks the maintenance database.
  EXPECT_NE(std::find_if(first.begin(), first.end(),
                         [](const std::string& q) { return q.find("pg_database") != std::string::npos; }),
            first.end());
  // Twenty further calls must leave the statement log empty, which makes the state cheap enough to
  // ask on every request.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ss::installation_state(), ss::InstallState::installed);
  EXPECT_TRUE(log.take().empty());  // remembered: no statement, hence no connection

  // The status record of a remembered installation is checked on the pooled connection.
  auto backend = [] { return (*db::fetch_one("SELECT pg_backend_pid() AS pid"))["pid"].get<long long>(); };
  const long long pid = backend();
  // Discards the statement just issued by backend(), so the log below holds the status calls
  // alone.
  log.take();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ss::current_installation_status()["installed"].get<bool>());
  // The status may query the installation's own database, but a mention of pg_database would mean
  // that it had gone through the full derivation again.
  for (const auto& q : log.take()) EXPECT_EQ(q.find("pg_database"), std::string::npos) << q;
  EXPECT_EQ(backend(), pid);
  // Clears the process-wide memory, so a later test does not inherit "installed" for a database
  // that is gone.
  ss::forget_installation();
}

TEST(WebSetupStatus, AConfiguredServerThatCannotBeReachedIsUnavailable) {
  TempDir dir;
  const fs::path file = dir.path() / "variaveis.json";
  ConfigAt at(file);
  ss::forget_installation();
  // The three states are read in one process without forgetting in between: setup_required and
  // unavailable are derived anew on each call, unlike installed.
  EXPECT_EQ(ss::installation_state(), ss::InstallState::setup_required);  // no file yet
  write_file(file, cfg_for("qualquer", "1").dump());                     // nothing listens on port 1
  // An unreachable server must not count as setup_required, or a short outage of a configured
  // system would open the wizard.
  EXPECT_EQ(ss::installation_state(), ss::InstallState::unavailable);
  // The same distinction can be read from a status record, without asking for the state again.
  EXPECT_TRUE(ss::status_unreachable(ss::installation_status()));
  write_file(file, cfg_for("qnao_existe_xyz", pg_params()["port"]).dump());
  EXPECT_EQ(ss::installation_state(), ss::InstallState::setup_required);  // reachable, database missing
}

}  // namespace
}  // namespace quorvel::testing
