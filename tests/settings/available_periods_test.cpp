/*
 * Builds small sets of tables in an own database and checks which periods a client is offered. For
 * a panel, available_quads takes the update-control records when one counts, and otherwise gathers
 * the periods found in the panel's tables; available_pbf_vigencias unites its sources instead.
 * Both drop malformed values and duplicates and return the rest in chronological order. Each test
 * creates its own tables, and several assertions depend on rows added or tables dropped just
 * before them, so the order of statements matters.
 */
#include "settings/available_periods.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/own_db.hpp"

namespace qs = quorvel::settings;
using Strings = std::vector<std::string>;

namespace {

// The shared own-database fixture with the schema recorded as current.
class OwnDatabase : public quorvel::testing::OwnDatabase {
public:
  OwnDatabase() { set_schema_version(); }
};

}  // namespace

// --- Available periods of a client ----------------------------------------------------

namespace {

// The defaults let a test insert only the identifying columns and the status or time its case
// turns on.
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

// Name and values go into the SQL text as given, so they must be plain words without quotes.
void create_quad_table(const OwnDatabase& own, const std::string& name, const Strings& quads) {
  own.exec("CREATE TABLE public." + name + " (id SERIAL, quadrimestre TEXT)");
  for (const auto& q : quads) own.exec("INSERT INTO public." + name + " (quadrimestre) VALUES ('" + q + "')");
}

}  // namespace

TEST(QuorvelSettingsAvailable, QuadrimestresOfTheIndicatorPanel) {
  OwnDatabase own;
  create_control_table(own);
  // Only Q3.2024 and Q1.2025 survive from this list: the number must be 1 to 3, the Q a capital
  // and the year four digits.
  create_quad_table(own, "orvalis_360_c1_abc", {"Q3.2024", "Q1.2025", "Q4.2025", "q1.2025", "Q1.25"});
  // Where a table has a published column, only true counts; false and NULL both hide Q2.2025,
  // leaving Q3.2025.
  own.exec("CREATE TABLE public.orvalis_360_c3_integral_abc (quadrimestre TEXT, published BOOLEAN)");
  own.exec(
      "INSERT INTO public.orvalis_360_c3_integral_abc VALUES ('Q2.2025', false), ('Q2.2025', NULL), "
      "('Q3.2025', true)");
  own.exec("CREATE TABLE public.orvalis_360_c2_abc (periodo TEXT)");  // no quadrimestre column: skipped
  own.exec("INSERT INTO public.orvalis_360_c2_abc VALUES ('Q1.2020')");
  // This table has a client column besides the suffix in its name, so the row of _outro is left
  // out although it sits in abc's table.
  own.exec("CREATE TABLE public.cache_cadastro_acompanhamento_abc (cliente TEXT, quadrimestre TEXT, nu_ine TEXT)");
  own.exec(
      "INSERT INTO public.cache_cadastro_acompanhamento_abc VALUES ('_abc', 'Q1.2026', '1'), "
      "('_outro', 'Q2.2026', '2')");
  // Records that do not count: pending without times, another panel, another client.
  own.exec(
      "INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status) VALUES "
      "('_abc', 'orvalis_360', 'c1', 'Q1.2024', 'pending'), ('_abc', 'tarnel_360', 'Resumo', 'Q2.2024', 'success'), "
      "('_xyz', 'orvalis_360', 'c1', 'Q3.2023', 'success')");

  // Sorted by year and then number; as plain text Q1.2025 would come before Q3.2024.
  const Strings from_tables = {"Q3.2024", "Q1.2025", "Q3.2025", "Q1.2026"};
  EXPECT_EQ(qs::available_quads("abc", "orvalis_360"), from_tables);
  EXPECT_EQ(qs::available_quads("_abc", "orvalis_360"), from_tables);
  // This client has no tables, so its one successful record is the whole answer; success counts
  // even without a finish time.
  EXPECT_EQ(qs::available_quads("_xyz", "orvalis_360"), Strings{"Q3.2023"});

  // Once a record counts, the update-control records decide alone.
  own.exec(
      "INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, finished_at) VALUES "
      "('_abc', 'orvalis_360', 'c2', 'Q2.2026', 'error', NOW()), "
      "('_abc', 'orvalis_360', 'c3', 'Q4.2026', 'success', NULL)");
  // The failed record counts because it has a finish time. Q4.2026 is dropped for its number
  // despite its success, and the four periods from the tables no longer appear.
  EXPECT_EQ(qs::available_quads("abc", "orvalis_360"), Strings{"Q2.2026"});

  EXPECT_TRUE(qs::available_quads("abc", "").empty());
  EXPECT_TRUE(qs::available_quads("abc", "Orvalis_360").empty());
  // Without a client suffix nothing is read at all.
  quorvel::testing::StatementLog log;
  // The last value has characters but none usable in a suffix, so it is treated like null and
  // empty.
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
  // Q1.2025 is in both sources but listed once; the cache row of _zz and the table of the other
  // panel add nothing.
  EXPECT_EQ(qs::available_quads("abc", "tarnel_360"), (Strings{"Q3.2024", "Q1.2025", "Q2.2025"}));
  own.exec("DROP TABLE public.tarnel_360_abc");
  own.exec("DROP TABLE public.tarnel_360_cache");
  // With both sources gone the answer is empty rather than an error, and Q1.2020 of the other
  // panel is still not borrowed.
  EXPECT_TRUE(qs::available_quads("abc", "tarnel_360").empty());
}

TEST(QuorvelSettingsAvailable, PbfPeriodsUniteEverySource) {
  OwnDatabase own;
  EXPECT_TRUE(qs::available_pbf_vigencias("abc").empty());
  own.exec(
      "CREATE TABLE public.pbf_saude_controle (base TEXT, vigencia TEXT, etapa TEXT, status TEXT DEFAULT 'pending', "
      "finished_at TIMESTAMPTZ, last_success_at TIMESTAMPTZ)");
  // A running record counts through its last success, while the pending one without times leaves
  // 202601 out.
  own.exec(
      "INSERT INTO public.pbf_saude_controle (base, vigencia, etapa, status, last_success_at) VALUES "
      "('_abc', '202501', 'a', 'running', NOW()), ('_abc', '202601', 'a', 'pending', NULL), "
      "('_outro', '202301', 'a', 'success', NULL)");
  own.exec("CREATE TABLE public.pbf_saude_dashboard_cache (base TEXT, vigencia TEXT)");
  own.exec("INSERT INTO public.pbf_saude_dashboard_cache VALUES ('_abc', '202502'), ('_abc', '2025-1')");
  own.exec("CREATE TABLE public.cd_cad_cidadao_pec_abc (cd_vigencia VARCHAR(6) NOT NULL)");
  // Six digits are not enough: 000000 is no real period and is dropped, as is 2025-1 above, which
  // has six characters but not six digits.
  own.exec("INSERT INTO public.cd_cad_cidadao_pec_abc VALUES ('202402'), ('000000'), ('202501')");
  // Unlike the panels, a counting control record does not shut out the other sources: 202501 comes
  // from the record and the client's table, 202502 from the cache and 202402 from the table alone.
  EXPECT_EQ(qs::available_pbf_vigencias("abc"), (Strings{"202402", "202501", "202502"}));
  EXPECT_EQ(qs::available_pbf_vigencias("_outro"), Strings{"202301"});
  EXPECT_TRUE(qs::available_pbf_vigencias("").empty());
}
