// The funding snapshot read from the overall cache, and the freshness rules
// it applies (in-request rebuild, pending test, background preparation).
#include "funding/snapshot.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <gtest/gtest.h>

#include "funding/exclusions.hpp"
#include "funding/freshness.hpp"
#include "platform/log.hpp"
#include "settings/store.hpp"
#include "support/funding_world.hpp"
#include "support/log_capture.hpp"

namespace fin = quorvel::funding;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;
using Pedidos = std::vector<std::pair<std::string, std::string>>;

namespace {

// The defaults give a team with one result, enough where a test cares about the INE alone.
Json team(const std::string& ine, const std::string& nome = "EQUIPE") {
  return {{"nu_ine", ine}, {"no_equipe", nome}, {"indicadores", {{"c1_mais_acesso", {{"nota", 8}}}}}};
}
Json payload(int versao, Json equipes, const std::string& marca = "") {
  return {{"regra_versao", versao}, {"equipes", std::move(equipes)}, {"marca", marca}};
}
// A null quad leaves the key out altogether. co_ibge is a number here, and the snapshot is
// expected to return it as text.
Json context(const Json& quad = nullptr) {
  Json c = {{"base", "cidade"}, {"co_ibge", 2611606}};
  if (!quad.is_null()) c["quad_atual"] = quad;
  return c;
}

class FundingSnapshot : public quorvel::testing::FundingDb {
protected:
  // The base set-up runs first, since the client and its rows are written to the database it
  // prepares. The population given to the client, 12345, is the fallback for rebuilds whose
  // signature has none.
  void SetUp() override {
    FundingDb::SetUp();
    cliente("cidade", "2611606", 12345);
    // Newest first: Q1.2025 (teams), Q3.2024 (no teams, plain form), Q2.2024 (teams).
    geral("_cidade", "Q1.2025", payload(10, {team("0001"), team(" 0002 ")}, "q1"), "2025-05-03 10:00+00");
    geral("cidade", "Q3.2024", payload(10, Json::array(), "q3"), "2025-01-10 10:00+00");
    geral("_cidade", "Q2.2024", payload(10, {team("0001")}, "q2"), "2024-09-01 10:00+00");
  }
  // Returns the quadrimestres in the order of the history, so comparing the result also checks the
  // sorting.
  static std::vector<std::string> quads(const Json& snapshot) {
    std::vector<std::string> out;
    for (const auto& row : snapshot["history"]) out.push_back(row["quadrimestre"]);
    return out;
  }
};

TEST_F(FundingSnapshot, ChoosesTheAskedQuadrimestreUnderEitherBaseForm) {
  // The request is written in lower case and the context has the plain base; the snapshot
  // normalises both, to "Q3.2024" and "_cidade". The row itself is stored under the plain form and
  // is still found.
  const Json s = fin::finance_snapshot(context("q3.2024"), false);
  EXPECT_EQ(s["base"], "_cidade");
  EXPECT_EQ(s["co_ibge"], "2611606");
  EXPECT_EQ(s["period"], "Q3.2024");
  EXPECT_EQ(s["requested_period"], "Q3.2024");
  EXPECT_EQ(s["payload"]["marca"], "q3");  // chosen although it has no teams and is not the newest
  EXPECT_EQ(quads(s), (std::vector<std::string>{"Q1.2025", "Q3.2024", "Q2.2024"}));
  // Null says that the user has no team restriction, which differs from an empty list.
  EXPECT_EQ(s["allowed_ines"], nullptr);
  EXPECT_EQ(s["excluded_ines"], Json::array());
  EXPECT_EQ(s["regra_versao_geral"], 10);
  EXPECT_EQ(s["geral_refresh_error"], false);
  EXPECT_EQ(s["geral_refresh_pending"], false);
  EXPECT_TRUE(preparer->take().empty());
  EXPECT_TRUE(engine->taken().empty());

  // ordered_json keeps the order of insertion, so this fixes the order of the keys as well as
  // their names.
  const std::vector<std::string> keys = {"base", "co_ibge", "period", "requested_period", "updated_at", "payload",
                                         "history", "allowed_ines", "excluded_ines", "regra_versao_geral",
                                         "geral_refresh_error", "geral_refresh_pending"};
  std::vector<std::string> got;
  for (const auto& [k, v] : s.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
}

TEST_F(FundingSnapshot, FallsBackToTheNewestRowWithTeamsAndAsksForTheMissingQuadrimestre) {
  // Only a well-formed quadrimestre without a row leads to a request: Q3.2025 is queued, while
  // Q4.2025 is treated as if nothing had been asked. All four cases fall back to Q1.2025.
  const struct {
    Json quad;
    std::string requested;
    Pedidos asked;
  } casos[] = {
      {"Q3.2025", "Q3.2025", {{"_cidade", "Q3.2025"}}},
      {"Q4.2025", "", {}},  // no fourth quadrimestre: no request at all
      {"", "", {}},
      {nullptr, "", {}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.quad.dump());
    const Json s = fin::finance_snapshot(context(c.quad), false);
    EXPECT_EQ(s["period"], "Q1.2025");
    EXPECT_EQ(s["requested_period"], c.requested);
    EXPECT_EQ(s["payload"]["marca"], "q1");
    EXPECT_EQ(preparer->take(), c.asked);
  }
}

TEST_F(FundingSnapshot, NarrowsEveryRowToTheUsersTeams) {
  Json ctx = context();
  // The allowed list is cleaned before use: " 0002" is trimmed into a duplicate of "0002" and the
  // empty entry is dropped, which leaves one INE.
  ctx["equipes_permitidas"] = {{"restricted", true}, {"ines", {"0002", " 0002", ""}}};
  ctx["quad_atual"] = "Q2.2024";  // its only team is outside the restriction
  const Json s = fin::finance_snapshot(ctx, true);
  EXPECT_EQ(s["allowed_ines"], Json::array({"0002"}));
  EXPECT_EQ(s["period"], "Q2.2024");
  // A quadrimestre asked for by name is kept even when the user can see none of its teams; the
  // payload is then empty, and no other period is shown in its place.
  EXPECT_EQ(s["payload"], (Json{{"equipes", Json::array()}}));
  EXPECT_EQ(s["history"][0]["payload"], (Json{{"equipes", Json::array({team(" 0002 ")})}}));
  // The pending flag belongs to the mode without refresh; here the row would have been rebuilt in
  // the request.
  EXPECT_FALSE(s.contains("geral_refresh_pending"));

  // Without a quadrimestre the choice skips rows whose teams the user cannot see.
  ctx["quad_atual"] = nullptr;
  ctx["equipes_permitidas"]["ines"] = Json::array({"0001"});
  // Q1.2025 now holds a team the user cannot see and Q3.2024 has none, so the choice goes down to
  // Q2.2024, whose team 0001 is allowed.
  geral("_cidade", "Q1.2025", payload(10, {team("0009")}), "2025-05-03 10:00+00");
  EXPECT_EQ(fin::finance_snapshot(ctx, true)["period"], "Q2.2024");
}

TEST_F(FundingSnapshot, RebuildsTheChosenStaleRowInTheRequest) {
  // Two rows are stale, at versions 9 and 3, so the test can tell a rebuild of the chosen row from
  // a rebuild of the whole history. The population is text in the signature and must reach the
  // engine as the number 5000.
  geral("_cidade", "Q1.2025", payload(9, {team("0001")}, "velho"), "2025-05-03 10:00+00", {{"_populacao_ibge", "5000"}});
  geral("_cidade", "Q2.2024", payload(3, {team("0001")}, "q2"), "2024-09-01 10:00+00");
  engine->equipes = [](db::Cursor&, const std::string&, const std::string&) { return Json::array({team("0001")}); };

  const Json s = fin::finance_snapshot(context("Q1.2025"), true);
  const auto builds = engine->taken();
  ASSERT_EQ(builds.size(), 1u);  // only the chosen row, never the history
  EXPECT_EQ(builds[0].base, "_cidade");
  EXPECT_EQ(builds[0].quad, "Q1.2025");
  EXPECT_EQ(builds[0].populacao, 5000);
  EXPECT_TRUE(builds[0].force);
  // construido is absent from the stored payload, so finding it shows that the rebuilt one is
  // answered, both as the main payload and in its place in the history.
  EXPECT_EQ(s["payload"]["construido"], 1);
  EXPECT_EQ(s["regra_versao_geral"], 10);
  EXPECT_EQ(s["history"][0]["payload"]["construido"], 1);
  // The other stale row keeps version 3; rebuilding old periods here would make the request pay
  // for rows nobody asked for.
  EXPECT_EQ(s["history"][2]["payload"]["regra_versao"], 3);
  EXPECT_NE(s["updated_at"], "2025-05-03T10:00:00+00:00");
  EXPECT_EQ(s["geral_refresh_error"], false);
  EXPECT_EQ(stored("_cidade", "Q1.2025")["construido"], 1);
  EXPECT_TRUE(fin::finance_geral_desatualizado(s) == false);

  // Current now: read again without building.
  fin::finance_snapshot(context("Q1.2025"), true);
  // taken() keeps the earlier builds, so a count still at 1 means the second read built nothing.
  EXPECT_EQ(engine->taken().size(), 1u);
}

TEST_F(FundingSnapshot, ARebuildWithoutPopulationInTheSignatureTakesTheClientsPopulation) {
  // A missing key, an empty text and a zero all count as no population, and each makes the rebuild
  // use the client's 12345.
  for (const Json& assinatura : {Json::object(), Json{{"_populacao_ibge", ""}}, Json{{"_populacao_ibge", 0}}}) {
    SCOPED_TRACE(assinatura.dump());
    // Version 0 is written again in each round because the round before has rebuilt the row and
    // made it current.
    geral("_cidade", "Q1.2025", payload(0, {team("0001")}), "2025-05-03 10:00+00", assinatura);
    fin::finance_snapshot(context("Q1.2025"), true);
    EXPECT_EQ(engine->taken().back().populacao, 12345);
  }
}

TEST_F(FundingSnapshot, AFailedRebuildKeepsTheStoredRowAndSaysSo) {
  geral("_cidade", "Q1.2025", payload(9, {team("0001")}, "velho"), "2025-05-03 10:00+00");
  engine->failure = "falha do motor";
  // The capture is tied to the service's own log channel and must be in place before the call that
  // fails.
  quorvel::testing::LogCapture capture(quorvel::log::channel("app.financiamento_service"));
  Json s = fin::finance_snapshot(context("Q1.2025"), true);
  capture.stop();
  // The failure line, then the trace of the engine's failure.
  const std::string head = "error|Financiamento: não foi possível recompor o Geral local de _cidade (Q1.2025).";
  EXPECT_TRUE(quorvel::testing::failure_line(capture.entry(head), head, "get_orvalis_geral_dashboard_cached"));
  // The failure does not reach the caller as an exception: the old payload is answered and left as
  // stored, and the flag tells the page that the figures are old.
  EXPECT_EQ(s["geral_refresh_error"], true);
  EXPECT_EQ(s["payload"]["marca"], "velho");
  EXPECT_EQ(s["regra_versao_geral"], 9);
  EXPECT_EQ(stored("_cidade", "Q1.2025")["marca"], "velho");
  EXPECT_TRUE(fin::finance_geral_desatualizado(s));

  fin::install_orvalis(nullptr);  // an engine that cannot be had fails the same way
  s = fin::finance_snapshot(context("Q1.2025"), true);
  EXPECT_EQ(s["geral_refresh_error"], true);
  // With no engine there is no current version to compare with, so the row is not called outdated.
  // The pending test below takes the cautious side and answers true in the same situation.
  EXPECT_FALSE(fin::finance_geral_desatualizado(s));
  const Json pending = fin::finance_snapshot(context("Q1.2025"), false);
  EXPECT_EQ(pending["geral_refresh_pending"], true);
}

// The read without refresh never builds in the request: it answers the stale row, marks it as
// pending and queues the preparation.
TEST_F(FundingSnapshot, WithoutRefreshAnOutdatedPayloadIsPendingAndQueued) {
  geral("_cidade", "Q1.2025", payload(9, {team("0001"), team("0002")}), "2025-05-03 10:00+00");
  Json s = fin::finance_snapshot(context("Q1.2025"), false);
  EXPECT_EQ(s["geral_refresh_pending"], true);
  EXPECT_EQ(preparer->take(), (Pedidos{{"_cidade", "Q1.2025"}}));
  EXPECT_TRUE(engine->taken().empty());

  // Every team out of the calculation: nothing to wait for, nothing queued.
  fin::finance_set_calculation_excluded("cidade", "0001", true);
  fin::finance_set_calculation_excluded("_cidade", " 0002 ", true);
  // Q3.2025 has no row and would otherwise be queued, as the fallback test shows. With both teams
  // of the fallback row excluded, even that request is skipped.
  s = fin::finance_snapshot(context("Q3.2025"), false);
  EXPECT_EQ(s["excluded_ines"], Json::array({"0001", "0002"}));
  EXPECT_EQ(s["geral_refresh_pending"], false);
  EXPECT_TRUE(preparer->take().empty());
}

TEST_F(FundingSnapshot, TheNewestRowOfAQuadrimestreDecidesItsVersion) {
  // A stale row under the plain form beside the rebuilt one under the
  // underscore form: the rebuilt one is newer and the card is up to date.
  geral("cidade", "Q1.2025", payload(0, {team("0001")}, "antigo"), "2025-04-01 10:00+00");
  // Both forms have a row for Q1.2025: the plain one from April at version 0 and the underscore
  // one from May at version 10. The later one supplies the payload and the version.
  Json s = fin::finance_snapshot(context("Q1.2025"), false);
  EXPECT_EQ(s["payload"]["marca"], "q1");
  EXPECT_EQ(s["regra_versao_geral"], 10);
  EXPECT_EQ(s["geral_refresh_pending"], false);

  // Written at the same moment (a suspension marks both): the engine's form wins.
  own->exec("UPDATE public.orvalis_360_geral_cache SET updated_at = '2025-06-01 10:00+00' WHERE quadrimestre = 'Q1.2025'");
  own->exec("UPDATE public.orvalis_360_geral_cache SET payload = payload || '{\"regra_versao\": 0}' WHERE base = '_cidade'"
            " AND quadrimestre = 'Q1.2025'");
  s = fin::finance_snapshot(context("Q1.2025"), false);
  EXPECT_EQ(s["payload"]["marca"], "q1");
  EXPECT_EQ(s["regra_versao_geral"], 0);
  EXPECT_EQ(s["geral_refresh_pending"], true);
}

TEST_F(FundingSnapshot, NoRowsGiveTheAskedOrCurrentPeriodAndAPreparation) {
  // With no stored row the snapshot is still complete: the period comes from the request, and the
  // payload and the history are empty.
  own->exec("DELETE FROM public.orvalis_360_geral_cache");
  Json s = fin::finance_snapshot(context("Q2.2025"), false);
  EXPECT_EQ(s["period"], "Q2.2025");
  EXPECT_EQ(s["payload"], Json::object());
  EXPECT_EQ(s["history"], Json::array());
  EXPECT_EQ(s["updated_at"], nullptr);
  EXPECT_EQ(s["regra_versao_geral"], nullptr);
  EXPECT_EQ(s["geral_refresh_pending"], false);
  // The request appears twice, and the preparer used in the tests records each call without
  // merging repeats.
  EXPECT_EQ(preparer->take(), (Pedidos{{"_cidade", "Q2.2025"}, {"_cidade", "Q2.2025"}}));

  // With neither a row nor an asked quadrimestre, the period is the current one.
  s = fin::finance_snapshot(context(), true);
  EXPECT_EQ(s["period"], quorvel::settings::current_quad());
  // A base that cannot be normalised throws; an empty snapshot would look like a client without
  // data.
  EXPECT_THROW(fin::finance_snapshot(Json{{"base", "%%"}}), std::invalid_argument);
}

TEST_F(FundingSnapshot, AFailedCacheReadIsLoggedAndGivesAnEmptySnapshot) {
  // The sink keeps the last 16 lines in memory and is added to the channel beside the sinks
  // already there.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger = quorvel::log::channel("app.financiamento_service");
  logger->sinks().push_back(sink);
  // Renaming the table makes the read fail in the database itself. The name is put back right
  // after the call, before the checks.
  own->exec("ALTER TABLE public.orvalis_360_geral_cache RENAME TO orvalis_360_geral_cache_fora");
  const Json s = fin::finance_snapshot(context("Q1.2025"), false);
  own->exec("ALTER TABLE public.orvalis_360_geral_cache_fora RENAME TO orvalis_360_geral_cache");
  // Removes the sink added above, which is the last one as long as nothing else was added in
  // between; the channel outlives the test.
  logger->sinks().pop_back();
  EXPECT_EQ(s["history"], Json::array());
  EXPECT_EQ(s["period"], "Q1.2025");
  bool logged = false;
  for (const auto& line : sink->last_formatted()) logged = logged || line.find("Geral local de _cidade") != std::string::npos;
  EXPECT_TRUE(logged);
}

// These checks work on snapshots built by hand, without the database fixture, so the test installs
// the engine it needs and removes it for the final cases.
TEST(FundingFreshness, PendingAndOutdatedTestsRead) {
  fin::install_orvalis(std::make_shared<quorvel::testing::FakeOrvalis>());
  const Json teams = {{"equipes", Json::array({{{"nu_ine", "1"}}})}, {"regra_versao", 10}};
  // A payload without teams is neither pending nor outdated, even at version 1, because there are
  // no figures to rebuild. A null version with teams counts as old in both tests.
  const struct {
    Json snapshot;
    bool pending, outdated;
  } casos[] = {
      {{{"payload", {{"equipes", Json::array()}, {"regra_versao", 1}}}}, false, false},
      {{{"payload", teams}, {"regra_versao_geral", 10}}, false, false},
      {{{"payload", teams}, {"regra_versao_geral", 9}}, true, true},
      {{{"payload", teams}, {"regra_versao_geral", nullptr}}, true, true},
      {{{"payload", teams}}, false, true},  // the payload's own version only for the pending test
      {{{"payload", "texto"}}, false, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.snapshot.dump());
    EXPECT_EQ(fin::_finance_cache_refresh_pending(c.snapshot), c.pending);
    EXPECT_EQ(fin::finance_geral_desatualizado(c.snapshot), c.outdated);
  }
  fin::install_orvalis(nullptr);
  // These two cases gave false and true while the engine was installed. Without it both answers
  // turn around: pending becomes true and outdated becomes false.
  EXPECT_TRUE(fin::_finance_cache_refresh_pending(casos[1].snapshot));
  EXPECT_FALSE(fin::finance_geral_desatualizado(casos[2].snapshot));
  // No quadrimestre: the very row, untouched; no preparer and empty values: nothing happens.
  const Json row = {{"payload", "{}"}};
  EXPECT_EQ(fin::_finance_refresh_geral_cache("_x", row), row);
  fin::_request_finance_cache_prepare("", "Q1.2025");
  fin::_request_finance_cache_prepare("_x", "Q1.2025");
}

// A row of the current rule version whose signature is the one of the
// update controls now is answered as it is: only the signature is read.
TEST_F(FundingSnapshot, ACurrentRowIsAnsweredWithoutWritingOrBuilding) {
  // The payload and the signature are given as JSON text, and the result must hold the payload as
  // a parsed object.
  const Json row = {{"quadrimestre", "Q1.2025"},
                    {"payload", R"({"regra_versao": 10, "equipes": []})"},
                    {"assinatura", "{}"},
                    {"updated_at", "2025-01-01T00:00:00+00:00"}};
  // Recording starts just before the call, so the statements of the set-up are left out of the
  // check.
  quorvel::testing::StatementLog log;
  const Json out = fin::_finance_refresh_geral_cache("_cidade", row);
  // rfind with position 0 matches at the start of the statement alone, so a SELECT that mentions
  // one of these words further on is not taken for a write.
  for (const auto& statement : log.take())
    for (const char* write : {"INSERT", "UPDATE", "DELETE"}) EXPECT_NE(statement.rfind(write, 0), 0u) << statement;
  EXPECT_EQ(out["payload"], (Json{{"regra_versao", 10}, {"equipes", Json::array()}}));
  // An unchanged time shows that the row was answered as given, not stored again with the same
  // content.
  EXPECT_EQ(out["updated_at"], row["updated_at"]);
  EXPECT_TRUE(engine->taken().empty());
}

}  // namespace
