#include "settings/store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace qs = quorvel::settings;
namespace db = quorvel::db;
using quorvel::settings::DateTime;
using quorvel::testing::ScopedEnv;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

namespace {

DateTime day(int year, int month, int d) {
  DateTime t;
  t.year = year;
  t.month = month;
  t.day = d;
  t.hour = 10;
  return t;
}

void fix_clock(int year, int month, int d) {
  qs::set_clock([=] { return day(year, month, d); });
}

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
      std::ifstream in(config_path());
      cfg = Json::parse(in);
    }
    cfg["dbuser"] = role;
    std::ofstream(config_path(), std::ios::trunc) << cfg.dump(2);
    db::fechar_pool();
  }
};

std::optional<std::string> stored(const std::string& key) {
  auto row = db::fetch_one("SELECT config_value FROM public.quorvel_cargas_config WHERE config_key = $1", {key});
  if (!row) return std::nullopt;
  return (*row)["config_value"].get<std::string>();
}

void prepare_settings_table() {
  db::SchemaMigrationScope scope;
  qs::ensure_config_table();
}

}  // namespace

// --- Rules that need no database ------------------------------------------------

TEST(QuorvelSettingsRules, ValidatorsNormaliseOrRefuse) {
  struct Case {
    qs::AnyValue value;
    std::string quad;
    std::string vigencia;
  };
  const std::vector<Case> cases = {
      {" q1.2026 ", "Q1.2026", ""},
      {"\xC2\xA0Q3.2027\n", "Q3.2027", ""},  // no-break space and a line break around it
      {"Q4.2026", "", ""},
      {"Q0.2026", "", ""},
      {"Q1.26", "", ""},
      {"Q1-2026", "", ""},
      {"Q1.20261", "", "120261"},  // six digits once the rest is dropped
      {"2026-01", "", "202601"},
      {"2026/02", "", "202602"},
      {202602, "", "202602"},
      {Json(202602), "", "202602"},
      {"202607", "", "202607"},
      {"000000", "", ""},
      {"20261", "", ""},
      {"2026010", "", ""},
      {nullptr, "", ""},
      {Json(), "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qs::valid_quad(c.value), c.quad) << c.value.text();
    EXPECT_EQ(qs::valid_vigencia(c.value), c.vigencia) << c.value.text();
  }
}

TEST(QuorvelSettingsRules, LabelsAndSortKeys) {
  EXPECT_EQ(qs::vigencia_label("202601"), "1ª Vigência 2026");
  EXPECT_EQ(qs::vigencia_label("202602"), "2ª Vigência 2026");
  EXPECT_EQ(qs::vigencia_label("202605"), "2ª Vigência 2026");
  EXPECT_EQ(qs::vigencia_label(""), "Selecione a vigência");
  EXPECT_EQ(qs::vigencia_label("000000"), "Selecione a vigência");

  EXPECT_EQ(qs::_quad_sort_key("q1.2026"), std::make_pair(2026, 1));
  EXPECT_EQ(qs::_quad_sort_key(" Q1.2026"), std::make_pair(0, 0));
  EXPECT_EQ(qs::_quad_sort_key("Q4.2026"), std::make_pair(0, 0));
  EXPECT_EQ(qs::_vigencia_sort_key("2026-02"), std::make_pair(2026, 2));
  EXPECT_EQ(qs::_vigencia_sort_key("x"), std::make_pair(0, 0));
}

TEST(QuorvelSettingsRules, DefaultPeriodsFollowTheMonthBoundaries) {
  struct Case {
    int month, day;
    std::string quad, vigencia;
  };
  for (const auto& c : std::vector<Case>{{1, 1, "Q1.2026", "202601"},
                                         {4, 30, "Q1.2026", "202601"},
                                         {5, 1, "Q2.2026", "202601"},
                                         {6, 30, "Q2.2026", "202601"},
                                         {7, 1, "Q2.2026", "202602"},
                                         {8, 31, "Q2.2026", "202602"},
                                         {9, 1, "Q3.2026", "202602"},
                                         {12, 31, "Q3.2026", "202602"}}) {
    EXPECT_EQ(qs::default_quad(day(2026, c.month, c.day)), c.quad) << c.month << "/" << c.day;
    EXPECT_EQ(qs::default_vigencia(day(2026, c.month, c.day)), c.vigencia) << c.month << "/" << c.day;
  }
  fix_clock(2031, 10, 2);
  EXPECT_EQ(qs::default_quad(), "Q3.2031");
  EXPECT_EQ(qs::default_vigencia(), "203102");
  qs::set_clock({});
}

TEST(QuorvelSettingsRules, SelectorYearsRunFrom2026ToTheYearAfterToday) {
  EXPECT_EQ(qs::fixed_quad_values(day(2026, 5, 1)),
            (Strings{"Q1.2026", "Q2.2026", "Q3.2026", "Q1.2027", "Q2.2027", "Q3.2027"}));
  EXPECT_EQ(qs::fixed_vigencia_values(day(2025, 5, 1)), (Strings{"202601", "202602", "202701", "202702"}));
  auto in_2027 = qs::fixed_quad_values(day(2027, 12, 31));
  ASSERT_EQ(in_2027.size(), 9u);
  EXPECT_EQ(in_2027.back(), "Q3.2028");
  EXPECT_EQ(qs::fixed_vigencia_values(day(2027, 1, 1)).back(), "202802");

  fix_clock(2030, 2, 1);
  auto values = qs::fixed_quad_values();
  EXPECT_EQ(values.size(), 18u);
  EXPECT_EQ(values.front(), "Q1.2026");
  EXPECT_EQ(values.back(), "Q3.2031");
  qs::set_clock({});
}

TEST(QuorvelSettingsRules, QuadPeriodOfValidQuadrimestres) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(qs::quad_period("Q1.2026"), (P{"2026-01-01", "2026-04-30"}));
  EXPECT_EQ(qs::quad_period(" q2.2026"), (P{"2026-05-01", "2026-08-31"}));
  EXPECT_EQ(qs::quad_period("Q3.2027"), (P{"2027-09-01", "2027-12-31"}));
}

TEST(QuorvelSettingsRules, ChoicesAddTheSelectedQuadrimestreInOrder) {
  fix_clock(2026, 3, 10);
  auto before = qs::quad_choices("q2.2025");
  ASSERT_EQ(before.size(), 7u);
  EXPECT_EQ(before[0], (Json{{"value", "Q2.2025"}, {"selected", true}}));
  EXPECT_EQ(before[1], (Json{{"value", "Q1.2026"}, {"selected", false}}));

  auto after = qs::quad_choices("Q1.2028");
  ASSERT_EQ(after.size(), 7u);
  EXPECT_EQ(after[6], (Json{{"value", "Q1.2028"}, {"selected", true}}));
  int selected = 0;
  for (const auto& c : after) selected += c["selected"].get<bool>() ? 1 : 0;
  EXPECT_EQ(selected, 1);

  EXPECT_EQ(qs::quad_choices("Q2.2026").size(), 6u);
  qs::set_clock({});
}

TEST(QuorvelSettingsRules, PeriodValuesMergeAndSort) {
  struct Case {
    qs::AnyValue selected;
    Strings generated;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"Q3.2025", {"Q1.2025", "Q3.2025", "Q2.2024"}, {"Q2.2024", "Q1.2025", "Q3.2025"}},
      {"202502", {"202501", "202402"}, {"202402", "202501", "202502"}},
      {"", {"Q1.2025", "", "Q1.2025"}, {"Q1.2025"}},
      {nullptr, {"Q1.2025"}, {"Q1.2025"}},
      {"Q1.2025", {"202501"}, {"Q1.2025", "202501"}},
      {"q1.2025", {"Q1.2025"}, {"q1.2025", "Q1.2025"}},
      {"Q2.2025", {"Q1.2025", "outro"}, {"Q2.2025", "Q1.2025", "outro"}},
      {"", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::period_values(c.selected, c.generated), c.expected) << c.selected.text();
}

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
  EXPECT_FALSE(db::table_exists("quorvel_cargas_config"));

  {
    db::SchemaMigrationScope scope;
    qs::ensure_config_table();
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

  qs::set_config_value("vazio", "");
  EXPECT_EQ(qs::get_config_value("vazio", "padrao"), "padrao");

  qs::set_config_value("espacos", "  valor  ");
  EXPECT_EQ(qs::get_config_value("espacos", "padrao"), "  valor  ");

  qs::set_config_value("chave", "um");
  auto first = db::fetch_one("SELECT created_at, updated_at FROM public.quorvel_cargas_config WHERE config_key = 'chave'");
  qs::set_config_value("chave", "dois");
  auto rows = db::fetch_all(
      "SELECT config_value, created_at = $1::timestamptz AS same_created, updated_at > $2::timestamptz AS later "
      "FROM public.quorvel_cargas_config WHERE config_key = 'chave'",
      {(*first)["created_at"].get<std::string>(), (*first)["updated_at"].get<std::string>()});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["config_value"], "dois");
  EXPECT_EQ(rows[0]["same_created"], true);
  EXPECT_EQ(rows[0]["later"], true);

  qs::_seed_config("semente", "");
  EXPECT_FALSE(stored("semente"));
  qs::_seed_config("semente", "x");
  EXPECT_EQ(stored("semente"), "x");
}

TEST(QuorvelSettingsStore, OutdatedSchemaReadsDefaultAndRefusesWrites) {
  OwnDatabase own(false);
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
  EXPECT_NO_THROW(qs::_seed_config("k", "novo"));
  qs::set_clock([] { return day(2026, 3, 10); });
  EXPECT_EQ(qs::current_quad(), "Q1.2026");
  qs::set_clock({});
}

TEST(QuorvelSettingsStore, UnreachableDatabase) {
  std::string path = quorvel::testing::OwnDatabase::config_path().string();
  std::ofstream(path, std::ios::trunc)
      << R"({"dbname": "quorvel_absent_db", "dbuser": "postgres", "dbhost": "127.0.0.1", "dbport": "1", "sslmode": "disable"})";
  ScopedEnv v2("QUORVEL_V2_DB_CONFIG", path.c_str());
  ScopedEnv sv("QUORVEL_SV_DB_CONFIG", path.c_str());
  fix_clock(2026, 9, 1);
  EXPECT_EQ(qs::get_config_value("k", "padrao"), "padrao");
  EXPECT_NO_THROW(qs::_seed_config("k", "v"));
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
    own.exec("DELETE FROM public.quorvel_cargas_config");
    if (c.before) qs::set_config_value(c.key, *c.before);
    std::string result = c.key == qs::CURRENT_QUAD_KEY ? qs::current_quad() : qs::current_vigencia();
    EXPECT_EQ(result, c.result) << c.key << " " << c.before.value_or("<none>");
    EXPECT_EQ(stored(c.key), c.after) << c.key << " " << c.before.value_or("<none>");
  }
  // Once seeded the value stays, even when the calendar moves on.
  own.exec("DELETE FROM public.quorvel_cargas_config");
  EXPECT_EQ(qs::current_vigencia(), "202601");
  fix_clock(2026, 11, 1);
  EXPECT_EQ(qs::current_vigencia(), "202601");
  qs::set_clock({});
}

TEST(QuorvelSettingsCurrent, InitialQuadrimestreComesFromTheNewestOverallCacheWithTeams) {
  OwnDatabase own;
  prepare_settings_table();
  fix_clock(2026, 3, 10);
  EXPECT_EQ(qs::_initial_quad(), "Q1.2026");  // no cache table

  own.exec(
      "CREATE TABLE public.orvalis_360_geral_cache (id BIGSERIAL PRIMARY KEY, base TEXT NOT NULL, "
      "quadrimestre TEXT NOT NULL, payload JSONB NOT NULL DEFAULT '{}'::jsonb, "
      "assinatura JSONB NOT NULL DEFAULT '{}'::jsonb, updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "UNIQUE (base, quadrimestre))");
  own.exec(
      "INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload, updated_at) VALUES "
      "('a', 'Q3.2024', '{\"equipes\": []}', NOW()), ('b', 'Q2.2025', '{}', NOW())");
  EXPECT_EQ(qs::_initial_quad(), "Q1.2026");  // every team list empty

  own.exec(
      "INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload, updated_at) VALUES "
      "('c', 'Q3.2027', '{\"equipes\": [{\"nu_ine\": \"1\"}]}', NOW() - INTERVAL '2 days'), "
      "('d', 'q1.2025', '{\"equipes\": [{\"nu_ine\": \"2\"}]}', NOW() - INTERVAL '1 day'), "
      "('e', 'Q2.2027', '{\"equipes\": []}', NOW() + INTERVAL '1 day')");
  EXPECT_EQ(qs::_initial_quad(), "Q1.2025");
  EXPECT_EQ(qs::current_quad(), "Q1.2025");
  EXPECT_EQ(stored(qs::CURRENT_QUAD_KEY), "Q1.2025");
  qs::set_clock({});
}

TEST(QuorvelSettingsCurrent, FailedReadNeverOverwritesTheStoredValue) {
  OwnDatabase own;
  prepare_settings_table();
  qs::set_config_value(qs::CURRENT_QUAD_KEY, "Q2.2027");
  qs::set_config_value(qs::CURRENT_VIGENCIA_KEY, "000000");  // invalid, but the read will fail

  // A login whose reads of the settings fail while its writes still work.
  const std::string role = own.database().name() + "_escrita";
  quorvel::testing::pg_exec("CREATE ROLE \"" + role + "\" LOGIN");
  struct DropRole {
    std::string role;
    ~DropRole() {
      try {
        quorvel::testing::pg_exec("DROP ROLE IF EXISTS \"" + role + "\"");
      } catch (...) {
      }
    }
  } drop{role};
  own.exec("GRANT SELECT ON public.quorvel_schema_migrations TO \"" + role + "\"");
  own.exec("GRANT SELECT, INSERT, UPDATE ON public.quorvel_cargas_config TO \"" + role + "\"");
  own.exec(
      "CREATE FUNCTION public.leitura_indisponivel() RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN "
      "IF current_query() ILIKE 'SELECT%' THEN RAISE EXCEPTION 'leitura indisponivel'; END IF; "
      "RETURN true; END $$");
  own.exec("ALTER TABLE public.quorvel_cargas_config ENABLE ROW LEVEL SECURITY");
  own.exec("CREATE POLICY leitura ON public.quorvel_cargas_config FOR SELECT USING (public.leitura_indisponivel())");
  own.exec("CREATE POLICY inclusao ON public.quorvel_cargas_config FOR INSERT WITH CHECK (true)");
  own.exec("CREATE POLICY alteracao ON public.quorvel_cargas_config FOR UPDATE USING (true)");
  own.login_as(role);
  db::reset_schema_version_cache();

  // The role really can write a key (an unconditional seed would succeed).
  qs::set_config_value("prova_de_escrita", "1");
  fix_clock(2026, 3, 10);
  EXPECT_EQ(qs::get_config_value(qs::CURRENT_QUAD_KEY, "padrao"), "padrao");
  EXPECT_EQ(qs::current_quad(), "Q1.2026");
  EXPECT_EQ(qs::current_vigencia(), "202601");
  qs::set_clock({});

  own.login_as(quorvel::testing::pg_params()["user"]);
  own.exec("DROP OWNED BY \"" + role + "\"");
  EXPECT_EQ(stored(qs::CURRENT_QUAD_KEY), "Q2.2027");
  EXPECT_EQ(stored(qs::CURRENT_VIGENCIA_KEY), "000000");
  EXPECT_EQ(stored("prova_de_escrita"), "1");
}

TEST(QuorvelSettingsCurrent, ChoicesAndPeriodFallBackToTheCurrentQuadrimestre) {
  OwnDatabase own;
  prepare_settings_table();
  qs::set_config_value(qs::CURRENT_QUAD_KEY, "Q1.2027");
  fix_clock(2026, 3, 10);
  auto choices = qs::quad_choices("");
  ASSERT_EQ(choices.size(), 6u);
  for (const auto& c : choices) EXPECT_EQ(c["selected"].get<bool>(), c["value"] == "Q1.2027") << c.dump();
  EXPECT_EQ(qs::quad_period("Q4.2026"), std::make_pair(std::string("2027-01-01"), std::string("2027-04-30")));
  qs::set_clock({});
}

// --- Available periods of a client ----------------------------------------------------

namespace {

void create_control_table(const OwnDatabase& own) {
  own.exec(
      "CREATE TABLE public.orvalis_360_controle (id BIGSERIAL PRIMARY KEY, base TEXT NOT NULL, painel TEXT NOT NULL, "
      "report TEXT NOT NULL, quadrimestre TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', "
      "started_at TIMESTAMPTZ, finished_at TIMESTAMPTZ, last_success_at TIMESTAMPTZ, "
      "last_id BIGINT NOT NULL DEFAULT 0, state JSONB NOT NULL DEFAULT '{}'::jsonb, "
      "rows_processed BIGINT NOT NULL DEFAULT 0, message TEXT, "
      "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "UNIQUE (base, painel, report, quadrimestre))");
}

void create_quad_table(const OwnDatabase& own, const std::string& name, const Strings& quads) {
  own.exec("CREATE TABLE public." + name + " (id SERIAL, quadrimestre TEXT)");
  for (const auto& q : quads) own.exec("INSERT INTO public." + name + " (quadrimestre) VALUES ('" + q + "')");
}

}  // namespace

TEST(QuorvelSettingsAvailable, QuadrimestresOfTheIndicatorPanel) {
  OwnDatabase own;
  create_control_table(own);
  create_quad_table(own, "orvalis_360_c1_abc", {"Q3.2024", "Q1.2025", "Q4.2025", "q1.2025", "Q1.25"});
  own.exec("CREATE TABLE public.orvalis_360_c3_integral_abc (quadrimestre TEXT, published BOOLEAN)");
  own.exec(
      "INSERT INTO public.orvalis_360_c3_integral_abc VALUES ('Q2.2025', false), ('Q2.2025', NULL), "
      "('Q3.2025', true)");
  own.exec("CREATE TABLE public.orvalis_360_c2_abc (periodo TEXT)");  // no quadrimestre column: skipped
  own.exec("INSERT INTO public.orvalis_360_c2_abc VALUES ('Q1.2020')");
  own.exec("CREATE TABLE public.cache_cadastro_acompanhamento_abc (cliente TEXT, quadrimestre TEXT, nu_ine TEXT)");
  own.exec(
      "INSERT INTO public.cache_cadastro_acompanhamento_abc VALUES ('_abc', 'Q1.2026', '1'), "
      "('_outro', 'Q2.2026', '2')");
  // Records that do not count: pending without times, another panel, another client.
  own.exec(
      "INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status) VALUES "
      "('_abc', 'orvalis_360', 'c1', 'Q1.2024', 'pending'), ('_abc', 'tarnel_360', 'Resumo', 'Q2.2024', 'success'), "
      "('_xyz', 'orvalis_360', 'c1', 'Q3.2023', 'success')");

  const Strings from_tables = {"Q3.2024", "Q1.2025", "Q3.2025", "Q1.2026"};
  EXPECT_EQ(qs::available_quads("abc", "orvalis_360"), from_tables);
  EXPECT_EQ(qs::available_quads("_abc", "orvalis_360"), from_tables);
  EXPECT_EQ(qs::available_quads("_xyz", "orvalis_360"), Strings{"Q3.2023"});

  // Once a record counts, the update-control records decide alone.
  own.exec(
      "INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, finished_at) VALUES "
      "('_abc', 'orvalis_360', 'c2', 'Q2.2026', 'error', NOW()), "
      "('_abc', 'orvalis_360', 'c3', 'Q4.2026', 'success', NULL)");
  EXPECT_EQ(qs::available_quads("abc", "orvalis_360"), Strings{"Q2.2026"});

  EXPECT_TRUE(qs::available_quads("abc", "").empty());
  EXPECT_TRUE(qs::available_quads("abc", "Orvalis_360").empty());
  // Without a client suffix nothing is read at all.
  quorvel::testing::StatementLog log;
  for (const qs::AnyValue& base : {qs::AnyValue(nullptr), qs::AnyValue(""), qs::AnyValue("-.!")}) {
    EXPECT_TRUE(qs::available_quads(base, "orvalis_360").empty());
    EXPECT_TRUE(qs::available_pbf_vigencias(base).empty());
  }
  EXPECT_EQ(log.size(), 0u);
}

TEST(QuorvelSettingsAvailable, QuadrimestresOfTheProductionPanelWithoutControlTable) {
  OwnDatabase own;
  create_quad_table(own, "tarnel_360_abc", {"Q1.2025", "Q3.2024"});
  own.exec("CREATE TABLE public.tarnel_360_cache (base TEXT, quadrimestre TEXT)");
  own.exec("INSERT INTO public.tarnel_360_cache VALUES ('_abc', 'Q2.2025'), ('_abc', 'Q1.2025'), ('_zz', 'Q3.2025')");
  create_quad_table(own, "orvalis_360_c1_abc", {"Q1.2020"});
  EXPECT_EQ(qs::available_quads("abc", "tarnel_360"), (Strings{"Q3.2024", "Q1.2025", "Q2.2025"}));
  own.exec("DROP TABLE public.tarnel_360_abc");
  own.exec("DROP TABLE public.tarnel_360_cache");
  EXPECT_TRUE(qs::available_quads("abc", "tarnel_360").empty());
}

TEST(QuorvelSettingsAvailable, PbfPeriodsUniteEverySource) {
  OwnDatabase own;
  EXPECT_TRUE(qs::available_pbf_vigencias("abc").empty());
  own.exec(
      "CREATE TABLE public.pbf_saude_controle (base TEXT, vigencia TEXT, etapa TEXT, status TEXT DEFAULT 'pending', "
      "finished_at TIMESTAMPTZ, last_success_at TIMESTAMPTZ)");
  own.exec(
      "INSERT INTO public.pbf_saude_controle (base, vigencia, etapa, status, last_success_at) VALUES "
      "('_abc', '202501', 'a', 'running', NOW()), ('_abc', '202601', 'a', 'pending', NULL), "
      "('_outro', '202301', 'a', 'success', NULL)");
  own.exec("CREATE TABLE public.pbf_saude_dashboard_cache (base TEXT, vigencia TEXT)");
  own.exec("INSERT INTO public.pbf_saude_dashboard_cache VALUES ('_abc', '202502'), ('_abc', '2025-1')");
  own.exec("CREATE TABLE public.cd_cad_cidadao_pec_abc (cd_vigencia VARCHAR(6) NOT NULL)");
  own.exec("INSERT INTO public.cd_cad_cidadao_pec_abc VALUES ('202402'), ('000000'), ('202501')");
  EXPECT_EQ(qs::available_pbf_vigencias("abc"), (Strings{"202402", "202501", "202502"}));
  EXPECT_EQ(qs::available_pbf_vigencias("_outro"), Strings{"202301"});
  EXPECT_TRUE(qs::available_pbf_vigencias("").empty());
}
