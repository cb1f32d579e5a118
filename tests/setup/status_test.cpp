// The installation status through its states, from no configuration file to
// an installed system.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/installation.hpp"
#include "setup/install.hpp"
#include "setup/status.hpp"
#include "support/web_fixture.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
namespace ss = quorvel::setup;

namespace quorvel::testing {
namespace {

// Points the process's database configuration at `file` while it lives.
class ConfigAt {
public:
  explicit ConfigAt(const fs::path& file) : previous_(config::paths()) {
    config::Paths p = previous_;
    p.db_config_path = file;
    config::override_paths(p);
  }
  ~ConfigAt() { config::override_paths(previous_); }

private:
  config::Paths previous_;
};

json cfg_for(const std::string& dbname, const std::string& port) {
  auto p = pg_params();
  return {{"dbcheck", "postgres"}, {"dbname", dbname},   {"dbuser", p["user"]},
          {"dbpass", p.count("password") ? p["password"] : ""}, {"dbhost", p["host"]}, {"dbport", port},
          {"sslmode", "disable"}};
}

TEST(WebSetupStatus, StatesBeforeTheInstallation) {
  TempDir dir;
  {
    ConfigAt at(dir.path() / "variaveis.json");
    json s = ss::installation_status();
    EXPECT_FALSE(s["configured"].get<bool>());
    EXPECT_FALSE(s["installed"].get<bool>());
    EXPECT_EQ(s["missing_tables"], json(ss::REQUIRED_TABLES()));
    EXPECT_EQ(s["config"]["dbname"], "quorvel_aps");
    EXPECT_EQ(s["config"]["dbpass"], "");
    EXPECT_EQ(s["message"].get<std::string>().rfind("Arquivo de banco nao encontrado", 0), 0u);
    EXPECT_FALSE(s.contains("dbcheck_connected"));
    EXPECT_TRUE(ss::setup_required());
  }
  const fs::path file = dir.path() / "variaveis.json";
  auto write_cfg = [&](const json& cfg) { write_file(file, cfg.dump()); };
  ConfigAt at(file);

  write_cfg(cfg_for("qualquer", "1"));  // nothing listens on port 1
  json unreachable = ss::installation_status();
  EXPECT_TRUE(unreachable["configured"].get<bool>());
  EXPECT_FALSE(unreachable["server_connected"].get<bool>());
  EXPECT_EQ(unreachable["message"].get<std::string>().rfind("Falha ao conectar no PostgreSQL: ", 0), 0u);
  EXPECT_EQ(unreachable["config"]["dbpass"], "");

  write_cfg(cfg_for("qnao_existe_xyz", pg_params()["port"]));
  json missing_db = ss::installation_status();
  EXPECT_TRUE(missing_db["server_connected"].get<bool>());
  EXPECT_FALSE(missing_db["database_exists"].get<bool>());
  EXPECT_EQ(missing_db["dbcheck_connected"], "postgres");
  EXPECT_EQ(missing_db["message"], "Banco qnao_existe_xyz ainda não existe.");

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
  setup::_install_schema(config::database_kwargs(), setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
  json s = ss::installation_status();
  EXPECT_TRUE(s["installed"].get<bool>());
  EXPECT_EQ(s["message"], "Sistema instalado e pronto para login.");
  EXPECT_FALSE(ss::setup_required());
  own.exec("UPDATE public.cd_usuarios SET ativo = FALSE WHERE id_perfil = 1");
  json no_admin = ss::installation_status();
  EXPECT_TRUE(no_admin["schema_ready"].get<bool>());
  EXPECT_FALSE(no_admin["admin_ready"].get<bool>());
  EXPECT_EQ(no_admin["message"], "Estrutura encontrada, mas usuário administrador ainda não está pronto.");
  EXPECT_TRUE(ss::setup_required());
}

}  // namespace
}  // namespace quorvel::testing
