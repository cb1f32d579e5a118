// The completion of a full load on one transaction: its refusals, what it
// publishes, and that a refused completion leaves nothing behind.
#include "indicators/scores/full_load_completion.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/summary_cache.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/team_profiles.hpp"
#include "indicators/engine/update_control.hpp"
#include "indicators/publication/team_snapshot.hpp"
#include "indicators/scores/summary_cache.hpp"
#include "support/engine_world.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;

namespace {

// The one period that all setup rows, calls and checks below share.
const char* Q = "Q2.2025";

// Every test starts one step before the end of load g-1: the controls are at success, the
// summaries are stored, and the new team profiles and one held summary wait in the state of
// equipes_perfil.
class Completion : public ::testing::Test {
protected:
  void SetUp() override {
    conn = db::connect();
    cur = std::make_unique<db::Cursor>(*conn);
    // The controls come before the summaries, because signature() reads them back and a summary
    // counts as current only while its stored signature matches its control.
    for (const auto& r : o::MANUAL_ORVALIS_REPORTS()) o::set_update_control(*cur, world.base, "orvalis_360", r, Q, "success", 10);
    // Every summary is current except cad_acomp's, which the load holds back.
    for (const auto& r : o::MANUAL_DASHBOARD_CACHE_REPORTS())
      if (r != "cad_acomp") db::store_with_cursor(*cur, "orvalis_360", world.base, Q, r, ordered_json::array(),
                                                   {{"report", r}}, signature(r), 1);
    // Team 0001 is to move from eap_30 to esf_40 and team 0002 is new, so a completion that kept
    // the old profiles or dropped a team would show. Only 0001 is confirmed.
    const ordered_json state = {
        {"aplicados", {{"0001", "eap_30"}}},
        {"em_carga", {{"0001", "esf_40"}, {"0002", "esfr_40"}}},
        {"confirmados_em_carga", {{"0001", true}}},
        {"equipes_em_carga", {{{"nu_ine", "0001"}, {"no_equipe", "Azul"}}, {{"nu_ine", "0002"}, {"no_equipe", "Rio"}}}},
        {"resumos_em_carga",
         {{"cad_acomp", {{"payload", {{"report", "cad_acomp"}}}, {"signature", signature("cad_acomp")}, {"scope", ordered_json::array()}}}}},
        {"integrais_em_carga", ordered_json::object()},
        {"generation_id", "g-1"}};
    o::set_update_control(*cur, world.base, "orvalis_360", "equipes_perfil", Q, "running", std::nullopt, state);
    // Without this commit the rollback in complete() would undo the setup along with the refused
    // completion.
    conn->commit();
  }
  // Follows the control as it stands at the time of the call, so a signature stored earlier goes
  // stale when the control is written again.
  ordered_json signature(const std::string& report) {
    return o::saude_dashboard_cache_signature(o::get_update_control(*cur, world.base, "orvalis_360", report, Q));
  }
  // Gives the refusal's message, or an empty string on success. A refusal is rolled back at once,
  // so the checks after it see only what was committed earlier; a success leaves the transaction
  // open, and the caller must commit it.
  std::string complete(const std::string& generation) {
    try {
      o::concluir_carga_completa(*cur, world.base, Q, generation, [](db::Cursor&) { return ordered_json{{"ok", 1}}; });
      return "";
    } catch (const std::exception& e) {
      conn->rollback();
      return e.what();
    }
  }
  // Reads through the world and not through cur, so work that conn has not committed does not show
  // here.
  std::string scalar(const std::string& sql) { return world.own_scalar(sql); }

  // Members are built in this order and destroyed in reverse: the environment is set before the
  // world exists and restored after it, and the cursor goes before its connection.
  quorvel::testing::ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
  quorvel::testing::EngineWorld world;
  std::unique_ptr<db::Connection> conn;
  std::unique_ptr<db::Cursor> cur;
};

}  // namespace

TEST_F(Completion, RefusesAnUnfinishedLoadAMissingSummaryAndAnotherGeneration) {
  EXPECT_EQ(complete("g-2"), o::CARGA_SUBSTITUIDA);
  o::set_update_control(*cur, world.base, "orvalis_360", "b1_primeira_consulta", Q, "running");
  // The refusal that follows rolls conn back, and an uncommitted "running" would go with it.
  conn->commit();
  EXPECT_EQ(complete("g-1"), o::CARGA_INCOMPLETA);
  // last_id is 10 again, as in SetUp, so the next refusal shows that a summary can go stale
  // without the id moving.
  o::set_update_control(*cur, world.base, "orvalis_360", "b1_primeira_consulta", Q, "success", 10);
  conn->commit();
  // b1's run moved on, so its stored summary is no longer current.
  EXPECT_EQ(complete("g-1"), o::RESUMOS_INCOMPLETOS);
  // Nothing of the refused completion stayed: the held summary is not in the
  // cache and the load part is still in place.
  EXPECT_FALSE(db::load("orvalis_360", world.base, Q, "cad_acomp", ordered_json::array()));
  // Team 0002 exists only in the load part, so finding its profile proves that the part survived
  // all three refusals.
  EXPECT_EQ(scalar("SELECT state->'em_carga'->>'0002' FROM public.orvalis_360_controle WHERE report = 'equipes_perfil'"),
            "esfr_40");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM public.orvalis_360_controle WHERE report = 'geral'"), "0");
}

TEST_F(Completion, PublishesTheHeldSummariesTheProfilesAndTheOverallControlTogether) {
  ordered_json answer;
  ASSERT_NO_THROW(answer = o::concluir_carga_completa(*cur, world.base, Q, "g-1",
                                                      [](db::Cursor&) { return ordered_json{{"ok", 1}}; }));
  EXPECT_EQ(answer, (ordered_json{{"ok", 1}}));
  // Not visible before the commit.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM public.orvalis_360_controle WHERE report = 'geral'"), "0");
  conn->commit();
  EXPECT_TRUE(db::load("orvalis_360", world.base, Q, "cad_acomp", ordered_json::array()));
  const ordered_json state = ordered_json::parse(
      scalar("SELECT state::TEXT FROM public.orvalis_360_controle WHERE report = 'equipes_perfil'"));
  // The load's map takes the place of the applied one: 0001 no longer has eap_30, and 0002 has
  // appeared.
  EXPECT_EQ(state["aplicados"], (ordered_json{{"0001", "esf_40"}, {"0002", "esfr_40"}}));
  EXPECT_EQ(state["confirmados_aplicados"], (ordered_json{{"0001", true}}));
  // The setup has no value under this name, yet the published state carries the key as an empty
  // object.
  EXPECT_EQ(state["enquadramentos_aplicados"], ordered_json::object());
  EXPECT_EQ(state["equipes_aplicadas"].size(), 2u);
  EXPECT_EQ(state["generation_id"], "g-1");
  for (const char* k : {"em_carga", "equipes_em_carga", "resumos_em_carga", "integrais_em_carga"})
    EXPECT_FALSE(state.contains(k)) << k;
  auto geral = o::get_update_control(*cur, world.base, "orvalis_360", "geral", Q);
  ASSERT_TRUE(geral);
  EXPECT_EQ((*geral)["status"], "success");
  EXPECT_EQ((*geral)["last_id"], 0);
  EXPECT_EQ((*geral)["state"], (ordered_json{{"cache_complete", true}}));
  EXPECT_EQ((*geral)["message"], o::CARGA_COMPLETA_PUBLICADA);
  conn->commit();
  // A second completion finds no load part and publishes nothing more.
  EXPECT_EQ(complete("g-1"), "");
}

// Only the generation that owns the load may abandon it: g-2 throws, g-1 gets true, and a repeat
// gets false because nothing is left to drop.
TEST_F(Completion, AbandonFollowsTheGeneration) {
  EXPECT_THROW(o::abandonar_perfis_carga(*cur, world.base, Q, "g-2"), std::runtime_error);
  conn->rollback();
  EXPECT_TRUE(o::abandonar_perfis_carga(*cur, world.base, Q, "g-1"));
  EXPECT_FALSE(o::abandonar_perfis_carga(*cur, world.base, Q, "g-1"));
  conn->commit();
  const ordered_json state = ordered_json::parse(
      scalar("SELECT state::TEXT FROM public.orvalis_360_controle WHERE report = 'equipes_perfil'"));
  // Abandoning publishes nothing: 0001 stays at eap_30 and 0002 does not appear.
  EXPECT_EQ(state["aplicados"], (ordered_json{{"0001", "eap_30"}}));
  EXPECT_FALSE(state.contains("em_carga"));
  EXPECT_FALSE(state.contains("resumos_em_carga"));
  // Publication without a load part does nothing.
  EXPECT_NO_THROW(o::publicar_perfis_carga(*cur, world.base, Q, "g-9"));
}
