// PEC settings of a client and the CPF pseudonym.
#include "app/agenda_service.hpp"

#include <gtest/gtest.h>

#include "app/db.hpp"
#include "equipes_fixture.hpp"
#include "support/pg_test.hpp"

namespace ag = quorvel::agenda_service;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;
using quorvel::testing::ScopedEnv;

namespace {

// Checks how a CPF is cut to digits and hashed per client under an environment secret, then how a
// client's e-SUS connection settings are read or refused. The settings test edits one table row
// step by step, so each refusal rests on the edits before it.
TEST(AgendaServiceCpf, DigitsAndPseudonym) {
  EXPECT_EQ(ag::digitos("123.456.789-09"), "12345678909");
  EXPECT_EQ(ag::digitos("123abc456789-09"), "12345678909");
  EXPECT_EQ(ag::digitos(nullptr), "");
  // Zero counts as no CPF, like null, and gives an empty string rather than "0".
  EXPECT_EQ(ag::digitos(0), "");
  EXPECT_EQ(ag::digitos(1234), "1234");
  EXPECT_EQ(ag::digitos("٣٤"), "");  // only the ten ASCII digits count

  {
    ScopedEnv segredo("QUORVEL_V2_SECRET_KEY", "segredo-de-teste");
    const std::string h = ag::cpf_hash("cli", "123.456.789-09");
    EXPECT_EQ(h, "d17ae6833c043403c8f0c31123cf0019158cbe839541844be006669ccda7ef74");
    // Base and CPF are both normalised before hashing, so these spellings share one pseudonym.
    EXPECT_EQ(h, ag::cpf_hash("_cli", " 123 456 789 09 "));
    EXPECT_NE(h, ag::cpf_hash("outro", "12345678909"));
    EXPECT_THROW(ag::cpf_hash("...", "12345678909"), std::invalid_argument);
  }
  // With another secret the same client and CPF give another hash, so stored pseudonyms match only
  // while the secret stays the same.
  ScopedEnv outro("QUORVEL_V2_SECRET_KEY", "outro-segredo");
  EXPECT_EQ(ag::cpf_hash("cli", "12345678909"), "28adf96e4cd7c5d7a72356cd6c29ad5114a1a17fb533f1b43d8cc275610d4e8d");
}

class AgendaServiceEsus : public quorvel::testing::EquipesDb {};

TEST_F(AgendaServiceEsus, ConfigOfTheClientOrItsRefusal) {
  cliente("ag");
  const Json cfg = ag::esus_config("_ag");
  std::vector<std::string> chaves;
  for (auto it = cfg.begin(); it != cfg.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"host", "port", "sslmode", "dbname", "username", "password", "active"}));
  EXPECT_EQ(cfg["dbname"], pec->name());
  EXPECT_EQ(cfg["active"], true);

  // Returns "sem recusa" when nothing is thrown, so a missing refusal shows up as a text mismatch.
  auto mensagem = [](const std::string& base) {
    try {
      ag::esus_config(base);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("sem recusa");
  };
  const std::string tabela = "public." + db::client_table("rl_integrador", "_ag");
  for (const char* ativo : {"FALSE", "NULL"}) {
    // The constraint must go before NULL can be stored; NULL has to be refused just like FALSE.
    own->exec("ALTER TABLE " + tabela + " ALTER COLUMN active DROP NOT NULL");
    own->exec("UPDATE " + tabela + " SET active = " + ativo);
    EXPECT_EQ(mensagem("ag"), "Conexão e-SUS APS está inativa para este cliente.") << ativo;
  }
  // Sets active back to TRUE so that only the trailing space in descricao can cause the refusal.
  own->exec("UPDATE " + tabela + " SET descricao = 'e-SUS APS ', active = TRUE");
  EXPECT_EQ(mensagem("ag"), "Conexão e-SUS APS não cadastrada para este cliente.");
  EXPECT_EQ(mensagem("semtabela"), "Tabela de conexão e-SUS não encontrada para este cliente.");
  EXPECT_EQ(mensagem("..."), "Base vazia.");
}

}  // namespace
