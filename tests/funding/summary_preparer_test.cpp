// The funding preparer against PostgreSQL: its passes under the advisory
// lock (two preparers with sessions of their own never prepare at once), the
// discovery scan, the readiness test of a target and the monthly summaries
// it reads and rebuilds.
#include "funding/summary_preparer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "db/error_text.hpp"
#include "db/wait_bound.hpp"
#include "funding/monthly_reports.hpp"
#include "settings/store.hpp"
#include "indicators/engine/schema.hpp"
#include "platform/log.hpp"
#include "support/config_at.hpp"
#include "support/funding_world.hpp"
#include "support/pg_test.hpp"
#include "support/log_capture.hpp"
#include "support/named_threads.hpp"
#include "support/soon.hpp"

namespace fin = quorvel::funding;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;
using Keys = std::vector<fin::PrepareKey>;

namespace {

using quorvel::testing::threads_named;

Json r6_row(const Json& den_b) {
  return {{"nu_ine", "0001"}, {"competencia", "2026-01"}, {"r6_num_a", 1}, {"r6_den_a", 2},
          {"r6_num_b", 1},    {"r6_den_b", den_b}};
}

class FundingPreparer : public quorvel::testing::FundingDb {
protected:
  void SetUp() override {
    FundingDb::SetUp();
    // Each test starts with the client owning no table: those a test builds
    // (the team cache, the oral-health and eMulti tables) make its reports
    // rebuildable and would change what the next test finds.
    own->exec(
        "DELETE FROM public.quorvel_dashboard_summary_cache; DELETE FROM public.orvalis_360_controle;"
        " DO $$ DECLARE t TEXT; BEGIN"
        " FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = 'public' AND tablename LIKE '%\\_cidade' LOOP"
        " EXECUTE format('DROP TABLE public.%I CASCADE', t); END LOOP; END $$;");
    cliente("cidade");
  }
  static void resumo(const std::string& base, const std::string& report, const Json& data,
                     const std::string& scope = fin::ESCOPO_MUNICIPIO) {
    db::execute(
        "INSERT INTO public.quorvel_dashboard_summary_cache (area, base, period, report, scope_key, payload)"
        " VALUES ('orvalis_360', $1, 'Q1.2026', $2, $3, $4::jsonb)",
        {base, report, scope, db::json_param({{"data", data}})});
  }
  static Json team_with(std::initializer_list<const char*> reports) {
    Json ind = Json::object();
    for (const char* r : reports) ind[r] = {{"nota", 1}};
    return {{"nu_ine", "0001"}, {"no_equipe", "EQUIPE"}, {"indicadores", ind}};
  }
};

TEST_F(FundingPreparer, MonthlyReaderTakesOnlyWholeMunicipalitySummaries) {
  resumo("_cidade", "c1_mais_acesso", Json::parse(R"([{"nu_ine":"0001"}, 7, "x", {"nu_ine":"0002"}])"));
  resumo("cidade", "c2_cuidado_infantil", Json::parse(R"([{"nu_ine":"0001"}])"));
  resumo("_cidade", "c3_gestacao_puerperio", Json::parse(R"([{"nu_ine":"0009"}])"), "equipes:0009");
  resumo("_cidade", "c4_diabetes", Json::object());  // data not a list: missing
  const Json got = fin::_monthly_reports("_cidade", "Q1.2026", std::nullopt, false);
  EXPECT_EQ(got["c1_mais_acesso"], Json::parse(R"([{"nu_ine":"0001"}, {"nu_ine":"0002"}])"));
  EXPECT_EQ(got["c2_cuidado_infantil"].size(), 1u);
  EXPECT_FALSE(got.contains("c3_gestacao_puerperio"));  // a team-restricted summary never counts
  EXPECT_FALSE(got.contains("c4_diabetes"));
  EXPECT_TRUE(preparer->take().empty());
}

TEST_F(FundingPreparer, QuickModeReadsTheTeamCacheAndAsksForWhatIsMissing) {
  // No team cache table: cad_acomp absent, one request.
  Json got = fin::_monthly_reports("_cidade", "Q1.2026", std::set<std::string>{"cad_acomp"}, false);
  EXPECT_FALSE(got.contains("cad_acomp"));
  EXPECT_EQ(preparer->take(), (std::vector<std::pair<std::string, std::string>>{{"_cidade", "Q1.2026"}}));

  own->exec(
      "CREATE TABLE public.cache_cadastro_acompanhamento_cidade (nu_ine TEXT, quadrimestre TEXT);"
      " INSERT INTO public.cache_cadastro_acompanhamento_cidade VALUES ('0001', 'Q3.2025');");
  got = fin::_monthly_reports("_cidade", "Q1.2026", std::set<std::string>{"cad_acomp"}, false);
  EXPECT_EQ(got["cad_acomp"], Json::array());  // table present, no row of the quadrimestre
  EXPECT_TRUE(preparer->take().empty());

  // An incomplete R6 is dropped and requested even when nobody asked for it.
  resumo("_cidade", fin::R6, Json::array({r6_row(3), r6_row(nullptr)}));
  got = fin::_monthly_reports("_cidade", "Q1.2026", std::nullopt, false);
  EXPECT_FALSE(got.contains(fin::R6));
  EXPECT_EQ(preparer->take().size(), 1u);
}

TEST_F(FundingPreparer, RebuildModeLeavesReportsItCannotRebuildOut) {
  resumo("_cidade", fin::R6, Json::array());  // an empty R6 is complete
  const Json got =
      fin::_monthly_reports("_cidade", "Q1.2026", std::set<std::string>{"b1_primeira_consulta", fin::R6});
  EXPECT_FALSE(got.contains("b1_primeira_consulta"));
  EXPECT_EQ(got[fin::R6], Json::array());
  EXPECT_TRUE(preparer->take().empty());
}

TEST_F(FundingPreparer, OralHealthAndEmultiSummariesAreRebuiltLikeTheOthers) {
  {
    db::SchemaMigrationScope migration;
    db::cursor(true, [](db::Cursor& cur) {
      quorvel::indicators::ensure_orvalis_bucal_tables(cur, "_cidade");
      quorvel::indicators::ensure_orvalis_emulti_tables(cur, "_cidade");
    });
  }
  const Json got = fin::_monthly_reports("_cidade", "Q1.2026",
                                         std::set<std::string>{"b1_primeira_consulta", "m1_media_atendimentos"});
  // Loaded tables without rows of the period: rebuilt through the engine as empty summaries
  // (before, these two families were never rebuilt and stayed missing).
  EXPECT_EQ(got["b1_primeira_consulta"], Json::array()) << got.dump();
  EXPECT_EQ(got["m1_media_atendimentos"], Json::array()) << got.dump();
}

TEST_F(FundingPreparer, ReadinessOfATarget) {
  // No overall row and no successful load: nothing to prepare.
  EXPECT_TRUE(fin::_prepare_target("_cidade", "Q1.2026"));
  EXPECT_TRUE(engine->taken().empty());

  // A current row whose teams show a summary that cannot be had: incomplete.
  geral("_cidade", "Q1.2026", {{"regra_versao", 10}, {"equipes", {team_with({"b1_primeira_consulta"})}}},
        "2026-03-01 10:00+00");
  EXPECT_FALSE(fin::_prepare_target("_cidade", "Q1.2026"));
  resumo("_cidade", "b1_primeira_consulta", Json::array());
  EXPECT_TRUE(fin::_prepare_target("_cidade", "Q1.2026"));

  // A cached R6 that lacks a subgroup count makes the target incomplete.
  resumo("_cidade", fin::R6, Json::array({r6_row(nullptr)}));
  EXPECT_FALSE(fin::_prepare_target("_cidade", "Q1.2026"));
}

TEST_F(FundingPreparer, BuildsAMissingOverallRowWhenTheQuadrimestreHasASuccessfulLoad) {
  own->exec(
      "INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status)"
      " VALUES ('_cidade', 'orvalis_360', 'c1_mais_acesso', 'Q2.2026', 'success')");
  EXPECT_TRUE(fin::_prepare_target("_cidade", "Q2.2026"));
  const auto builds = engine->taken();
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].base, "_cidade");
  EXPECT_EQ(builds[0].quad, "Q2.2026");
  EXPECT_EQ(stored("_cidade", "Q2.2026")["regra_versao"], 10);
}

TEST_F(FundingPreparer, APassTakesTheLockAndRetriesWhatIsNotReady) {
  double now = 500.0;
  std::vector<std::string> seen;
  auto p = std::make_shared<fin::SummaryPreparer>([&] { return now; }, [&](const std::string& b, const std::string&) {
    seen.push_back(b);
    if (b == "_erro") throw std::runtime_error("falhou");
    return b != "_incompleto";
  });
  for (const char* b : {"pronto", "incompleto", "erro"}) p->request_prepare(b, "Q1.2026");

  EXPECT_EQ(p->prepare_once(false, 0).prepared, 1);  // a limit under 1 takes one
  const fin::PassResult r = p->prepare_once(false, 4);
  EXPECT_TRUE(r.locked);
  EXPECT_EQ(r.prepared, 0);
  EXPECT_EQ(r.failed, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"_pronto", "_incompleto", "_erro"}));
  for (const auto& [key, ready] : p->pending()) EXPECT_DOUBLE_EQ(ready, now + fin::RETRY_SECONDS);

  // Another session holds the lock: nothing is taken.
  now += fin::RETRY_SECONDS;
  auto holder = db::connect();
  holder->set_autocommit(true);
  holder->exec("SELECT pg_advisory_lock($1, $2)", {fin::LOCK_NAMESPACE, fin::LOCK_ID});
  EXPECT_FALSE(p->prepare_once().locked);
  EXPECT_EQ(p->pending().size(), 2u);
  // Released before the close: a closed session's locks go only when its
  // server process has ended, which a busy server may not have done yet.
  holder->exec("SELECT pg_advisory_unlock($1, $2)", {fin::LOCK_NAMESPACE, fin::LOCK_ID});
  holder->close();
  EXPECT_EQ(p->prepare_once().failed, 2);
  // The lock is released after every pass.
  auto after = db::connect();
  after->set_autocommit(true);
  EXPECT_EQ(after->exec("SELECT pg_try_advisory_lock($1, $2) AS ok", {fin::LOCK_NAMESPACE, fin::LOCK_ID})
                .rows[0]["ok"],
            true);
  after->close();
}

TEST_F(FundingPreparer, AStopDuringAPassFinishesTheTargetInHandAndDropsTheRest) {
  std::shared_ptr<fin::SummaryPreparer> p;
  int prepared = 0;
  p = std::make_shared<fin::SummaryPreparer>(fin::SummaryPreparer::Clock{}, [&](const auto&, const auto&) {
    p->stop();
    ++prepared;
    return true;
  });
  for (const char* b : {"a", "b", "c"}) p->request_prepare(b, "Q1.2026");
  const fin::PassResult r = p->prepare_once();
  EXPECT_TRUE(r.locked);
  EXPECT_EQ(r.prepared, 1);
  EXPECT_EQ(prepared, 1);
  EXPECT_TRUE(p->pending().empty());  // the other taken targets are neither prepared nor queued again
}

// Each step of a pass waits on the database within its own bound, renewed
// for each summary: the program's stop, which joins the pass, never waits
// long on a database that does not answer.
TEST_F(FundingPreparer, EachSummaryOfAPassWaitsWithinItsStepsBound) {
  std::vector<std::optional<db::WaitClock::duration>> lefts;
  auto p = std::make_shared<fin::SummaryPreparer>(fin::SummaryPreparer::Clock{}, [&](const auto&, const auto&) {
    lefts.push_back(db::wait_left());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return true;
  });
  for (const char* b : {"a", "b", "c"}) p->request_prepare(b, "Q1.2026");
  EXPECT_EQ(p->prepare_once(false, 4).prepared, 3);
  ASSERT_EQ(lefts.size(), 3u);
  for (const auto& left : lefts) {
    ASSERT_TRUE(left.has_value());
    EXPECT_LE(*left, std::chrono::seconds(fin::STEP_WAIT_SECONDS));
    // Renewed for each summary: the second each one before took is not
    // taken from it (what is taken is the lock's check, however busy the
    // machine).
    EXPECT_GT(*left, std::chrono::seconds(fin::STEP_WAIT_SECONDS) - std::chrono::milliseconds(800));
  }
  EXPECT_FALSE(db::wait_deadline().has_value());  // nothing left on the caller's thread
}

TEST_F(FundingPreparer, TwoPreparersNeverPrepareAtOnce) {
  std::atomic<int> inside{0}, overlap{0}, done{0};
  const auto slow = [&](const std::string&, const std::string&) {
    if (inside.fetch_add(1) > 0) overlap.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    inside.fetch_sub(1);
    done.fetch_add(1);
    return true;
  };
  auto a = std::make_shared<fin::SummaryPreparer>(fin::SummaryPreparer::Clock{}, slow);
  auto b = std::make_shared<fin::SummaryPreparer>(fin::SummaryPreparer::Clock{}, slow);
  for (int i = 0; i < 4; ++i) {
    a->request_prepare("a" + std::to_string(i), "Q1.2026");
    b->request_prepare("b" + std::to_string(i), "Q1.2026");
  }
  std::atomic<int> skipped{0};
  const auto drive = [&](std::shared_ptr<fin::SummaryPreparer> p) {
    while (!p->pending().empty())
      if (!p->prepare_once(false, 1).locked) {
        skipped.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
  };
  std::thread ta(drive, a), tb(drive, b);
  ta.join();
  tb.join();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(done.load(), 8);
  EXPECT_GT(skipped.load(), 0);  // each waited for the other's pass
}

// The lock's session ended by the server during a pass: the pass prepares
// nothing more under it (another preparer may hold it now) and queues the
// rest again.
TEST_F(FundingPreparer, APassWhoseLockSessionEndsPreparesNothingMore) {
  std::vector<std::string> seen;
  auto p = std::make_shared<fin::SummaryPreparer>(fin::SummaryPreparer::Clock{}, [&](const std::string& b, const std::string&) {
    seen.push_back(b);
    db::fetch_all_alone("SELECT pg_terminate_backend(pid, 10000) FROM pg_locks WHERE locktype = 'advisory' AND granted "
                        "AND classid = $1::integer::oid AND objid = $2::integer::oid AND objsubid = 2"
                        // other tests' databases on this server hold locks of this key too
                        " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
                        {fin::LOCK_NAMESPACE, fin::LOCK_ID});
    return true;
  });
  for (const char* b : {"a", "b", "c"}) p->request_prepare(b, "Q1.2026");
  const fin::PassResult r = p->prepare_once(false, 4);
  EXPECT_TRUE(r.locked);
  EXPECT_EQ(r.prepared, 1);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(p->pending().size(), 2u);  // the rest waits for the next pass
}

TEST_F(FundingPreparer, DiscoveryQueuesEachClientsNewestQuadrimestreFirst) {
  quorvel::settings::set_config_value(quorvel::settings::CURRENT_QUAD_KEY, "Q1.2026");
  quorvel::settings::detail::_clear_config_cache();
  cliente("vila");
  db::execute("UPDATE public.cd_clientes SET ativo = TRUE WHERE base IN ('cidade', 'vila')");
  geral("_cidade", "Q1.2026", Json::object(), "2026-01-01 10:00+00");
  geral("_cidade", "Q3.2025", Json::object(), "2026-02-01 10:00+00");
  geral("vila", "Q2.2025", Json::object(), "2025-06-01 10:00+00");
  geral("admin", "Q1.2026", Json::object(), "2026-03-01 10:00+00");
  auto p = std::make_shared<fin::SummaryPreparer>(fin::SummaryPreparer::Clock{},
                                                  [](const auto&, const auto&) { return false; });
  auto conn = db::connect();
  db::Cursor cur(*conn);
  p->_discover(cur);
  conn->close();
  Keys got;
  for (const auto& [k, _] : p->pending()) got.push_back(k);
  EXPECT_EQ(got, (Keys{{"_cidade", "Q3.2025"}, {"_vila", "Q2.2025"}, {"_cidade", "Q1.2026"}}));
}

// A pass that fails outside its targets (here the scan, on an installation
// without the overall cache) is logged with the database's reason in the
// failure's trace, and the worker goes on.
TEST_F(FundingPreparer, APassThatCannotRunSaysTheDatabasesReason) {
  own->exec("ALTER TABLE public.orvalis_360_geral_cache RENAME TO geral_cache_fora");
  quorvel::testing::LogCapture capture(quorvel::log::channel("app.financeiro_cache_preparo"));
  auto p = std::make_shared<fin::SummaryPreparer>(fin::SummaryPreparer::Clock{},
                                                  [](const auto&, const auto&) { return true; });
  p->start();
  const std::string head = "warning|Preparo dos resumos financeiros indisponível (quorvel::db::DbError).";
  std::string entry;
  EXPECT_TRUE(quorvel::testing::comes_true(
      [&] { return !(entry = capture.entry_starting(head)).empty(); }, std::chrono::minutes(1),
      std::chrono::milliseconds(10)));
  p->stop();
  EXPECT_TRUE(p->wait_stopped(60.0));
  own->exec("ALTER TABLE public.geral_cache_fora RENAME TO orvalis_360_geral_cache");
  EXPECT_TRUE(quorvel::testing::failure_line(entry, head, "db::Connection::"));
  EXPECT_NE(entry.find("orvalis_360_geral_cache\" does not exist"), std::string::npos) << entry;
}

// A pass while the own database is away writes no line of its own: the
// process's outage notice tells the outage once, with the trace of the
// failed connection, and the worker goes on.
TEST_F(FundingPreparer, APassWhileTheOwnDatabaseIsAwayIsToldByTheOutageNotice) {
  quorvel::testing::TempDir down_dir;
  {
    std::ifstream in(quorvel::testing::OwnDatabase::config_path());
    auto cfg = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    cfg["dbport"] = "1";  // nothing listens there
    std::ofstream(down_dir.path() / "variaveis.json") << cfg.dump();
  }
  auto& notice = db::own_database_outage();
  notice.answered(notice.asking());  // no outage left by another test
  quorvel::testing::LogCapture capture(quorvel::log::channel("app.financeiro_cache_preparo"));
  quorvel::testing::LogCapture told(spdlog::default_logger());
  const std::string head = "error|Banco de dados do Quorvel APS fora do ar ou reiniciando";
  std::string entry;
  {
    quorvel::testing::ConfigAt down(down_dir.path() / "variaveis.json");
    auto p = std::make_shared<fin::SummaryPreparer>(fin::SummaryPreparer::Clock{},
                                                    [](const auto&, const auto&) { return true; });
    p->start();
    EXPECT_TRUE(quorvel::testing::comes_true(
        [&] { return !(entry = told.entry_starting(head)).empty(); }, std::chrono::minutes(1),
        std::chrono::milliseconds(10)));
    p->stop();
    EXPECT_TRUE(p->wait_stopped(60.0));
  }
  notice.answered(notice.asking());
  EXPECT_TRUE(quorvel::testing::failure_line(entry, entry.substr(0, entry.find('\n')), "Connection::open")) << entry;
  EXPECT_EQ(capture.entry_starting("warning|Preparo dos resumos financeiros"), "");
}

TEST_F(FundingPreparer, TheWorkerScansAtOnceAndStops) {
  auto p = std::make_shared<fin::SummaryPreparer>(fin::SummaryPreparer::Clock{},
                                                  [](const auto&, const auto&) { return true; });
  p->request_prepare("cidade", "Q1.2026");
  p->start();
  p->start();  // a live worker is kept
  EXPECT_TRUE(quorvel::testing::comes_true([&] { return p->pending().empty(); }, std::chrono::minutes(1),
                                           std::chrono::milliseconds(10)));
  p->stop();
  EXPECT_TRUE(p->wait_stopped(60.0));
  EXPECT_FALSE(p->running());
}

// A stop that joins waits for the target in hand, however long it takes,
// and leaves no thread of the worker; a worker started again after it runs.
TEST_F(FundingPreparer, AStopThatJoinsWaitsForTheTargetInHandAndLeavesNoThread) {
  const std::string name = std::string(fin::PREPARER_THREAD_NAME).substr(0, 15);
  std::atomic<bool> entered{false}, finished{false};
  auto p = std::make_shared<fin::SummaryPreparer>(fin::SummaryPreparer::Clock{}, [&](const auto&, const std::string& period) {
    entered = true;
    // Longer than the few seconds a stop once waited before leaving the worker behind.
    if (period == "Q1.2026") std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    finished = true;
    return true;
  });
  const int others = threads_named(name);  // the process's own preparer, started by another test
  p->request_prepare("cidade", "Q1.2026");
  p->start();
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return entered.load(); }));
  p->stop_and_join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(p->running());
  EXPECT_EQ(threads_named(name), others);
  entered = false;
  p->request_prepare("cidade", "Q2.2026");
  p->start();
  EXPECT_TRUE(quorvel::testing::comes_true([&] { return entered.load(); }));
  p->stop_and_join();
  EXPECT_EQ(threads_named(name), others);
}

}  // namespace
