// "Truncar dados" of one indicator report as the pages read it afterwards:
// the report's stored dashboard summaries (every team scope, the base with
// or without its underscore) and the overall dashboard's go with its rows
// and control, so the report's dashboard, the funding summaries and the
// overall dashboard show the truncated state instead of the last load's
// figures; another report and another quadrimestre keep theirs.
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "funding/monthly_reports.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/manual/request.hpp"
#include "loads/tracking/truncate.hpp"
#include "support/engine_world.hpp"

namespace t = quorvel::testing;
using nlohmann::ordered_json;

namespace {

constexpr const char* QUAD = "Q2.2025";

// A report's summary as the last load left it: 58 of 68 persons in May, 85.3 %.
ordered_json summary(const std::string& report) {
  const ordered_json month = {{"competencia", "2025-05"}, {"nu_ine", "0000000001"}, {"no_equipe", "ESF Azul"},
                              {"numerador", 58},          {"denominador", 68},      {"percentual", 85.3}};
  return {{"report", report},
          {"totals", {{"numerador", 58}, {"denominador", 68}, {"percentual", 85.3}}},
          {"competencias", ordered_json::array({month})},
          {"competencias_resumo", ordered_json::array({month})},
          {"data", ordered_json::array({month})}};
}

class IndicatorTruncation : public ::testing::Test {
protected:
  void SetUp() override {
    world.prepare_installed_schema();
    {
      quorvel::db::SchemaMigrationScope scope;
      quorvel::db::cursor(true, [&](quorvel::db::Cursor& cur) {
        quorvel::indicators::ensure_orvalis_linha_cuidado_table(cur, world.base);
      });
    }
    quorvel::loads::set_orvalis_report_selection(
        [](const std::string& r) { return quorvel::indicators::manual_report_selection(ordered_json(r)); });
    // (base, period, report, scope): the whole municipality and one team, the
    // base in both forms, the overall row; C4 and another quadrimestre stay.
    const char* rows[][4] = {{"_mun", QUAD, "c5_hipertensao", "all"},
                             {"mun", QUAD, "c5_hipertensao", "teams:abc"},
                             {"_mun", QUAD, "geral", "all"},
                             {"_mun", QUAD, "c4_diabetes", "all"},
                             {"_mun", "Q1.2025", "c5_hipertensao", "all"}};
    for (const auto& r : rows)
      world.own_exec(std::string("INSERT INTO public.quorvel_dashboard_summary_cache (area, base, period, report, "
                                 "scope_key, payload) VALUES ('orvalis_360', '") +
                     r[0] + "', '" + r[1] + "', '" + r[2] + "', '" + r[3] + "', '" + summary(r[2]).dump() + "'::jsonb)");
    world.own_exec(std::string("INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload) VALUES ") +
                   "('_mun', '" + QUAD + "', '{}'::jsonb), ('_mun', 'Q1.2025', '{}'::jsonb)");
  }

  // The report's dashboard as the panel reads it (cached read).
  t::EngineAnswer dashboard(const std::string& report) {
    auto app = world.app("public");
    return t::EngineWorld::post(*app, "/orvalis360",
                                {{"base", world.base}, {"quad", QUAD}, {"limit", 10}, {"last_id", 0},
                                 {"origem", "dashboard"}, {"populacaoIBGE", 20000}, {"page_cache", true},
                                 {"report", report}});
  }

  std::string kept_rows() {
    return world.own_scalar("SELECT string_agg(base || ' ' || period || ' ' || report || ' ' || scope_key, ', ' "
                            "ORDER BY report, period) FROM public.quorvel_dashboard_summary_cache");
  }

  t::EngineWorld world;
};

TEST_F(IndicatorTruncation, TheReportsDashboardFundingAndOverallShowTheTruncatedState) {
  // Before: the stored summary is what the dashboard and the funding read.
  const auto before = dashboard("c5_hipertensao");
  ASSERT_EQ(before.status, 200) << before.text;
  EXPECT_EQ(before.body["totals"]["percentual"], 85.3) << before.text;
  const ordered_json funding_before = quorvel::funding::_monthly_reports(world.base, QUAD, {{"c5_hipertensao"}});
  ASSERT_TRUE(funding_before.contains("c5_hipertensao")) << funding_before.dump();
  EXPECT_EQ(funding_before["c5_hipertensao"].size(), 1u);

  const long long deleted = quorvel::loads::quorvel_truncate_orvalis_client(world.base, "orvalis360", QUAD,
                                                                            "c5_hipertensao");
  // Three summaries (C5 twice, the overall one) and one overall cache row.
  EXPECT_EQ(deleted, 4);
  EXPECT_EQ(kept_rows(), "_mun Q2.2025 c4_diabetes all, _mun Q1.2025 c5_hipertensao all");
  EXPECT_EQ(world.own_scalar("SELECT string_agg(quadrimestre, ',') FROM public.orvalis_360_geral_cache"), "Q1.2025");

  // After: the dashboard is built again from the (now empty) rows.
  const auto after = dashboard("c5_hipertensao");
  ASSERT_EQ(after.status, 200) << after.text;
  EXPECT_NE(after.body["totals"]["percentual"], 85.3) << after.text;
  EXPECT_EQ(after.body["totals"]["denominador"], 0) << after.text;
  EXPECT_EQ(after.body["dashboard_cache"]["hit"], false) << after.text;
  const ordered_json funding_after = quorvel::funding::_monthly_reports(world.base, QUAD, {{"c5_hipertensao"}});
  EXPECT_TRUE(!funding_after.contains("c5_hipertensao") || funding_after["c5_hipertensao"].empty())
      << funding_after.dump();
  // C4 still answers its stored summary.
  const auto c4 = dashboard("c4_diabetes");
  ASSERT_EQ(c4.status, 200) << c4.text;
  EXPECT_EQ(c4.body["dashboard_cache"]["hit"], true) << c4.text;
}

}  // namespace
