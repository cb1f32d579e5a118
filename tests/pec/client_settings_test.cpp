// The PEC connection settings of a client and their refusals.
#include "pec/client_settings.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/pec_connection_fixture.hpp"
#include "support/teams_fixture.hpp"

namespace pec = quorvel::pec;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;
using quorvel::testing::EsusConexaoDb;

namespace {

// Adds nothing to the teams fixture; the empty subclass only gives the test below a suite name of
// its own.
class AgendaServiceEsus : public quorvel::testing::EquipesDb {};

TEST_F(AgendaServiceEsus, ConfigOfTheClientOrItsRefusal) {
  cliente("ag");
  const Json cfg = pec::esus_config("_ag");
  std::vector<std::string> chaves;
  // The keys are gathered in iteration order, which ordered_json keeps as insertion order, so the
  // comparison below pins the order of the settings as well as their names.
  for (auto it = cfg.begin(); it != cfg.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"host", "port", "sslmode", "dbname", "username", "password", "active"}));
  EXPECT_EQ(cfg["dbname"], pec->name());
  EXPECT_EQ(cfg["active"], true);

  // Turns a refusal into its text. A call that is not refused yields "sem recusa", which matches
  // none of the expected messages, so a missing refusal fails the comparison instead of passing
  // unnoticed.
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
    // The NULL round needs the constraint gone before its UPDATE; running this again in that round
    // is harmless.
    own->exec("ALTER TABLE " + tabela + " ALTER COLUMN active DROP NOT NULL");
    own->exec("UPDATE " + tabela + " SET active = " + ativo);
    EXPECT_EQ(mensagem("ag"), "Conexão e-SUS APS está inativa para este cliente.") << ativo;
  }
  // active goes back to TRUE so that the refusal can only come from descricao, whose trailing
  // space keeps it from counting as the e-SUS row.
  own->exec("UPDATE " + tabela + " SET descricao = 'e-SUS APS ', active = TRUE");
  EXPECT_EQ(mensagem("ag"), "Conexão e-SUS APS não cadastrada para este cliente.");
  EXPECT_EQ(mensagem("semtabela"), "Tabela de conexão e-SUS não encontrada para este cliente.");
  EXPECT_EQ(mensagem("..."), "Base vazia.");
}

TEST_F(EsusConexaoDb, ActiveEsusBasesSkipsMissingAndMalformedClients) {
  cliente("ativo1");
  cliente("centro");
  cliente("inativo", false);
  {
    db::SchemaMigrationScope scope;
    quorvel::testing::create_client_core_tables("semlinha");
  }
  db::execute("DELETE FROM public.rl_integrador_semlinha");
  // Three near misses: a table with ativo instead of active, a view in place of a table, and a
  // good table outside the public schema. Only the view is accepted.
  own->exec("CREATE TABLE public.rl_integrador_torta (descricao TEXT, ativo BOOLEAN);"
            "INSERT INTO public.rl_integrador_torta VALUES ('e-SUS APS', TRUE);"
            "CREATE VIEW public.rl_integrador_visao AS SELECT 'e-SUS APS'::TEXT AS descricao, TRUE AS active;"
            "CREATE SCHEMA IF NOT EXISTS outro; CREATE TABLE outro.rl_integrador_fora (descricao TEXT, active BOOLEAN);"
            "INSERT INTO outro.rl_integrador_fora VALUES ('e-SUS APS', TRUE);");
  // "centro" and "_centro" name the same client and give one entry in the result. Names with no
  // usable characters and clients with no table are skipped without an exception.
  auto r = quorvel::pec::active_esus_bases(
      {"ativo1", "centro", "_centro", "inativo", "semlinha", "torta", "visao", "fora", "nunca", "_", "!!!", "", "12"});
  EXPECT_EQ(r, (std::set<std::string>{"_ativo1", "_centro", "_visao"}));
  EXPECT_TRUE(quorvel::pec::active_esus_bases({}).empty());
  EXPECT_FALSE(quorvel::pec::esus_settings_row("nunca").has_value());
  EXPECT_FALSE(quorvel::pec::esus_settings_row("semlinha").has_value());

  // 65 existing tables, one of them unreadable: the others are still judged.
  std::vector<std::string> bases;
  std::string ddl;
  for (int i = 0; i < 65; ++i) {
    std::string b = "lote" + std::to_string(i);
    bases.push_back(b);
    ddl += "CREATE TABLE public.rl_integrador_" + b + " (descricao TEXT, active BOOLEAN);";
    ddl += "INSERT INTO public.rl_integrador_" + b + " VALUES ('e-SUS APS', " + (i % 2 ? "TRUE" : "FALSE") + ");";
  }
  // lote3 was inserted as active, since 3 is odd, so only the lost column can keep it out of the
  // result.
  ddl += "ALTER TABLE public.rl_integrador_lote3 DROP COLUMN active;";
  own->exec(ddl);
  auto lote = quorvel::pec::active_esus_bases(bases);
  EXPECT_EQ(lote.size(), 31u);  // 32 odd numbers below 65, lote3 unreadable
  EXPECT_TRUE(lote.count("_lote1"));
  EXPECT_FALSE(lote.count("_lote3"));
  EXPECT_FALSE(lote.count("_lote2"));
}

}  // namespace
