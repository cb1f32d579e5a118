/*
 * Tests when a dashboard summary is built, stored, served or refused. The rules for signatures and
 * payload shape are tried on plain JSON, while the fixture makes whole reads against a database
 * world. Each read fetches the report's control and passes it on with a builder, so a test moves
 * the control or the team scope between reads and learns from the build count whether the stored
 * summary was used.
 */
#include "indicators/scores/summary_cache.hpp"

#include <gtest/gtest.h>

#include "config/version.hpp"
#include "support/engine_world.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;

namespace {

// A summary with the same single month in all three lists. total_registros is 12 while data holds
// one row, so a check on the row count can tell which of the two was used.
ordered_json payload(const std::string& report, int version = 1) {
  ordered_json row = {{"competencia", "2025-05"}, {"numerador", 1}, {"denominador", 2}};
  return {{"status", true}, {"report", report}, {"resumo_indicador_versao", version},
          {"totals", {{"numerador", 1}, {"denominador", 2}, {"percentual", 50}}},
          {"competencias", {row}}, {"competencias_resumo", {row}}, {"data", {row}}, {"total_registros", 12}};
}

class SummaryCache : public ::testing::Test {
protected:
  // Writes the control on a connection of its own and commits, because read() opens another one.
  // Moving last_id is how a test makes a stored summary outdated.
  void control(const std::string& status, int last_id = 10) {
    o::LocalConnection c(0);
    o::set_update_control(c.cur(), "_mun", "orvalis_360", "m2_acoes_interprofissionais", "Q2.2025", status, last_id,
                          ordered_json::object(), 5);
    c.commit();
  }
  // One dashboard read as the branch makes it; `builds` counts the builder's calls.
  ordered_json read(bool force = false, std::string* refusal = nullptr) {
    // A refused read returns null and skips the commit. The message is written only on a refusal,
    // so after a successful read the caller's string still holds the earlier one.
    o::LocalConnection c(0);
    auto controle = o::get_update_control(c.cur(), "_mun", "orvalis_360", report, "Q2.2025");
    try {
      auto out = o::saude_dashboard_summary(c.cur(), "_mun", "Q2.2025", report, controle, [&] {
        ++builds;
        return payload(report);
      }, force, scope);
      c.commit();
      return out;
    } catch (const o::SummaryRefusal& e) {
      if (refusal) *refusal = e.what();
      return nullptr;
    }
  }
  EngineWorld world;
  std::string report = "m2_acoes_interprofissionais";
  o::SummaryScope scope;
  int builds = 0;
};

}  // namespace

TEST(SummaryCacheRules, SignatureAndCurrentShape) {
  // A report that has no control still gets a complete signature, with null and zeros in place of
  // the control's values.
  auto sig = o::saude_dashboard_cache_signature(std::nullopt);
  EXPECT_EQ(sig, (ordered_json{{"app_version", std::string(quorvel::config::APP_VERSION)},
                               {"last_success_at", nullptr}, {"last_id", 0}, {"rows_processed", 0}}));
  EXPECT_TRUE(o::saude_dashboard_resumo_atual("c1_mais_acesso", payload("c1_mais_acesso")));
  // Version 0 is too old, although everything else in the payload fits.
  EXPECT_FALSE(o::saude_dashboard_resumo_atual("c1_mais_acesso", payload("c1_mais_acesso", 0)));
  EXPECT_FALSE(o::saude_dashboard_resumo_atual("c2_cuidado_infantil", payload("c1_mais_acesso")));
  auto missing_month = payload("c1_mais_acesso");
  // The month is still in competencias, so a summary list without it is incomplete.
  missing_month["competencias_resumo"] = ordered_json::array();
  EXPECT_FALSE(o::saude_dashboard_resumo_atual("c1_mais_acesso", missing_month));
  auto empty = payload("c1_mais_acesso");
  // A period without data is a valid current summary, provided the lists are empty together and
  // the totals are null.
  empty["competencias"] = empty["competencias_resumo"] = empty["data"] = ordered_json::array();
  empty["totals"] = {{"numerador", nullptr}, {"denominador", nullptr}, {"percentual", nullptr}};
  EXPECT_TRUE(o::saude_dashboard_resumo_atual("c1_mais_acesso", empty));
  // The shape that passes for c1_mais_acesso is not enough for this report.
  EXPECT_FALSE(o::saude_dashboard_resumo_atual("r6_prevencao_cancer", payload("r6_prevencao_cancer")));
  // The count comes from total_registros, not from the single row in data.
  EXPECT_EQ(o::detail::pending_summary(payload("x"), sig, {"1"})["source_rows"], 12);
}

TEST_F(SummaryCache, StoreServeAndRefusals) {
  std::string refusal;
  // No control yet: built, answered, not stored.
  auto first = read();
  EXPECT_EQ(first["dashboard_cache"], (ordered_json{{"hit", false}}));
  EXPECT_TRUE(first["controle_indicador"].is_null());
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM quorvel_dashboard_summary_cache"), "0");
  // A running load without a stored summary: not available.
  control("running");
  EXPECT_TRUE(read(false, &refusal).is_null());
  EXPECT_EQ(refusal, o::not_available_message(report));
  // A forced rebuild while the load is not finished: refused.
  EXPECT_TRUE(read(true, &refusal).is_null());
  EXPECT_EQ(refusal, o::changed_message(report));
  // Success: built and stored once, then served.
  control("success");
  // The read without a control has already called the builder, so the count starts again from
  // zero.
  builds = 0;
  auto built = read();
  EXPECT_EQ(built["dashboard_cache"]["hit"], false);
  EXPECT_EQ(built["controle_indicador"]["status"], "success");
  EXPECT_EQ(built["controle_atualizacao"]["report"], "geral");
  auto hit = read();
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(hit["dashboard_cache"]["hit"], true);
  EXPECT_EQ(hit["dashboard_cache"]["pending_refresh"], false);
  EXPECT_EQ(world.own_scalar("SELECT source_rows FROM quorvel_dashboard_summary_cache"), "12");
  // A new load page moves the control: the stored summary is served while the load runs, marked as pending.
  control("running", 20);
  auto stale = read();
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(stale["dashboard_cache"]["pending_refresh"], true);
  // Once the load succeeds again, the next read rebuilds.
  control("success", 30);
  // Only the build count matters here: last_id went from 10 to 30, and the load is no longer
  // running.
  read();
  EXPECT_EQ(builds, 2);
  // Another team scope keeps a summary of its own.
  scope.allowed_equipes = {"0000000102", "0000000101"};
  read();
  EXPECT_EQ(builds, 3);
  // The same two teams in the other order find the summary stored just before, so the order of the
  // list does not matter.
  scope.allowed_equipes = {"0000000101", "0000000102"};
  read();
  EXPECT_EQ(builds, 3);
}
