// A scheduler run through the real load service (the engine in scheduler
// mode behind the load-service token) for the M1 and M2 reports of a
// synthetic municipality: pages, records and summaries, and an integral
// follow-up paged with its state sent back.
#include <gtest/gtest.h>

#include <thread>

#include "db/db.hpp"
#include "db/error_text.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/manual/page_driver.hpp"
#include "indicators/manual/worker.hpp"
#include "indicators/production_panel/generation.hpp"
#include "indicators/publication/cad_acomp.hpp"
#include "loads/scheduler/catalogue.hpp"
#include "loads/scheduler/orvalis_scheduler.hpp"
#include "loads/scheduler/page_protocol.hpp"
#include "loads/service/load_service.hpp"
#include "loads/service/manual_queue.hpp"
#include "loads/tracking/runs.hpp"
#include "loads/tracking/schema.hpp"
#include "platform/http_server.hpp"
#include "support/child_process.hpp"
#include "support/engine_world.hpp"
#include "support/own_cluster.hpp"
#include "support/load_service_client.hpp"
#include "support/load_side.hpp"
#include "support/log_capture.hpp"
#include "support/synthetic_municipality.hpp"
#include "support/tracked_manual_loads.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
namespace http = quorvel::http;
using nlohmann::ordered_json;

namespace {

// The synthetic municipality as a client of the load service, which runs the
// engine in scheduler mode on loopback; `run` drives one scheduler run.
struct RealEngine {
  t::EngineWorld world;
  t::TempFolder tmp;
  t::ScopedEnv secret{"QUORVEL_V2_SECRET_KEY", "segredo-de-teste"};
  t::ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
  t::ScopedEnv lock{"QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE", nullptr};
  t::ScopedEnv manual_api{"ORVALIS_CARGA_API_URL", nullptr};
  t::ScopedEnv manual_sleep{"ORVALIS_CARGA_MANUAL_SLEEP", nullptr};
  std::unique_ptr<http::Server> server;
  std::string url;

  RealEngine() {
    t::prepare_load_service_client(world);  // the figures below are of its history
    ::setenv("QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE", tmp.file("carga_execution.lock").c_str(), 1);
    start_service();
  }
  // The service stopped as its stop stops it, the process left with its loads free to run again.
  ~RealEngine() {
    server->stop();
    l::take_manual_loads_again();
  }

  // The load service started on a port of its own (a new one each time).
  void start_service(int port = 0) {
    http::ServeOptions so;
    so.host = "127.0.0.1";
    so.port = port;
    so.access_log = false;
    server = std::make_unique<http::Server>(l::build_carga_app("127.0.0.1"), so);
    server->start();
    url = "http://127.0.0.1:" + std::to_string(server->port()) + "/orvalis360/carga-agendada";
  }
  // The load service again, on a port its manual generation is told of
  // before it starts (its pages go there, with no pause between them), as an
  // installation's service runs a person's load asked on its route; each
  // run records itself as the programs record it, and `after_page` runs once,
  // in the load's own thread, right after the record of its page `page`
  // (before the next page is sent).
  void serve_person_loads(int page = 0, std::function<void()> after_page = {}) {
    server->stop();
    const int port = t::free_port();
    ::setenv("ORVALIS_CARGA_API_URL", ("http://127.0.0.1:" + std::to_string(port) + "/orvalis360/carga-agendada").c_str(), 1);
    ::setenv("ORVALIS_CARGA_MANUAL_SLEEP", "0", 1);
    start_service(port);
    tracked.emplace();
    if (!after_page) return;
    auto hooks = quorvel::indicators::manual_load_hooks();
    const auto record = hooks.client_report;
    const std::string marker = " em execucao: pagina " + std::to_string(page) + ",";
    auto done = std::make_shared<bool>(false);
    hooks.client_report = [=](const quorvel::indicators::RunId& id, const std::string& task, const std::string& base,
                              const std::string& nome, const std::string& report, const std::string& status,
                              const std::string& msg) {
      record(id, task, base, nome, report, status, msg);
      if (!*done && status == "running" && msg.find(marker) != std::string::npos) {
        *done = true;
        after_page();
      }
    };
    quorvel::indicators::install_manual_load_hooks(hooks);
  }
  std::optional<t::TrackedManualLoads> tracked;
  // A person's Tarnel 360 load asked on the route as the load board asks it;
  // its run's id. Throws the route's refusal.
  long long ask_person_load(const std::string& quad, long long limit) {
    const ordered_json answer = l::post_json(
        url, {{"action", "gerar_indicador"}, {"base", world.base}, {"quad", quad}, {"report", "fiscal"}, {"limit", limit}},
        60);
    return answer.value("id_execucao", 0LL);
  }
  // The run's status, once it is no longer "running" (within two minutes).
  std::string run_end(long long id) {
    std::string status;
    t::eventually(
        [&] {
          status = world.own_scalar("SELECT status FROM carga_quorvel_execucoes WHERE id_execucao = " + std::to_string(id));
          return status != "running";
        },
        std::chrono::seconds(120));
    return status;
  }
  // status | message of the run, of its client row and of the client row's
  // "fiscal" detail.
  std::vector<std::string> run_texts(long long id) {
    const std::string run = std::to_string(id);
    return {world.own_scalar("SELECT status || ' | ' || message FROM carga_quorvel_execucoes WHERE id_execucao = " + run),
            world.own_scalar("SELECT status || ' | ' || message FROM carga_quorvel_clientes WHERE id_execucao = " + run),
            world.own_scalar("SELECT (detalhes -> 'fiscal' ->> 'status') || ' | ' || (detalhes -> 'fiscal' ->> 'message') "
                             "FROM carga_quorvel_clientes WHERE id_execucao = " + run)};
  }
  // A Tarnel 360 first page of `quad` posted as the round's runner posts it.
  ordered_json round_first_page(const std::string& quad, const std::string& key) {
    return l::post_json(url,
                        {{"quad", quad}, {"populacaoIBGE", 12000}, {"origem", "dashboard"}, {"page_cache", false},
                         {"base", world.base}, {"report", "Resumo"}, {"limit", 1}, {"last_id", 0}, {"uniqStarted", 1},
                         {"full_load_pipeline", false}, {"profile_generation_id", ""},
                         {"statement_timeout_ms", 60000}, {"carga_id", key}},
                        60);
  }
  // status | message of the "Resumo" control of `quad`.
  std::string resumo(const std::string& quad) {
    return world.own_scalar("SELECT status || ' | ' || message FROM orvalis_360_controle WHERE painel = 'tarnel_360' "
                            "AND report = 'Resumo' AND quadrimestre = '" + quad + "'");
  }
  // When the load that holds the "Resumo" control of `quad` took it, as a load it took over is told.
  std::string resumo_started(const std::string& quad) { return world.load_taken_at("tarnel_360", "Resumo", quad); }

  // The exit status; `out` gets what the run printed.
  int run(const std::string& quad, const std::string& reports, std::string& out) {
    return run_in(quad, reports, {"--execution-window", ""}, l::system_clock(), out);
  }
  // The same with more options, on `clock`.
  int run_in(const std::string& quad, const std::string& reports, const std::vector<std::string>& more,
             const l::Clock& clock, std::string& out) {
    std::vector<std::string> args = {"--api-url", url, "--quad", quad, "--reports", reports, "--state-file",
                                     tmp.file("s.json"), "--lock-file", tmp.file("s.lock"), "--daily-start-time", "",
                                     "--sleep", "0", "--client-sleep", "0"};
    args.insert(args.end(), more.begin(), more.end());
    ::testing::internal::CaptureStdout();
    const int status = l::scheduler_main(args, clock);
    out = ::testing::internal::GetCapturedStdout();
    return status;
  }
  // The report's load as a person's load drives it: from its first page, no window.
  ordered_json load_again(const std::string& quad, const std::string& report, long long limit) {
    l::PagedLoad load;
    load.api_url = url;
    load.base = world.base;
    load.population = 12000;
    load.quad = quad;
    load.report = report;
    load.limit = limit;
    load.timeout = 300;
    ::testing::internal::CaptureStdout();
    try {
      ordered_json stats = l::run_incremental(load, l::system_clock());
      ::testing::internal::GetCapturedStdout();
      return stats;
    } catch (const std::exception& e) {
      ::testing::internal::GetCapturedStdout();
      return ordered_json{{"error", e.what()}};
    }
  }
  // A person's load as the board's "Disparar" runs it (the manual generation,
  // page by page through the load service); `cut` runs once, right after the
  // first of its pages was answered. True when it loaded.
  bool person_load(const std::string& report, long long limit, std::function<void()> cut = {}) {
    quorvel::indicators::ManualLoadHooks hooks;
    auto done = std::make_shared<bool>(false);
    records.clear();
    hooks.client_report = [=, this](const quorvel::indicators::RunId&, const std::string&, const std::string&,
                                    const std::string&, const std::string& r, const std::string& status,
                                    const std::string& msg) {
      records.push_back(r + " " + status + " " + msg);
      if (cut && !*done && status == "running" && msg.find(" em execucao: pagina 1,") != std::string::npos) {
        *done = true;
        records.clear();  // from here on: what the load wrote after its cut
        cut();
      }
    };
    hooks.client_finish = [this](const quorvel::indicators::RunId&, const std::string&, const std::string&,
                                 const std::string&, const std::string& status, const std::string& msg) {
      records.push_back("fim " + status + " " + msg);
    };
    quorvel::indicators::install_manual_load_hooks(hooks);
    quorvel::indicators::ManualRun run;
    run.run_id = 7;  // tracked by the hooks above
    run.base = world.base;
    run.client_name = "Municipio de teste";
    run.population = 12000;
    run.quad = "Q2.2025";
    run.reports = {report};
    run.limit_by_report[report] = limit;
    run.timeout = 300;
    run.sleep_seconds = 0;
    run.panel.source_keys.assign(quorvel::indicators::TARNEL_360_SOURCE_KEYS.begin(),
                                 quorvel::indicators::TARNEL_360_SOURCE_KEYS.end());
    run.panel.generation_id = quorvel::indicators::fiscal_generation_id_from_state;
    run.api_url = url;
    const bool loaded = quorvel::indicators::run_manual_indicator_generation(run);
    quorvel::indicators::install_manual_load_hooks({});
    return loaded;
  }
  // What the last person's load recorded (after its cut, when it had one).
  std::vector<std::string> records;
  // One page of a cad_acomp load of key `key` (limit 50) posted as a driver
  // posts it; the answer, or {"error": <what the post threw>}.
  ordered_json cad_acomp_page(const std::string& key, long long page, long long last_id) {
    const ordered_json request = {{"quad", "Q2.2025"}, {"populacaoIBGE", 12000}, {"origem", "dashboard"},
                                  {"page_cache", false}, {"base", world.base},     {"report", "cad_acomp"},
                                  {"limit", 50},         {"last_id", last_id},      {"uniqStarted", page},
                                  {"statement_timeout_ms", 60000}, {"carga_id", key}};
    try {
      return l::post_json(url, request, 60);
    } catch (const std::exception& e) {
      return ordered_json{{"error", e.what()}};
    }
  }
  // The citizens of the published cad_acomp table.
  long long published_citizens() {
    return std::stoll(world.own_scalar("SELECT COUNT(DISTINCT co_seq_cidadao) FROM public." +
                                       quorvel::indicators::cad_acomp_table_name(world.base)));
  }
  // The first page of a load of `report` (limit 50) posted as a driver posts
  // it: the load has begun and is live, its control "running".
  void begin_load(const std::string& report) {
    const ordered_json request = {{"quad", "Q2.2025"}, {"populacaoIBGE", 12000}, {"origem", "dashboard"},
                                  {"page_cache", false}, {"base", world.base},     {"report", report},
                                  {"limit", 50},         {"last_id", 0},            {"uniqStarted", 1},
                                  {"statement_timeout_ms", 60000}};
    l::post_json(url, request, 60);
  }
  // status and message of the report's control.
  std::pair<std::string, std::string> control(const std::string& painel, const std::string& report) {
    auto row = quorvel::db::fetch_one(
        "SELECT status, message FROM public.orvalis_360_controle WHERE painel = $1 AND report = $2", {painel, report});
    if (!row) return {"", ""};
    return {(*row)["status"].get<std::string>(), (*row)["message"].is_string() ? (*row)["message"].get<std::string>() : ""};
  }
  // A clock at 02:00 of a night in Sao Paulo that calls `cut` once, the
  // first time it is read while the report's control says "running" (so
  // between two of its pages), and from then on reads `after`.
  l::Clock cutting_clock(const std::string& painel, const std::string& report, std::function<void()> cut,
                         std::chrono::minutes after) {
    const l::Instant night = l::from_local(2026, 3, 10, 2, 0, 0, "America/Sao_Paulo");
    auto done = std::make_shared<bool>(false);
    return l::Clock{[=, this] {
                      if (!*done && control(painel, report).first == "running") {
                        *done = true;
                        cut();
                      }
                      return *done ? night + after : night;
                    },
                    "America/Sao_Paulo"};
  }

  // The client's row of the task's run.
  ordered_json client_row(const std::string& task) {
    auto rows = quorvel::db::fetch_all(
        "SELECT c.status, c.message, c.detalhes FROM public.carga_quorvel_clientes c JOIN "
        "public.carga_quorvel_execucoes e USING (id_execucao) WHERE e.tarefa = $1",
        {task});
    return rows.size() == 1 ? ordered_json(rows[0]) : ordered_json();
  }
};

// The loads of the two panels a person runs: the report, its page size, and
// its control's panel and report.
struct PanelLoad {
  const char* report;
  long long limit;
  const char* painel;
  const char* control;
};
const PanelLoad kPanelLoads[] = {{"fiscal", 20, "tarnel_360", "Resumo"}, {"cad_acomp", 50, "orvalis_360", "cad_acomp"}};

// What a cut-off load leaves on its control: "error" in the words that say it
// did not end and may be run again.
void expect_cut_off(const std::pair<std::string, std::string>& control, const std::string& cause) {
  EXPECT_EQ(control.first, "error");
  EXPECT_EQ(control.second, std::string(l::CUT_OFF_CONTROL_PREFIX) + cause + " " + l::CUT_OFF_CONTROL_SUFFIX);
}

}  // namespace

TEST(OrvalisSchedulerRealEngine, LoadsAndSummarisesM1AndM2ThroughTheLoadRoute) {
  RealEngine engine;
  std::string out;
  EXPECT_EQ(engine.run("Q3.2026", "m1_media_atendimentos,m2_acoes_interprofissionais", out), 0) << out;
  const ordered_json row = engine.client_row("orvalis360");
  ASSERT_TRUE(row.is_object()) << out;
  EXPECT_EQ(row["status"], "success") << row.dump();
  for (const char* report : {"m1_media_atendimentos", "m2_acoes_interprofissionais"}) {
    SCOPED_TRACE(report);
    const auto& d = row["detalhes"][report];
    EXPECT_EQ(d["status"], "success") << d.dump();
    EXPECT_EQ(d["phase"], "summary");
    EXPECT_NE(d["message"].get<std::string>().find(" processado em "), std::string::npos);
  }
  auto run = quorvel::db::fetch_one("SELECT status, message FROM public.carga_quorvel_execucoes WHERE tarefa = 'orvalis360'");
  EXPECT_EQ((*run)["status"], "success");
  EXPECT_EQ((*run)["message"], "Atualizacao finalizada.");
}

// Q2.2025 closed long ago: no month can be loaded, yet the run of every
// report ends with its summary built (from what is stored, here nothing) and
// the overall dashboard published.
TEST(OrvalisSchedulerRealEngine, EveryReportOfAFullyClosedQuadrimestreGetsItsSummary) {
  RealEngine engine;
  std::string out;
  EXPECT_EQ(engine.run("Q2.2025", "all", out), 0) << out;
  const ordered_json row = engine.client_row("orvalis360");
  ASSERT_TRUE(row.is_object()) << out;
  EXPECT_EQ(row["status"], "success") << row.dump(2);
  ASSERT_TRUE(row["detalhes"].is_object()) << row.dump();
  EXPECT_GT(row["detalhes"].size(), 20u);
  for (const auto& [report, d] : row["detalhes"].items()) {
    SCOPED_TRACE(report);
    EXPECT_EQ(d["status"], "success") << d.dump();
  }
  const ordered_json fiscal = engine.client_row("tarnel_360");
  ASSERT_TRUE(fiscal.is_object()) << out;
  EXPECT_EQ(fiscal["status"], "success") << fiscal.dump(2);
}

// The same quadrimestre loaded one report at a time (no full load around it),
// for every report that has a summary: a report that never finished a load
// there still gets its summary, built from what is stored.
TEST(OrvalisSchedulerRealEngine, EachReportOfAFullyClosedQuadrimestreAloneGetsItsSummary) {
  RealEngine engine;
  for (const std::string& report : l::dashboard_cache_reports()) {
    SCOPED_TRACE(report);
    std::string out;
    EXPECT_EQ(engine.run("Q2.2025", report, out), 0) << out;
    auto rows = quorvel::db::fetch_all(
        "SELECT c.status, c.detalhes FROM public.carga_quorvel_clientes c JOIN public.carga_quorvel_execucoes e "
        "USING (id_execucao) WHERE e.tarefa = 'orvalis360' ORDER BY e.id_execucao DESC LIMIT 1");
    ASSERT_EQ(rows.size(), 1u) << out;
    EXPECT_EQ(rows[0]["status"], "success") << rows[0].dump(2);
  }
}

// An integral follow-up load paged by the scheduler's page protocol through
// the real load route: every page carries the state the previous one
// answered, so the pages fill one generation, which ends published.
TEST(OrvalisSchedulerRealEngine, AnIntegralLoadOfManyPagesFillsOneGeneration) {
  RealEngine engine;
  l::PagedLoad load;
  load.api_url = engine.url;
  load.base = engine.world.base;
  load.population = 12000;
  load.quad = "Q3.2026";
  load.report = "c2_acompanhamento_integral";
  load.limit = 2;
  load.timeout = 120;
  ::testing::internal::CaptureStdout();
  const ordered_json stats = l::run_incremental(load, l::system_clock());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_GT(stats["pages"].get<long long>(), 1) << out;
  EXPECT_EQ(engine.world.own_scalar("SELECT COUNT(*) || ' ' || string_agg(status || ':' || published, ',') FROM "
                                    "orvalis_360_integral_geracoes_mun WHERE report = 'c2_acompanhamento_integral'"),
            "1 success:true")
      << out;
  EXPECT_EQ(stats["state"]["generation_id"],
            engine.world.own_scalar("SELECT generation_id FROM orvalis_360_integral_geracoes_mun"));
}

// The execution window closing between two pages of an automatic load ends
// its run and its report's control: the page tells no load in progress, and
// a person's load of the report right after runs at once, from its first page.
TEST(OrvalisSchedulerRealEngine, AWindowClosingBetweenTwoPagesEndsTheControlAndTheNextLoadRuns) {
  RealEngine engine;
  const l::Clock clock = engine.cutting_clock("orvalis_360", "cad_acomp", [] {}, std::chrono::minutes(270));
  std::string out;
  EXPECT_EQ(engine.run_in("Q2.2025", "cad_acomp", {"--execution-window", "00:00-06:00", "--limit-cad", "50"}, clock, out),
            1)
      << out;
  auto run = quorvel::db::fetch_one("SELECT status FROM public.carga_quorvel_execucoes WHERE tarefa = 'orvalis360'");
  ASSERT_TRUE(run) << out;
  EXPECT_EQ((*run)["status"], "error");
  expect_cut_off(engine.control("orvalis_360", "cad_acomp"), "Janela de execucao encerrada (00:00 as 06:00).");
  const ordered_json again = engine.load_again("Q2.2025", "cad_acomp", 50);
  EXPECT_FALSE(again.contains("error")) << again.dump();
  EXPECT_EQ(engine.control("orvalis_360", "cad_acomp").first, "success");
}

// The PEC refusing connections between two pages of a Tarnel 360 load ends
// its run and its "Resumo" control; once the PEC is back the next load runs.
TEST(OrvalisSchedulerRealEngine, APecCutBetweenTwoPagesOfTheTarnelLoadEndsItsResumoControl) {
  RealEngine engine;
  const std::string settings = "rl_integrador" + engine.world.base;
  const std::string port = engine.world.own_scalar("SELECT port::TEXT FROM " + settings);
  const l::Clock clock = engine.cutting_clock(
      "tarnel_360", "Resumo", [&] { engine.world.own_exec("UPDATE " + settings + " SET port = 1"); },
      std::chrono::minutes(0));
  std::string out;
  EXPECT_EQ(engine.run_in("Q2.2025", "fiscal", {"--execution-window", "00:00-06:00", "--limit-fiscal", "20"}, clock, out),
            1)
      << out;
  auto run = quorvel::db::fetch_one("SELECT status FROM public.carga_quorvel_execucoes WHERE tarefa = 'tarnel_360'");
  ASSERT_TRUE(run) << out;
  EXPECT_EQ((*run)["status"], "error");
  // in the words of the PEC's refusal, not in the answer's raw JSON
  expect_cut_off(engine.control("tarnel_360", "Resumo"), "Conexão e-SUS indisponível.");
  EXPECT_EQ(engine.client_row("tarnel_360")["message"], "Conexão e-SUS indisponível.") << out;
  engine.world.own_exec("UPDATE " + settings + " SET port = " + port);
  // the next night's window
  const l::Clock next = l::fixed_clock(l::from_local(2026, 3, 11, 2, 0, 0, "America/Sao_Paulo"), "America/Sao_Paulo");
  EXPECT_EQ(engine.run_in("Q2.2025", "fiscal", {"--execution-window", "00:00-06:00", "--limit-fiscal", "20"}, next, out),
            0)
      << out;
  EXPECT_EQ(engine.client_row("tarnel_360")["status"], "success") << out;
  EXPECT_EQ(engine.control("tarnel_360", "Resumo").first, "success");
}

// A person's load cut between two pages ends its control in the same words
// as a round's cut, whoever can close it: a PEC that refuses connections
// (Tarnel 360 and an indicator alike; the load service refuses the page), or
// the load service gone (only the person's driver is left to close it). Once
// the cause is gone the person's next load runs at once.
TEST(OrvalisSchedulerRealEngine, APersonsLoadCutBetweenTwoPagesEndsItsControlAsARoundsDoes) {
  RealEngine engine;
  const std::string settings = "rl_integrador" + engine.world.base;
  const std::string port = engine.world.own_scalar("SELECT port::TEXT FROM " + settings);
  for (const bool service_gone : {false, true}) {
    for (const auto& load : kPanelLoads) {
      SCOPED_TRACE(std::string(load.report) + (service_gone ? ", the load service gone" : ", the PEC refusing"));
      EXPECT_FALSE(engine.person_load(load.report, load.limit, [&] {
        if (service_gone) engine.server->stop();
        else engine.world.own_exec("UPDATE " + settings + " SET port = 1");
      }));
      const auto control = engine.control(load.painel, load.control);
      if (service_gone) {
        EXPECT_EQ(control.first, "error");
        EXPECT_EQ(control.second.rfind(l::CUT_OFF_CONTROL_PREFIX, 0), 0u) << control.second;
        EXPECT_TRUE(control.second.ends_with(l::CUT_OFF_CONTROL_SUFFIX)) << control.second;
        engine.start_service();
      } else {
        expect_cut_off(control, "Conexão e-SUS indisponível.");
        engine.world.own_exec("UPDATE " + settings + " SET port = " + port);
      }
      EXPECT_TRUE(engine.person_load(load.report, load.limit));
      EXPECT_EQ(engine.control(load.painel, load.control).first, "success");
    }
  }
}

// A load refused at its first page because another load of the report is
// live (a person's, here begun by hand) never closes that load's control,
// whichever driver was refused: none of that control's pages was its own.
// The refusal is told in the route's words.
TEST(OrvalisSchedulerRealEngine, ALoadRefusedAtItsFirstPageLeavesTheLiveLoadsControlAlone) {
  RealEngine engine;
  engine.begin_load("cad_acomp");
  const auto live = engine.control("orvalis_360", "cad_acomp");
  ASSERT_EQ(live.first, "running");
  std::string out;
  EXPECT_EQ(engine.run_in("Q2.2025", "cad_acomp", {"--execution-window", "", "--limit-cad", "50"}, l::system_clock(), out),
            1);
  EXPECT_EQ(engine.control("orvalis_360", "cad_acomp"), live) << out;
  EXPECT_EQ(engine.client_row("orvalis360")["message"], "Carga deste indicador ja esta em andamento.") << out;
  EXPECT_FALSE(engine.person_load("cad_acomp", 50));
  EXPECT_EQ(engine.control("orvalis_360", "cad_acomp"), live);
}

// The own database stopped between two pages of a load, then started again:
// back within the process's end wait, the load (a round's, or a person's)
// ends its control in the cut's words and the round its run as it ends it;
// back only after the cut's own wait, the round writes what it kept before it
// leaves (its control in the words of an own database gone). Either way
// nothing is left running and the next load runs at once.
TEST(OrvalisSchedulerRealEngine, AnOwnDatabaseStoppedBetweenTwoPagesLeavesNothingRunning) {
  const struct {
    bool person;
    int down_seconds;
    const char* end_wait;
    std::string cause;  // empty: the page's own failure
  } outages[] = {{false, 2, "30", ""}, {false, 6, "4", std::string(l::UNRECORDED_END_CAUSE) + "."}, {true, 2, "30", ""}};
  for (const auto& outage : outages) {
    SCOPED_TRACE(std::to_string(outage.down_seconds) + (outage.person ? " s, a person's load" : " s, a round"));
    t::OwnCluster cluster;
    t::ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
    t::ScopedEnv wait{"QUORVEL_BUILD_CARGA_END_WAIT_SECONDS", outage.end_wait};
    l::detail::set_unrecorded_end_pause(std::chrono::hours(1));  // only the round's own end writes them
    RealEngine engine;
    std::thread restart;
    const auto stop = [&] {
      cluster.kill();
      restart = std::thread([&, down = outage.down_seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(down));
        cluster.start();
      });
    };
    std::string out;
    if (outage.person) {
      EXPECT_FALSE(engine.person_load("cad_acomp", 50, stop));
      restart.join();
    } else {
      const l::Clock clock = engine.cutting_clock("orvalis_360", "cad_acomp", stop, std::chrono::minutes(0));
      EXPECT_EQ(
          engine.run_in("Q2.2025", "cad_acomp", {"--execution-window", "00:00-06:00", "--limit-cad", "50"}, clock, out),
          1);
      restart.join();
      auto run = quorvel::db::fetch_one("SELECT status FROM public.carga_quorvel_execucoes WHERE tarefa = 'orvalis360'");
      ASSERT_TRUE(run) << out;
      EXPECT_EQ((*run)["status"], "error") << out;
      EXPECT_EQ(engine.client_row("orvalis360")["status"], "error") << out;
    }
    const auto control = engine.control("orvalis_360", "cad_acomp");
    if (outage.cause.empty()) {  // the page's own failure, as the load service told it
      EXPECT_EQ(control.first, "error");
      EXPECT_EQ(control.second.rfind(l::CUT_OFF_CONTROL_PREFIX, 0), 0u) << control.second;
      EXPECT_TRUE(control.second.ends_with(std::string(". ") + l::CUT_OFF_CONTROL_SUFFIX)) << control.second;
      EXPECT_NE(control.second, l::cut_off_control_message(l::UNRECORDED_END_CAUSE));  // closed by the cut itself
      // The cause names the own database out of reach, not an internal error's reference.
      EXPECT_NE(control.second.find(quorvel::db::BANCO_PROPRIO_INACESSIVEL), std::string::npos) << control.second;
    } else {
      expect_cut_off(control, outage.cause);
    }
    const ordered_json again = engine.load_again("Q2.2025", "cad_acomp", 50);
    EXPECT_FALSE(again.contains("error")) << again.dump();
    EXPECT_EQ(engine.control("orvalis_360", "cad_acomp").first, "success");
  }
  l::detail::set_unrecorded_end_pause(std::chrono::seconds(3));
}

// A person's load whose run a recovery closed under it (its control closed
// as the recovery closes it) after its first page: its next page stops it
// without writing anything (no page, no record, no publication) and its log
// says so; when another load has started the report since, that load goes on
// to a whole publication; when nobody took the report the control stays as
// the recovery closed it (a closed load is never written back).
TEST(OrvalisSchedulerRealEngine, ALoadWhoseReportAnotherLoadTookStopsWithoutWriting) {
  RealEngine engine;
  ASSERT_FALSE(engine.load_again("Q2.2025", "cad_acomp", 50).contains("error"));
  const long long whole = engine.published_citizens();
  ASSERT_GT(whole, 100);  // more than two pages of 50
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "another load took the report" : "nobody took the report");
    ordered_json other;  // the other load's last answer
    long long other_pages = 0;
    const auto close_and_take = [&] {
      engine.world.own_exec("UPDATE public.orvalis_360_controle SET status = 'error', message = '" +
                            l::cut_off_control_message(l::ENDED_PROCESS_CAUSE) + "' WHERE report = 'cad_acomp'");
      if (!taken) return;
      other = engine.cad_acomp_page("outra-carga", 1, 0);
      other_pages = 1;
    };
    quorvel::testing::LogCapture capture(quorvel::indicators::logger());
    const bool loaded = engine.person_load("cad_acomp", 50, close_and_take);
    capture.stop();
    const auto control = engine.control("orvalis_360", "cad_acomp");
    EXPECT_EQ(control.second.find("erro interno"), std::string::npos) << control.second;
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(engine.records.empty()) << engine.records.front();
    bool told = false;
    for (const auto& entry : capture.entries())
      told = told || entry.find("parado sem gravar nada") != std::string::npos;
    EXPECT_TRUE(told);
    if (!taken) {
      EXPECT_EQ(control, (std::pair<std::string, std::string>{
                             "error", l::cut_off_control_message(l::ENDED_PROCESS_CAUSE)}));
      EXPECT_EQ(engine.published_citizens(), whole);
      continue;
    }
    // the other load is untouched by the stopped one's page, and goes on
    EXPECT_EQ(control, (std::pair<std::string, std::string>{"running", "Atualizacao em andamento"}));
    while (!other.contains("error") && other["controle_atualizacao"]["status"] == "running" && other_pages < 50)
      other = engine.cad_acomp_page("outra-carga", ++other_pages, other["last_id"].get<long long>());
    EXPECT_FALSE(other.contains("error")) << other.dump();
    EXPECT_EQ(engine.control("orvalis_360", "cad_acomp").first, "success");
    EXPECT_EQ(engine.published_citizens(), whole);
  }
}

// A person's load whose PEC session the PEC ends under a later page's query
// (its backend terminated while the query waits on a table the PEC holds)
// closes its control in the cut's words, naming a session ended, not an
// address or a port to check; the next load runs.
TEST(OrvalisSchedulerRealEngine, APecSessionEndedUnderALaterPageClosesTheControlInTheCutsWords) {
  RealEngine engine;
  auto keywords = t::pg_params();
  keywords["dbname"] = engine.world.pec.name();
  std::unique_ptr<quorvel::db::Connection> holder;
  std::thread ender;
  bool ended = false;
  const auto end_the_next_query = [&] {
    holder = quorvel::db::Connection::open(keywords);
    holder->exec("LOCK TABLE public.tb_cidadao IN ACCESS EXCLUSIVE MODE");
    const std::string holder_pid = holder->exec("SELECT pg_backend_pid()::text AS p").rows.at(0)["p"];
    ender = std::thread([&, holder_pid] {
      for (int i = 0; i < 1200 && !ended; ++i) {
        const auto n = quorvel::db::fetch_one(
            "SELECT count(pg_terminate_backend(pid))::int AS n FROM pg_stat_activity WHERE datname = $1 "
            "AND pid <> $2::int AND wait_event_type = 'Lock'",
            {engine.world.pec.name(), holder_pid});
        ended = n && (*n)["n"].get<int>() > 0;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  };
  EXPECT_FALSE(engine.person_load("cad_acomp", 50, end_the_next_query));
  ender.join();
  holder->rollback();
  ASSERT_TRUE(ended) << "the page's query never waited on the PEC's table";
  const auto control = engine.control("orvalis_360", "cad_acomp");
  expect_cut_off(control, quorvel::db::PEC_SESSAO_ENCERRADA);
  EXPECT_EQ(control.second.find("Confira o endereço"), std::string::npos) << control.second;
  EXPECT_TRUE(engine.person_load("cad_acomp", 50));
  EXPECT_EQ(engine.control("orvalis_360", "cad_acomp").first, "success");
}

// A later page the load service refuses (the PEC refusing connections) ends
// the load's control in the cut's words by the service itself, with no
// driver to close it, for either panel.
TEST(OrvalisSchedulerRealEngine, TheServiceClosesARefusedLaterPageOfEitherPanel) {
  RealEngine engine;
  const std::string settings = "rl_integrador" + engine.world.base;
  const std::string port = engine.world.own_scalar("SELECT port::TEXT FROM " + settings);
  for (const auto& load : kPanelLoads) {
    SCOPED_TRACE(load.control);
    // the page as a driver posts it: the Tarnel 360 step loads the "Resumo" report
    ordered_json request = {{"quad", "Q2.2025"}, {"populacaoIBGE", 12000}, {"origem", "dashboard"},
                            {"page_cache", false}, {"base", engine.world.base}, {"report", load.control},
                            {"limit", load.limit}, {"last_id", 0},              {"uniqStarted", 1},
                            {"statement_timeout_ms", 60000}};
    const ordered_json first = l::post_json(engine.url, request, 60);
    ASSERT_EQ(engine.control(load.painel, load.control).first, "running") << first.dump();
    engine.world.own_exec("UPDATE " + settings + " SET port = 1");
    request["uniqStarted"] = 2;
    request["last_id"] = first.value("last_id", ordered_json(0));
    if (first.contains("state")) request["state"] = first["state"];
    EXPECT_THROW(l::post_json(engine.url, request, 60), std::runtime_error);
    engine.world.own_exec("UPDATE " + settings + " SET port = " + port);
    expect_cut_off(engine.control(load.painel, load.control), "Conexão e-SUS indisponível.");
  }
}

// A person's Tarnel 360 load of Q2.2025 asked on the route (pages of one row)
// whose report a round's first page of Q1.2025 takes over after its page 3
// ends there: its run, client row and detail say which load took the report
// and when it began, its control keeps the production panel's words of a
// superseded generation, and a new request of that load is taken at once and
// loads whole.
TEST(OrvalisSchedulerRealEngine, APersonsLoadTakenOverByARoundsPageEndsInWordsThatNameTheRound) {
  RealEngine engine;
  engine.serve_person_loads(3, [&] { engine.round_first_page("Q1.2025", "rodada-q1"); });
  const long long taken = engine.ask_person_load("Q2.2025", 1);
  ASSERT_GT(taken, 0);
  EXPECT_EQ(engine.run_end(taken), "error");
  const std::string told = "Carga substituída: outra carga deste indicador (Q1.2025, iniciada às " +
                           engine.resumo_started("Q1.2025") +
                           ") assumiu o relatório; nada mais desta carga foi gravado.";
  EXPECT_EQ(engine.run_texts(taken), (std::vector<std::string>{"error | " + told, "error | " + told, "error | " + told}));
  EXPECT_EQ(engine.resumo("Q2.2025"), "error | Geracao Fiscal substituida por uma rodada mais recente.");
  EXPECT_EQ(engine.resumo("Q1.2025"), "running | Atualizacao em andamento");  // the round's, as it left it

  long long again = 0;
  EXPECT_NO_THROW(again = engine.ask_person_load("Q2.2025", 20));
  ASSERT_GT(again, 0);
  EXPECT_EQ(engine.run_end(again), "success") << engine.run_texts(again)[0];
  EXPECT_EQ(engine.resumo("Q2.2025").rfind("success | ", 0), 0u) << engine.resumo("Q2.2025");
}

// A round's Tarnel 360 load of Q2.2025 (pages of one row) whose report a
// person's first page of Q1.2025 takes over between two of its pages: the
// round's client row and detail say which load took the report and when it
// began (no cause that did not happen), its run ends in error, and the next
// round loads whole.
TEST(OrvalisSchedulerRealEngine, ARoundTakenOverByAPersonsLoadEndsInWordsThatNameIt) {
  RealEngine engine;
  const auto persons_first_page = [&] {
    quorvel::indicators::ManualLoad load;
    load.base = engine.world.base;
    load.population = 12000;
    load.quad = "Q1.2025";
    load.report = "Resumo";
    load.limit = 1;
    load.timeout = 60;
    load.load_key = "pessoa-q1";
    l::post_json(engine.url, quorvel::indicators::manual_page_request(load, 0, 1, nullptr), 60);
  };
  const l::Clock clock = engine.cutting_clock("tarnel_360", "Resumo", persons_first_page, std::chrono::minutes(0));
  std::string out;
  EXPECT_EQ(engine.run_in("Q2.2025", "fiscal", {"--execution-window", "00:00-06:00", "--limit-fiscal", "1"}, clock, out),
            1)
      << out;
  const std::string told = "Carga substituída: outra carga deste indicador (Q1.2025, iniciada às " +
                           engine.resumo_started("Q1.2025") +
                           ") assumiu o relatório; nada mais desta carga foi gravado.";
  const ordered_json row = engine.client_row("tarnel_360");
  ASSERT_TRUE(row.is_object()) << out;
  EXPECT_EQ(row["status"], "error");
  EXPECT_EQ(row["message"], told) << out;
  EXPECT_EQ(row["detalhes"]["fiscal"]["status"], "error");
  EXPECT_EQ(row["detalhes"]["fiscal"]["message"], told);
  EXPECT_EQ(engine.world.own_scalar("SELECT status FROM carga_quorvel_execucoes WHERE tarefa = 'tarnel_360'"), "error");
  EXPECT_EQ(engine.resumo("Q2.2025"), "error | Geracao Fiscal substituida por uma rodada mais recente.");
  // the next night's window
  const l::Clock next = l::fixed_clock(l::from_local(2026, 3, 11, 2, 0, 0, "America/Sao_Paulo"), "America/Sao_Paulo");
  EXPECT_EQ(engine.run_in("Q2.2025", "fiscal", {"--execution-window", "00:00-06:00", "--limit-fiscal", "20"}, next, out),
            0)
      << out;
  EXPECT_EQ(engine.client_row("tarnel_360")["status"], "success") << out;
}

// Later pages posted under a person's load with a key no load of the report
// has, or with none, are refused each in its own words (neither a takeover
// nor a closed load) and write nothing: the person's load goes on untouched
// to its end, and a new request of it is taken at once.
TEST(OrvalisSchedulerRealEngine, PagesWithAMadeUpOrMissingKeyAreRefusedInTheirOwnWordsAndTheLoadGoesOn) {
  RealEngine engine;
  std::vector<std::string> refusals;
  std::string control_after;
  engine.serve_person_loads(1, [&] {
    for (const char* key : {"inventada", ""}) {
      ordered_json page = {{"quad", "Q2.2025"}, {"populacaoIBGE", 12000}, {"origem", "dashboard"},
                           {"page_cache", false}, {"base", engine.world.base}, {"report", "Resumo"},
                           {"limit", 20},        {"last_id", 0},                {"uniqStarted", 2},
                           {"statement_timeout_ms", 60000}};
      if (*key) page["carga_id"] = key;
      try {
        l::post_json(engine.url, page, 60);
        refusals.push_back("answered");
      } catch (const quorvel::indicators::LoadTaken& e) {
        refusals.push_back(e.what());
      } catch (const std::exception& e) {
        refusals.push_back(std::string("other: ") + e.what());
      }
    }
    control_after = engine.resumo("Q2.2025");
  });
  const long long id = engine.ask_person_load("Q2.2025", 20);
  ASSERT_GT(id, 0);
  EXPECT_EQ(engine.run_end(id), "success") << engine.run_texts(id)[0];
  EXPECT_EQ(refusals,
            (std::vector<std::string>{
                "Página recusada: a chave de carga informada (carga_id) não é de nenhuma carga deste indicador; nada "
                "foi gravado.",
                "Página recusada: a página não informa a chave da sua carga (carga_id), que a carga em andamento deste "
                "indicador exige; nada foi gravado."}));
  EXPECT_EQ(control_after, "running | Atualizacao em andamento");
  EXPECT_EQ(engine.run_texts(id)[1].rfind("success | ", 0), 0u) << engine.run_texts(id)[1];
  EXPECT_EQ(engine.resumo("Q2.2025").rfind("success | ", 0), 0u) << engine.resumo("Q2.2025");
  long long again = 0;
  EXPECT_NO_THROW(again = engine.ask_person_load("Q2.2025", 20));
  EXPECT_EQ(engine.run_end(again), "success");
}
