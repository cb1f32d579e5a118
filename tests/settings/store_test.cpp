/*
 * Runs the settings store and the current-period functions against a real database, including
 * states where the schema is old, the server is unreachable or reads are refused. Reads fall back
 * to a default in those states, while direct writes throw when the schema is not current. The
 * current period is taken from the stored value if it is valid; otherwise an initial one is worked
 * out and seeded. Tests create the settings table inside a migration scope first, then fix the
 * clock so that calendar defaults are known.
 */
#include "settings/store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "period_clock.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace qs = quorvel::settings;
namespace db = quorvel::db;
using quorvel::settings::DateTime;
using quorvel::testing::day;
using quorvel::testing::fix_clock;
using quorvel::testing::ScopedEnv;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

namespace {

// The shared own-database fixture, with the schema recorded as current
// unless a test wants it otherwise.
class OwnDatabase : public quorvel::testing::OwnDatabase {
public:
  explicit OwnDatabase(bool current_schema = true) {
    if (current_schema) set_schema_version();
  }
  // Points the configuration at another login role of the same server.
  void login_as(const std::string& role) const {
    Json cfg;
    {
      // The inner block closes the reader before the same file is truncated and written again
      // below.
      std::ifstream in(config_path());
      cfg = Json::parse(in);
    }
    cfg["dbuser"] = role;
    std::ofstream(config_path(), std::ios::trunc) << cfg.dump(2);
    // Pooled connections are still logged in as the former role; closing them makes the next query
    // connect with the new configuration.
    db::fechar_pool();
  }
};

// Reads the row directly instead of through get_config_value, which gives the default for a
// missing row, a blank value and a failed read alike. Here a missing row is nullopt, a blank value
// is "", and a database error throws.
std::optional<std::string> stored(const std::string& key) {
  auto row = db::fetch_one("SELECT config_value FROM public.quorvel_cargas_config WHERE config_key = $1", {key});
  if (!row) return std::nullopt;
  return (*row)["config_value"].get<std::string>();
}

// The scope ends on return, so the table exists but the test body runs under the normal gate
// again.
void prepare_settings_table() {
  db::SchemaMigrationScope scope;
  qs::ensure_config_table();
}

}  // namespace

// --- Settings store -----------------------------------------------------------------

TEST(QuorvelSettingsStore, TableIsCreatedOnlyInsideTheMigrationScope) {
  OwnDatabase own(false);  // no version table: the schema was never prepared
  EXPECT_EQ(qs::get_config_value("k", "padrao"), "padrao");
  try {
    qs::ensure_config_table();
    FAIL() << "the gate let DDL through";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Estrutura do banco ainda nao foi preparada"), std::string::npos);
  }
  EXPECT_THROW(qs::set_config_value("k", "v"), std::runtime_error);
  // The table is still absent, so neither refused call created it on the way.
  EXPECT_FALSE(db::table_exists("quorvel_cargas_config"));

  {
    db::SchemaMigrationScope scope;
    qs::ensure_config_table();
    // A second call on an existing table must do nothing and must not fail.
    qs::ensure_config_table();
  }
  auto columns = db::fetch_all(
      "SELECT column_name, data_type, is_nullable, column_default FROM information_schema.columns "
      "WHERE table_schema = 'public' AND table_name = 'quorvel_cargas_config' ORDER BY ordinal_position");
  ASSERT_EQ(columns.size(), 4u);
  const std::vector<std::vector<std::string>> expected = {{"config_key", "text", "NO"},
                                                          {"config_value", "text", "NO"},
                                                          {"created_at", "timestamp with time zone", "NO"},
                                                          {"updated_at", "timestamp with time zone", "NO"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(columns[i]["column_name"], expected[i][0]);
    EXPECT_EQ(columns[i]["data_type"], expected[i][1]);
    EXPECT_EQ(columns[i]["is_nullable"], expected[i][2]);
  }
  EXPECT_EQ(columns[2]["column_default"], "now()");
  // indkey holds the column numbers of the index; joining them to pg_attribute gives names, so a
  // key over more columns would show up as a comma-separated list.
  auto pk = db::fetch_one(
      "SELECT string_agg(a.attname, ',') AS cols FROM pg_index i JOIN pg_attribute a "
      "ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) "
      "WHERE i.indrelid = 'public.quorvel_cargas_config'::regclass AND i.indisprimary");
  EXPECT_EQ((*pk)["cols"], "config_key");
}

TEST(QuorvelSettingsStore, ReadsAndWrites) {
  OwnDatabase own;
  prepare_settings_table();
  EXPECT_EQ(qs::get_config_value("ausente"), "");
  EXPECT_EQ(qs::get_config_value("ausente", "padrao"), "padrao");

  // A stored blank counts as no value when read, so the caller's default wins; the spaces in the
  // next case are a value and come back untrimmed.
  qs::set_config_value("vazio", "");
  EXPECT_EQ(qs::get_config_value("vazio", "padrao"), "padrao");

  qs::set_config_value("espacos", "  valor  ");
  EXPECT_EQ(qs::get_config_value("espacos", "padrao"), "  valor  ");

  qs::set_config_value("chave", "um");
  auto first = db::fetch_one("SELECT created_at, updated_at FROM public.quorvel_cargas_config WHERE config_key = 'chave'");
  qs::set_config_value("chave", "dois");
  // A second write must update the same row: one row, created_at kept, updated_at later. The
  // timestamps go back to the server and are compared there as timestamptz, so the comparison is
  // between instants and not between texts.
  auto rows = db::fetch_all(
      "SELECT config_value, created_at = $1::timestamptz AS same_created, updated_at > $2::timestamptz AS later "
      "FROM public.quorvel_cargas_config WHERE config_key = 'chave'",
      {(*first)["created_at"].get<std::string>(), (*first)["updated_at"].get<std::string>()});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["config_value"], "dois");
  EXPECT_EQ(rows[0]["same_created"], true);
  EXPECT_EQ(rows[0]["later"], true);

  // Seeding with an empty value writes no row at all, unlike set_config_value, which stores the
  // blank.
  qs::detail::_seed_config("semente", "");
  EXPECT_FALSE(stored("semente"));
  qs::detail::_seed_config("semente", "x");
  EXPECT_EQ(stored("semente"), "x");
}

TEST(QuorvelSettingsStore, OutdatedSchemaReadsDefaultAndRefusesWrites) {
  OwnDatabase own(false);
  // One version behind is enough to close the gate. The table can still be prepared because that
  // happens inside a migration scope, and the row is inserted by plain SQL because
  // set_config_value would refuse it.
  own.set_schema_version(db::CURRENT_SCHEMA_VERSION - 1);
  prepare_settings_table();
  own.exec("INSERT INTO public.quorvel_cargas_config (config_key, config_value) VALUES ('k', 'guardado')");
  EXPECT_EQ(qs::get_config_value("k", "padrao"), "padrao");
  try {
    qs::set_config_value("k", "novo");
    FAIL() << "write accepted on an outdated schema";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("desatualizada"), std::string::npos);
  }
  // Seeding meets the same refusal as the write above but swallows it, so asking for the current
  // period still works on an old schema and gives the calendar default.
  EXPECT_NO_THROW(qs::detail::_seed_config("k", "novo"));
  qs::set_clock([] { return day(2026, 3, 10); });
  EXPECT_EQ(qs::current_quad(), "Q1.2026");
  qs::set_clock({});
}

TEST(QuorvelSettingsStore, UnreachableDatabase) {
  std::string path = quorvel::testing::OwnDatabase::config_path().string();
  // The temporary stream is destroyed at the end of this statement, so the file is complete before
  // the configuration is read.
  std::ofstream(path, std::ios::trunc)
      << R"({"dbname": "quorvel_absent_db", "dbuser": "postgres", "dbhost": "127.0.0.1", "dbport": "1", "sslmode": "disable"})";
  // Both variables point at the same file, so neither can lead to a database that answers.
  ScopedEnv v2("QUORVEL_V2_DB_CONFIG", path.c_str());
  ScopedEnv sv("QUORVEL_SV_DB_CONFIG", path.c_str());
  fix_clock(2026, 9, 1);
  EXPECT_EQ(qs::get_config_value("k", "padrao"), "padrao");
  EXPECT_NO_THROW(qs::detail::_seed_config("k", "v"));
  // September falls in the third quadrimestre and the second half of the year, so both values come
  // from the calendar alone.
  EXPECT_EQ(qs::current_quad(), "Q3.2026");
  EXPECT_EQ(qs::current_vigencia(), "202602");
  qs::set_clock({});
}

// --- Current periods -------------------------------------------------------------------

TEST(QuorvelSettingsCurrent, SeededOnlyWhenNoValidValueIsStored) {
  struct Case {
    std::string key;
    std::optional<std::string> before;  // none: no row
    std::string result;
    std::string after;
  };
  // A valid stored value is normalised in the result but left as written in the table: " q2.2027 "
  // gives Q2.2027 and the row keeps its spaces. An invalid one such as Q4.2026 or 000000 is
  // replaced by the default for 10 March 2026.
  const std::vector<Case> cases = {
      {qs::CURRENT_QUAD_KEY, std::nullopt, "Q1.2026", "Q1.2026"},
      {qs::CURRENT_QUAD_KEY, "", "Q1.2026", "Q1.2026"},
      {qs::CURRENT_QUAD_KEY, "Q4.2026", "Q1.2026", "Q1.2026"},
      {qs::CURRENT_QUAD_KEY, " q2.2027 ", "Q2.2027", " q2.2027 "},
      {qs::CURRENT_QUAD_KEY, "Q3.2025", "Q3.2025", "Q3.2025"},
      {qs::CURRENT_VIGENCIA_KEY, std::nullopt, "202601", "202601"},
      {qs::CURRENT_VIGENCIA_KEY, "000000", "202601", "202601"},
      {qs::CURRENT_VIGENCIA_KEY, "2027-02", "202702", "2027-02"},
  };
  OwnDatabase own;
  prepare_settings_table();
  fix_clock(2026, 3, 10);
  for (const auto& c : cases) {
    // Starting from an empty table keeps a value seeded by one row from deciding the next.
    own.exec("DELETE FROM public.quorvel_cargas_config");
    // No value means no row; an empty string is written as a blank row, which must be seeded over
    // as well.
    if (c.before) qs::set_config_value(c.key, *c.before);
    std::string result = c.key == qs::CURRENT_QUAD_KEY ? qs::current_quad() : qs::current_vigencia();
    EXPECT_EQ(result, c.result) << c.key << " " << c.before.value_or("<none>");
    EXPECT_EQ(stored(c.key), c.after) << c.key << " " << c.before.value_or("<none>");
  }
  // Once seeded the value stays, even when the calendar moves on.
  own.exec("DELETE FROM public.quorvel_cargas_config");
  EXPECT_EQ(qs::current_vigencia(), "202601");
  // In November the calendar default would be 202602, so getting 202601 shows that the stored
  // value is used.
  fix_clock(2026, 11, 1);
  EXPECT_EQ(qs::current_vigencia(), "202601");
  qs::set_clock({});
}

TEST(QuorvelSettingsCurrent, InitialQuadrimestreComesFromTheNewestOverallCacheWithTeams) {
  OwnDatabase own;
  prepare_settings_table();
  fix_clock(2026, 3, 10);
  EXPECT_EQ(qs::detail::_initial_quad(), "Q1.2026");  // no cache table

  own.exec(
      "CREATE TABLE public.orvalis_360_geral_cache (id BIGSERIAL PRIMARY KEY, base TEXT NOT NULL, "
      "quadrimestre TEXT NOT NULL, payload JSONB NOT NULL DEFAULT '{}'::jsonb, "
      "assinatura JSONB NOT NULL DEFAULT '{}'::jsonb, updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "UNIQUE (base, quadrimestre))");
  // Neither row has teams: one holds an empty list, the other has no list at all. Both are passed
  // over and the calendar default stands.
  own.exec(
      "INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload, updated_at) VALUES "
      "('a', 'Q3.2024', '{\"equipes\": []}', NOW()), ('b', 'Q2.2025', '{}', NOW())");
  EXPECT_EQ(qs::detail::_initial_quad(), "Q1.2026");  // every team list empty

  // Row e is the newest but has no teams. Of the two that have some, d was updated one day ago and
  // c two days ago, so d wins although c names a later quadrimestre; its q1.2025 is normalised to
  // Q1.2025.
  own.exec(
      "INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload, updated_at) VALUES "
      "('c', 'Q3.2027', '{\"equipes\": [{\"nu_ine\": \"1\"}]}', NOW() - INTERVAL '2 days'), "
      "('d', 'q1.2025', '{\"equipes\": [{\"nu_ine\": \"2\"}]}', NOW() - INTERVAL '1 day'), "
      "('e', 'Q2.2027', '{\"equipes\": []}', NOW() + INTERVAL '1 day')");
  EXPECT_EQ(qs::detail::_initial_quad(), "Q1.2025");
  EXPECT_EQ(qs::current_quad(), "Q1.2025");
  // Asking for the current quadrimestre also stores the initial one, in its normalised form.
  EXPECT_EQ(stored(qs::CURRENT_QUAD_KEY), "Q1.2025");
  qs::set_clock({});
}

// A read that fails must not be mistaken for a missing value: seeding then would replace what the
// user had stored. The test uses a role that can write but whose SELECT statements raise an error,
// so an unwanted seed would go through and be seen at the end.
TEST(QuorvelSettingsCurrent, FailedReadNeverOverwritesTheStoredValue) {
  OwnDatabase own;
  prepare_settings_table();
  qs::set_config_value(qs::CURRENT_QUAD_KEY, "Q2.2027");
  qs::set_config_value(qs::CURRENT_VIGENCIA_KEY, "000000");  // invalid, but the read will fail

  // A login whose reads of the settings fail while its writes still work.
  const std::string role = own.database().name() + "_escrita";
  quorvel::testing::pg_exec("CREATE ROLE \"" + role + "\" LOGIN");
  // Roles belong to the whole server and do not vanish with the test's database. The guard is
  // declared after own, so it runs before own is destroyed, also when an exception leaves the test
  // early.
  struct DropRole {
    std::string role;
    ~DropRole() {
      try {
        quorvel::testing::pg_exec("DROP ROLE IF EXISTS \"" + role + "\"");
      } catch (...) {
        // A role left behind goes with the throwaway server; a destructor may not throw.
      }
    }
  } drop{role};
  // The write gate looks at the recorded schema version, so the role must be able to read it, or
  // its writes would be refused for another reason.
  own.exec("GRANT SELECT ON public.quorvel_schema_migrations TO \"" + role + "\"");
  own.exec("GRANT SELECT, INSERT, UPDATE ON public.quorvel_cargas_config TO \"" + role + "\"");
  // current_query() is the statement as the client sent it, so the error is raised for plain
  // SELECT statements but not when PostgreSQL applies the same read policy during an INSERT or
  // UPDATE.
  own.exec(
      "CREATE FUNCTION public.leitura_indisponivel() RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN "
      "IF current_query() ILIKE 'SELECT%' THEN RAISE EXCEPTION 'leitura indisponivel'; END IF; "
      "RETURN true; END $$");
  // Once row security is on, a command without a policy is denied to ordinary roles, so reading,
  // inserting and updating each need their own below.
  own.exec("ALTER TABLE public.quorvel_cargas_config ENABLE ROW LEVEL SECURITY");
  own.exec("CREATE POLICY leitura ON public.quorvel_cargas_config FOR SELECT USING (public.leitura_indisponivel())");
  own.exec("CREATE POLICY inclusao ON public.quorvel_cargas_config FOR INSERT WITH CHECK (true)");
  own.exec("CREATE POLICY alteracao ON public.quorvel_cargas_config FOR UPDATE USING (true)");
  own.login_as(role);
  // Drops the remembered version so that it is read again through the new login.
  db::reset_schema_version_cache();

  // The role really can write a key (an unconditional seed would succeed).
  qs::set_config_value("prova_de_escrita", "1");
  fix_clock(2026, 3, 10);
  EXPECT_EQ(qs::get_config_value(qs::CURRENT_QUAD_KEY, "padrao"), "padrao");
  // The stored Q2.2027 cannot be read, so the calendar default is returned for this call without
  // being stored.
  EXPECT_EQ(qs::current_quad(), "Q1.2026");
  EXPECT_EQ(qs::current_vigencia(), "202601");
  qs::set_clock({});

  // The checks below use SELECT, which the restricted role cannot do on this table.
  own.login_as(quorvel::testing::pg_params()["user"]);
  // PostgreSQL refuses to drop a role that still holds privileges; this removes its grants in this
  // database so that the guard's DROP ROLE can succeed.
  own.exec("DROP OWNED BY \"" + role + "\"");
  EXPECT_EQ(stored(qs::CURRENT_QUAD_KEY), "Q2.2027");
  // The invalid 000000 is still there too: with a working read it would have been replaced by
  // 202601.
  EXPECT_EQ(stored(qs::CURRENT_VIGENCIA_KEY), "000000");
  EXPECT_EQ(stored("prova_de_escrita"), "1");
}

TEST(QuorvelSettingsCurrent, ChoicesAndPeriodFallBackToTheCurrentQuadrimestre) {
  OwnDatabase own;
  prepare_settings_table();
  qs::set_config_value(qs::CURRENT_QUAD_KEY, "Q1.2027");
  fix_clock(2026, 3, 10);
  // An empty selection means the stored quadrimestre. Q1.2027 is already among the six values for
  // 2026 and 2027, so nothing is added and it alone is marked.
  auto choices = qs::quad_choices("");
  ASSERT_EQ(choices.size(), 6u);
  for (const auto& c : choices) EXPECT_EQ(c["selected"].get<bool>(), c["value"] == "Q1.2027") << c.dump();
  // Q4 does not exist, so the range is that of the stored Q1.2027, January to the end of April.
  EXPECT_EQ(qs::quad_period("Q4.2026"), std::make_pair(std::string("2027-01-01"), std::string("2027-04-30")));
  qs::set_clock({});
}
