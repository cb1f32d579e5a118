// Table definition of the active professionals cache.
#include "teams/active_professionals.hpp"

#include <gtest/gtest.h>

#include <string>

#include "db/db.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace pa = quorvel::teams;
using quorvel::testing::OwnDatabase;

namespace {

// Joins type, nullability and default into one text, so prof_id reads "bigint|NO|", where the
// empty last part is a column without a default. COALESCE is needed because a NULL default would
// make the whole concatenation NULL. An unknown column gives "", which matches none of the
// expected shapes, as those carry two bars.
std::string column_shape(const std::string& column) {
  auto row = db::fetch_one(
      "SELECT data_type || '|' || is_nullable || '|' || COALESCE(column_default, '') AS shape "
      "FROM information_schema.columns WHERE table_schema = 'public' AND table_name = $1 AND column_name = $2",
      {std::string(pa::TABLE), column});
  return row ? (*row)["shape"].get<std::string>() : "";
}

}  // namespace

TEST(ProfissionaisAtivosDdl, CreatesAndCompletesTheCacheOnlyInsideAMigration) {
  OwnDatabase own("qpa");
  // Outside a migration, on a database never prepared: refused, nothing made.
  try {
    pa::ensure_active_professionals_schema();
    ADD_FAILURE() << "no refusal";
  } catch (const std::runtime_error& e) {
    // std::runtime_error is a broad type, so the text is checked too, to tell this refusal from
    // some other failure.
    EXPECT_NE(std::string(e.what()).find("ainda nao foi preparada"), std::string::npos);
  }
  EXPECT_FALSE(db::table_exists(pa::TABLE));

  // A table made before cpf_mascara and lotacoes existed, with one row.
  own.exec("CREATE TABLE public.profissionais_ativos_cache (base TEXT NOT NULL, prof_id BIGINT NOT NULL, "
           "cpf_hash TEXT NOT NULL, nome_civil TEXT NOT NULL DEFAULT '', nome_social TEXT NOT NULL DEFAULT '', "
           "cns TEXT NOT NULL DEFAULT '', atualizado_em TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
           "PRIMARY KEY (base, prof_id))");
  own.exec("INSERT INTO public.profissionais_ativos_cache (base, prof_id, cpf_hash) VALUES ('_x', 1, 'h')");
  {
    // The second call meets a table that is already complete, so adding the columns and the index
    // has to be repeatable within one migration.
    db::SchemaMigrationScope scope;
    pa::ensure_active_professionals_schema();
    pa::ensure_active_professionals_schema();
  }
  const struct {
    const char* column;
    const char* shape;
  } cases[] = {
      {"base", "text|NO|"},
      {"prof_id", "bigint|NO|"},
      {"cpf_mascara", "text|NO|''::text"},
      {"lotacoes", "jsonb|NO|'[]'::jsonb"},
      {"atualizado_em", "timestamp with time zone|NO|now()"},
  };
  for (const auto& c : cases) EXPECT_EQ(column_shape(c.column), c.shape) << c.column;

  // The row from before the two columns must have taken their defaults. Its mask stays empty even
  // though the second call ran over it: an empty mask is not replaced by the starred one.
  auto old = db::fetch_one("SELECT cpf_mascara, lotacoes FROM public.profissionais_ativos_cache WHERE prof_id = 1");
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)["cpf_mascara"], "");
  EXPECT_EQ((*old)["lotacoes"], nlohmann::ordered_json::array());

  // A row kept with the older mask loses it; one in the current mask stays.
  own.exec("INSERT INTO public.profissionais_ativos_cache (base, prof_id, cpf_hash, cpf_mascara) VALUES "
           "('_x', 2, 'h2', '123.***.***-09'), ('_x', 3, 'h3', '***.456.789-**')");
  {
    // Row 2 shows the first three and last two digits, so its mask becomes all stars; row 3 shows
    // the middle six and is kept.
    db::SchemaMigrationScope scope;
    pa::ensure_active_professionals_schema();
  }
  EXPECT_EQ((*db::fetch_one("SELECT cpf_mascara FROM public.profissionais_ativos_cache WHERE prof_id = 2"))["cpf_mascara"],
            "***.***.***-**");
  EXPECT_EQ((*db::fetch_one("SELECT cpf_mascara FROM public.profissionais_ativos_cache WHERE prof_id = 3"))["cpf_mascara"],
            "***.456.789-**");

  auto index = db::fetch_one(
      "SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' AND indexname = 'idx_profissionais_ativos_cpf'");
  ASSERT_TRUE(index);
  // The descending prof_id matches the order in which lookups by CPF hash list their rows, higher
  // id first.
  EXPECT_NE((*index)["indexdef"].get<std::string>().find("(base, cpf_hash, prof_id DESC)"), std::string::npos);
}
