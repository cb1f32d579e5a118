// The PEC connection settings of a client and their refusals.
#include "pec/client_settings.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "support/teams_fixture.hpp"

namespace pec = quorvel::pec;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;

namespace {

class AgendaServiceEsus : public quorvel::testing::EquipesDb {};

TEST_F(AgendaServiceEsus, ConfigOfTheClientOrItsRefusal) {
  cliente("ag");
  const Json cfg = pec::esus_config("_ag");
  std::vector<std::string> chaves;
  for (auto it = cfg.begin(); it != cfg.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"host", "port", "sslmode", "dbname", "username", "password", "active"}));
  EXPECT_EQ(cfg["dbname"], pec->name());
  EXPECT_EQ(cfg["active"], true);

  auto mensagem = [](const std::string& base) {
    try {
      pec::esus_config(base);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("sem recusa");
  };
  const std::string tabela = "public." + db::client_table("rl_integrador", "_ag");
  for (const char* ativo : {"FALSE", "NULL"}) {
    own->exec("ALTER TABLE " + tabela + " ALTER COLUMN active DROP NOT NULL");
    own->exec("UPDATE " + tabela + " SET active = " + ativo);
    EXPECT_EQ(mensagem("ag"), "Conexão e-SUS APS está inativa para este cliente.") << ativo;
  }
  own->exec("UPDATE " + tabela + " SET descricao = 'e-SUS APS ', active = TRUE");
  EXPECT_EQ(mensagem("ag"), "Conexão e-SUS APS não cadastrada para este cliente.");
  EXPECT_EQ(mensagem("semtabela"), "Tabela de conexão e-SUS não encontrada para este cliente.");
  EXPECT_EQ(mensagem("..."), "Base vazia.");
}

}  // namespace
