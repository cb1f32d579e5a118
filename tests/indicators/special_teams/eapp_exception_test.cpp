// Creation statement of the eAPP technical-note exception table.
#include "indicators/special_teams/eapp_exception.hpp"

#include <gtest/gtest.h>

#include <string>

#include "db/db.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace nt12 = quorvel::indicators;
using quorvel::testing::OwnDatabase;

TEST(EappExcecaoNota12Ddl, CreatesTheTableOnceWithItsConditionCheck) {
  OwnDatabase own("qnt12");
  EXPECT_EQ(nt12::EAPP_EXCECAO_DDL.substr(0, 34), "CREATE TABLE IF NOT EXISTS public.");
  {
    db::SchemaMigrationScope scope;
    db::execute(nt12::EAPP_EXCECAO_DDL);
    db::execute(nt12::EAPP_EXCECAO_DDL);  // again on the existing table: no change
  }
  const std::string table(nt12::EAPP_EXCECAO_TABELA);
  ASSERT_TRUE(db::table_exists(table));
  auto pk = db::fetch_one(
      "SELECT string_agg(a.attname, ',' ORDER BY k.ord) AS cols FROM pg_index i "
      "CROSS JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, ord) "
      "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
      "WHERE i.indrelid = to_regclass('public.' || $1) AND i.indisprimary",
      {table});
  ASSERT_TRUE(pk);
  EXPECT_EQ((*pk)["cols"], "base,nu_ine,quadrimestre");
  auto indexes = db::fetch_one("SELECT COUNT(*) AS n FROM pg_indexes WHERE tablename = $1", {table});
  EXPECT_EQ((*indexes)["n"], 1);  // the primary key only

  const struct {
    const char* condicao;
    bool accepted;
  } cases[] = {{"sem_populacao_feminina", true}, {"sem_gestantes_elegiveis", true}, {"outra", false}};
  int ine = 1;
  for (const auto& c : cases) {
    auto insert = [&] {
      db::execute("INSERT INTO public.orvalis_360_eapp_excecao_nt12 (base, nu_ine, quadrimestre, condicao, cnes, fonte) "
                  "VALUES ('exemplo', $1, 'Q1.2025', $2, '1234567', 'ofício')",
                  {std::to_string(ine++), c.condicao});
    };
    if (c.accepted) {
      EXPECT_NO_THROW(insert()) << c.condicao;
    } else {
      EXPECT_THROW(insert(), db::DbError) << c.condicao;
    }
  }
  auto row = db::fetch_one("SELECT definido_por FROM public.orvalis_360_eapp_excecao_nt12 WHERE nu_ine = '1'");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["definido_por"], "");
}
