// Runs of the indicator load scheduler against a loopback fake of the load
// service's scheduled-load route: records, preserved summaries, exit status,
// the abandoned full load and the service that stops answering.
#include "loads/scheduler/orvalis_scheduler.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "indicators/engine/carga_token.hpp"
#include "indicators/integral/lifecycle.hpp"
#include "loads/scheduler/locks.hpp"
#include "loads/scheduler/page_protocol.hpp"
#include "loads/scheduler/state_file.hpp"
#include "loads/service/process.hpp"
#include "loads/tracking/runs.hpp"
#include "support/load_side.hpp"
#include "support/loopback_fake.hpp"
#include "support/load_clients.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
namespace http = quorvel::http;
using nlohmann::ordered_json;

namespace {

struct Clients : t::LoadClients {
  Clients() {
    add("alfa", "Alfa", true, true);
    add("beta", "Beta", true, true);
    add("gama", "Gama", true, false);    // e-SUS link off: not listed
    add("delta", "Delta", false, true);  // inactive client
  }
};

// The fake load service: every page of a report is done at once; `fail`
// names (base, report) pairs answered with `fail_status` and the engine's
// refusal record.
struct FakeEngine {
  std::mutex lock;
  std::vector<ordered_json> calls;
  std::set<std::pair<std::string, std::string>> fail;
  int fail_status = 500;
  bool token_ok = true;
  bool resumo_stuck = false;  // the production panel's sources never finish
  std::atomic<bool> alfa_done{false};  // the summary of Alfa's cad_acomp was asked for
  std::unique_ptr<http::Server> server;
  const l::Clock* clock = nullptr;  // when set, the moment of each call is kept
  std::vector<l::Instant> times;

  FakeEngine() {
    server = t::start_loopback_fake(
        [this](http::Request& req) {
          const ordered_json body = ordered_json::parse(req.body);
          std::lock_guard<std::mutex> guard(lock);
          calls.push_back(body);
          if (clock) times.push_back(clock->current());
          if (!quorvel::indicators::carga_token_matches(req.headers.value(std::string(quorvel::indicators::CARGA_TOKEN_HEADER))))
            token_ok = false;
          const std::string report = body.value("report", "");
          if (fail.count({body.value("base", ""), report}))
            return t::json_answer(
                {fail_status, "{\"status\": false, \"message\": \"Erro ao processar " + report + ": falha\"}"});
          if (body.contains("action")) return t::json_answer({200, "{\"status\": true}"});
          if (body.value("warm_dashboard_cache", false) && body.value("base", "") == "_alfa") alfa_done = true;
          if (body.value("warm_dashboard_cache", false) || body.value("force_cache_rebuild", false))
            return t::json_answer({200, "{\"status\": true}"});
          if (body.value("summary_only", false)) return t::json_answer({200, "{\"status\": true, \"count_rows\": 3, \"last_id\": 9}"});
          if (report == "Resumo" && resumo_stuck)
            return t::json_answer({200, "{\"status\": true, \"count_rows\": 0, \"last_id\": 0, \"state\": "
                                        "{\"fai\": {\"done\": false}}}"});
          if (report == "Resumo")
            return t::json_answer({200, "{\"status\": true, \"count_rows\": 3, \"last_id\": 9, \"state\": {\"fai\": "
                                        "{\"done\": true, \"generation_id\": \"gen-7\"}}, \"controle_atualizacao\": "
                                        "{\"status\": \"running\"}}"});
          return t::json_answer({200, "{\"status\": true, \"page_rows\": 2, \"total_rows\": 2, \"last_id\": 40, "
                                      "\"processed_rows\": 2, \"controle_atualizacao\": {\"status\": \"success\"}}"});
        },
        4);
  }
  std::string url() const { return t::loopback_base(*server) + "/orvalis360/carga-agendada"; }
  std::vector<ordered_json> take() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }
};

struct SchedulerRun {
  t::TempFolder tmp;
  t::ScopedEnv secret{"QUORVEL_V2_SECRET_KEY", "segredo-de-teste"};
  t::ScopedEnv global{"QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE", nullptr};
  SchedulerRun() { ::setenv("QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE", tmp.file("carga_execution.lock").c_str(), 1); }
  std::string state() const { return tmp.file("orvalis.state.json"); }
  // The runner as installed, loading cad_acomp from `url`, its output in out.log.
  pid_t spawn_runner(const std::string& url) const {
    l::SpawnOptions o;
    o.argv = {std::string(QUORVEL_BIN_DIR) + "/quorvel-orvalis-scheduler"};
    for (const auto& a : args(url, "cad_acomp")) o.argv.push_back(a);
    o.env = l::current_environment();
    o.env["QUORVEL_V2_DB_CONFIG"] = t::OwnDatabase::config_path().string();
    o.env["QUORVEL_V2_APP_BASE_DIR"] = tmp.path().string();
    o.output_fd = ::open(tmp.file("out.log").c_str(), O_WRONLY | O_CREAT, 0600);
    o.parent_death_signal = SIGKILL;
    const pid_t pid = l::spawn_process(o);
    ::close(o.output_fd);
    return pid;
  }
  std::vector<std::string> args(const std::string& url, const std::string& reports) const {
    return {"--api-url", url, "--quad", "Q1.2026", "--reports", reports, "--state-file", state(), "--lock-file",
            tmp.file("orvalis.lock"), "--execution-window", "", "--daily-start-time", "", "--sleep", "0",
            "--client-sleep", "0", "--timeout", "30"};
  }
};

ordered_json detail(Clients& db, const std::string& task, const std::string& base) {
  auto rows = db.rows("SELECT c.status, c.message, c.detalhes FROM public.carga_quorvel_clientes c JOIN "
                      "public.carga_quorvel_execucoes e USING (id_execucao) WHERE e.tarefa = '" + task +
                      "' AND c.base = '" + base + "'");
  return rows.empty() ? ordered_json() : rows[0];
}

}  // namespace

TEST(OrvalisSchedulerRun, OneReportFailingKeepsTheSummariesAndEndsWithErrors) {
  Clients db;
  FakeEngine engine;
  engine.fail.insert({"_alfa", "c4_diabetes"});
  SchedulerRun run;
  ::testing::internal::CaptureStdout();
  const int status = l::scheduler_main(run.args(engine.url(), "cad_acomp,c4_diabetes,fiscal"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(engine.token_ok);
  EXPECT_NE(out.find("Iniciando atualizacao de 2 cliente(s) | quad=Q1.2026"), std::string::npos) << out;
  EXPECT_NE(out.find("Atualizacao finalizada com erro(s):\n- _alfa: Erro ao processar c4_diabetes: falha\n"),
            std::string::npos)
      << out;

  // Alfa: cad_acomp loaded, c4 failed: the summary of cad_acomp is kept as it was, fiscal not run
  auto alfa = detail(db, "orvalis360", "_alfa");
  EXPECT_EQ(alfa["status"], "error");
  EXPECT_EQ(alfa["detalhes"]["cad_acomp"]["status"], "skipped");
  EXPECT_EQ(alfa["detalhes"]["cad_acomp"]["message"], "Resumo preservado devido a falha posterior na carga.");
  EXPECT_EQ(alfa["detalhes"]["c4_diabetes"]["status"], "error");
  // The board reads the engine's message, not its raw answer.
  EXPECT_EQ(alfa["detalhes"]["c4_diabetes"]["message"], "Erro ao processar c4_diabetes: falha");
  EXPECT_EQ(alfa["detalhes"]["geral"]["message"], "Dashboard geral preservado devido a carga incompleta.");
  EXPECT_TRUE(detail(db, "tarnel_360", "_alfa").is_null());
  // Beta: everything summarised and published
  auto beta = detail(db, "orvalis360", "_beta");
  EXPECT_EQ(beta["status"], "success");
  EXPECT_EQ(beta["message"], "Quadrimestre Q1.2026 processado e resumos locais publicados.");
  EXPECT_EQ(beta["detalhes"]["cad_acomp"]["status"], "success");
  EXPECT_EQ(beta["detalhes"]["cad_acomp"]["phase"], "summary");
  EXPECT_EQ(beta["detalhes"]["geral"]["message"], "Dashboard geral preservado: carga parcial de indicadores.");
  auto fiscal = detail(db, "tarnel_360", "_beta");
  EXPECT_EQ(fiscal["status"], "success");
  EXPECT_EQ(fiscal["detalhes"]["fiscal"]["status"], "success");
  // the runs
  auto runs = db.rows("SELECT tarefa, status, message, periodo FROM public.carga_quorvel_execucoes ORDER BY id_execucao");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["tarefa"], "orvalis360");
  EXPECT_EQ(runs[0]["status"], "error");
  EXPECT_EQ(runs[0]["message"], "Finalizada com 1 erro(s).");
  EXPECT_EQ(runs[0]["periodo"], "Q1.2026");
  EXPECT_EQ(runs[1]["status"], "error");
  // the state file: finished with errors, both clients attempted
  auto state = l::load_scheduler_state(run.state());
  EXPECT_EQ(state["last_status"], "error");
  EXPECT_EQ(state["last_message"], "Atualizacao finalizada com erro(s).");
  EXPECT_EQ(state["window_clients"]["_alfa"]["status"], "error");
  EXPECT_EQ(state["window_clients"]["_beta"]["status"], "success");
  // the fiscal summary carried the raw generation; the warm requests and pages their fields
  bool fiscal_warm = false;
  for (const auto& c : engine.take()) {
    if (c.value("summary_only", false)) {
      fiscal_warm = true;
      EXPECT_EQ(c["generation_id"], "gen-7");
      EXPECT_EQ(c["limit"], 5000);
    }
    if (c.value("report", "") == "cad_acomp" && !c.value("page_cache", false)) {
      EXPECT_EQ(c["statement_timeout_ms"], 27000);
      EXPECT_EQ(c["populacaoIBGE"], 12000);
      EXPECT_EQ(c["uniqStarted"], 1);
    }
  }
  EXPECT_TRUE(fiscal_warm);

  // a second run in the same window finds both clients attempted
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(l::scheduler_main(run.args(engine.url(), "cad_acomp")), 0);
  const std::string again = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(again.find("Todos os clientes ja tiveram tentativa nesta janela (00:00 as 06:00)."), std::string::npos)
      << again;
}

// A refused page fails with the message its answer gives (the board and the
// control tell the engine's words, not its raw answer); an answer that names
// none fails with the status and the whole answer, bytes that are not UTF-8
// coming through as U+FFFD.
TEST(OrvalisSchedulerPage, ARefusedPageFailsWithItsMessageElseTheStatusAndTheWholeAnswer) {
  t::ScopedEnv secret{"QUORVEL_V2_SECRET_KEY", "segredo-de-teste"};
  const struct {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {503, R"({"status": false, "message": "Conexão e-SUS indisponível."})", "Conexão e-SUS indisponível."},
      {409, R"({"status": false, "message": "Carga deste indicador ja esta em andamento."})",
       "Carga deste indicador ja esta em andamento."},
      {500, "{\"status\": false, \"message\": \"quebrou\"} \xff",
       "HTTP 500: {\"status\": false, \"message\": \"quebrou\"} \xEF\xBF\xBD"},
      {503, R"({"status": false, "message": ""})", R"(HTTP 503: {"status": false, "message": ""})"},
  };
  for (const auto& c : cases) {
    auto server = t::start_loopback_fake([&](http::Request&) { return t::json_answer({c.status, c.body}); }, 1);
    try {
      l::post_json(t::loopback_base(*server) + "/orvalis360/carga-agendada", {{"a", 1}}, 5);
      ADD_FAILURE() << "no failure: " << c.body;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
}

// An answer that is not JSON fails with its first 500 characters: a body of
// 499 ASCII letters and then "é" (two bytes) and more keeps the "é" whole;
// a byte that is not UTF-8 among the first characters counts as one U+FFFD.
TEST(OrvalisSchedulerPage, AnAnswerThatIsNotJsonFailsWithItsFirst500Characters) {
  t::ScopedEnv secret{"QUORVEL_V2_SECRET_KEY", "segredo-de-teste"};
  const std::string letters(499, 'a');
  const struct {
    std::string body, shown;
  } cases[] = {
      {letters + "\xC3\xA9" + "depois", letters + "\xC3\xA9"},
      {"\xff" + std::string(498, 'b') + "\xC3\xA7\xC3\xA3o", "\xEF\xBF\xBD" + std::string(498, 'b') + "\xC3\xA7"},
      {"<html>fora</html>", "<html>fora</html>"},
  };
  for (const auto& c : cases) {
    auto server = t::start_loopback_fake([&](http::Request&) { return t::json_answer({200, c.body}); }, 1);
    try {
      l::post_json(t::loopback_base(*server) + "/orvalis360/carga-agendada", {{"a", 1}}, 5);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "Resposta nao JSON: " + c.shown) << c.body.size();
    }
  }
}

TEST(OrvalisSchedulerRun, FailedFullLoadGivesItsProfileGenerationUp) {
  Clients db;
  db.own.exec("UPDATE public.cd_clientes SET ativo = FALSE WHERE base = 'beta'");
  FakeEngine engine;
  engine.fail.insert({"_alfa", "m2_acoes_interprofissionais"});
  engine.fail_status = 503;
  SchedulerRun run;
  ::testing::internal::CaptureStdout();
  const int status = l::scheduler_main(run.args(engine.url(), "all"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  std::string generation, abandoned;
  for (const auto& c : engine.take()) {
    if (c.value("report", "") == "cad_acomp" && !c.value("page_cache", false)) {
      generation = c["profile_generation_id"];
      EXPECT_EQ(c["full_load_pipeline"], true);
    }
    if (c.value("action", "") == "abandonar_carga_completa") abandoned = c["profile_generation_id"];
  }
  EXPECT_EQ(generation.size(), 36u);
  EXPECT_EQ(abandoned, generation);
  auto alfa = detail(db, "orvalis360", "_alfa");
  // A page the engine answers 503 reads on the board in the engine's message.
  EXPECT_EQ(alfa["detalhes"]["m2_acoes_interprofissionais"]["status"], "error");
  EXPECT_EQ(alfa["detalhes"]["m2_acoes_interprofissionais"]["message"], "Erro ao processar m2_acoes_interprofissionais: falha");
  EXPECT_EQ(alfa["detalhes"]["m1_media_atendimentos"]["status"], "skipped");
  EXPECT_EQ(alfa["detalhes"]["r1_mais_acesso"]["status"], "pending");
  EXPECT_EQ(alfa["detalhes"]["r1_mais_acesso"]["phase"], "queued");
}

TEST(OrvalisSchedulerRun, WindowClosingBetweenClientsLeavesTheRestForTheNextWindow) {
  Clients db;
  FakeEngine engine;
  SchedulerRun run;
  // 02:00 in Sao Paulo until Alfa is done, then 06:30: the window 00:00-06:00 closes between the clients
  const l::Instant night = l::from_local(2026, 3, 10, 2, 0, 0, "America/Sao_Paulo");
  const l::Clock clock{[&] { return engine.alfa_done ? night + std::chrono::minutes(270) : night; }, "America/Sao_Paulo"};
  auto args = run.args(engine.url(), "cad_acomp");
  args[std::find(args.begin(), args.end(), "--execution-window") - args.begin() + 1] = "00:00-06:00";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(l::scheduler_main(args, clock), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string message = "Janela de execucao encerrada (00:00 as 06:00); 1 cliente(s) ficaram para a proxima janela.";
  const size_t first = out.find(message);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(message, first + 1), std::string::npos) << out;  // printed twice
  EXPECT_EQ(detail(db, "orvalis360", "_alfa")["status"], "success");
  auto beta = detail(db, "orvalis360", "_beta");
  EXPECT_EQ(beta["status"], "ignored");
  EXPECT_EQ(beta["detalhes"]["cad_acomp"]["status"], "skipped");
  auto runs = db.rows("SELECT status, message FROM public.carga_quorvel_execucoes");
  EXPECT_EQ(runs[0]["status"], "partial");
  EXPECT_EQ(runs[0]["message"], message);
  auto state = l::load_scheduler_state(run.state());
  EXPECT_EQ(state["window_clients"]["_beta"]["status"], "skipped");
  EXPECT_EQ(state["window_key"], "2026-03-10_0000-0600");  // the occurrence fixed at the start
  EXPECT_EQ(state["last_status"], "partial");
}

TEST(OrvalisSchedulerRun, ProductionPanelLoadWithoutProgressFails) {
  Clients db;
  db.own.exec("UPDATE public.cd_clientes SET ativo = FALSE WHERE base = 'beta'");
  FakeEngine engine;
  engine.resumo_stuck = true;
  SchedulerRun run;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(l::scheduler_main(run.args(engine.url(), "fiscal")), 1);
  ::testing::internal::GetCapturedStdout();
  auto fiscal = detail(db, "tarnel_360", "_alfa");
  EXPECT_EQ(fiscal["detalhes"]["fiscal"]["status"], "error");
  EXPECT_EQ(fiscal["detalhes"]["fiscal"]["message"], l::RESUMO_STALLED);
  size_t pages = 0;
  for (const auto& c : engine.take())
    if (c.value("report", "") == "Resumo") ++pages;
  EXPECT_EQ(pages, static_cast<size_t>(l::RESUMO_STALL_PAGES) + 1);  // the first answer brings the state
}

TEST(OrvalisSchedulerRun, ServiceThatStopsAnsweringEndsTheRunAtOnce) {
  Clients db;
  std::string url;
  {
    FakeEngine gone;
    url = gone.url();
  }  // nothing listens there any more
  SchedulerRun run;
  ::testing::internal::CaptureStdout();
  const int status = l::scheduler_main(run.args(url, "cad_acomp"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1) << out;
  auto runs = db.rows("SELECT status, message FROM public.carga_quorvel_execucoes");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "error");
  // told in the stop's words, as the service's own stop tells them, on the run, the client row and
  // its report, without the driver's text or the service's address
  const std::string stopped = "Carga interrompida antes do fim: o serviço de cargas foi parado. Execute a carga novamente.";
  EXPECT_EQ(runs[0]["message"], stopped);
  // the first client is recorded; the second is never reached
  const ordered_json alfa = detail(db, "orvalis360", "_alfa");
  EXPECT_EQ(alfa["status"], "error");
  EXPECT_EQ(alfa["message"], stopped);
  EXPECT_EQ(alfa["detalhes"]["cad_acomp"]["status"], "error");
  EXPECT_EQ(alfa["detalhes"]["cad_acomp"]["message"], stopped);
  EXPECT_TRUE(detail(db, "orvalis360", "_beta").is_null());
  auto state = l::load_scheduler_state(run.state());
  EXPECT_EQ(state["last_status"], "error");
  EXPECT_FALSE(state["window_clients"].contains("_beta"));
  EXPECT_TRUE(state.contains("resume_window_key"));
}

// The moment an integral generation may begin, by hand: 23:50 in Sao Paulo
// leaves 10 minutes of the day; the service's day turns at 00:00, so a start
// waits until 00:00:05 of the next day.
TEST(OrvalisSchedulerIntegralDay, AGenerationBeginsOnlyWhenItEndsOnItsOwnDay) {
  const std::string zone = "America/Sao_Paulo";
  const l::Instant late = l::from_local(2026, 3, 10, 23, 50, 0, zone);
  const l::Instant after_midnight = l::from_local(2026, 3, 11, 0, 0, 5, zone);
  struct Case {
    const char* name;
    l::Instant now;
    std::string quad_end;
    double expected;
    l::Instant start;
  } cases[] = {
      {"five minutes fit", late, "2026-04-30", 300, late},
      {"ten minutes do not", late, "2026-04-30", 600, after_midnight},
      {"twenty minutes do not", late, "2026-04-30", 1200, after_midnight},
      {"the quadrimestre's last day judges every later day alike", l::from_local(2026, 4, 30, 23, 50, 0, zone),
       "2026-04-30", 1200, l::from_local(2026, 4, 30, 23, 50, 0, zone)},
      {"a closed quadrimestre", l::from_local(2026, 5, 10, 23, 50, 0, zone), "2026-04-30", 1200,
       l::from_local(2026, 5, 10, 23, 50, 0, zone)},
      {"the morning has the whole day", l::from_local(2026, 3, 10, 1, 0, 0, zone), "2026-04-30", 1200,
       l::from_local(2026, 3, 10, 1, 0, 0, zone)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(l::to_iso(l::integral_generation_start(c.now, zone, c.quad_end, c.expected)), l::to_iso(c.start));
  }
}

// A run at 23:50 of an open quadrimestre: C2 integral, whose last generation
// took 5 minutes, starts at once; C3 integral, whose last one took 20 minutes
// (to its publication), waits for the next day before its first page.
TEST(OrvalisSchedulerRun, IntegralGenerationThatWouldCrossMidnightWaitsForTheNextDay) {
  Clients db;
  db.own.exec("UPDATE public.cd_clientes SET ativo = FALSE WHERE base = 'beta'");
  {
    quorvel::db::SchemaMigrationScope scope;
    auto c = quorvel::db::connect();
    quorvel::db::Cursor cur(*c);
    quorvel::indicators::ensure_integral_table(cur, "_alfa", "c2_acompanhamento_integral");
    c->commit();
  }
  db.own.exec("INSERT INTO public.orvalis_360_integral_geracoes_alfa (report, quadrimestre, generation_id, data_corte, "
              "status, last_id, page_rows, total_rows, published, message, started_at, updated_at, published_at) VALUES "
              "('c3_acompanhamento_integral', 'Q3.2025', 'g1', '2025-12-31', 'success', 0, 0, 0, TRUE, 'x', "
              "'2026-01-05 01:00:00+00', '2026-01-05 01:30:00+00', '2026-01-05 01:20:00+00'), "
              "('c2_acompanhamento_integral', 'Q3.2025', 'g2', '2025-12-31', 'ready', 0, 0, 0, FALSE, 'x', "
              "'2026-01-05 01:00:00+00', '2026-01-05 01:05:00+00', NULL)");
  const std::string zone = "America/Sao_Paulo";
  std::atomic<long long> now_us{l::from_local(2026, 3, 10, 23, 50, 0, zone).time_since_epoch().count()};
  l::Clock clock{[&] { return l::Instant(std::chrono::microseconds(now_us.load())); }, zone,
                 [&](std::chrono::microseconds span) { now_us += span.count(); }};
  FakeEngine engine;
  engine.clock = &clock;
  SchedulerRun run;
  ::testing::internal::CaptureStdout();
  const int status = l::scheduler_main(run.args(engine.url(), "c2_acompanhamento_integral,c3_acompanhamento_integral"), clock);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0) << out;
  std::map<std::string, std::string> first;
  const auto calls = engine.take();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string report = calls[i].value("report", "");
    if (!first.count(report)) first[report] = l::local_text(engine.times[i], zone);
  }
  EXPECT_EQ(first["c2_acompanhamento_integral"], "2026-03-10 23:50:00");
  EXPECT_EQ(first["c3_acompanhamento_integral"], "2026-03-11 00:00:05");
  EXPECT_NE(out.find("C3 integral aguardando a meia-noite"), std::string::npos) << out;
  EXPECT_EQ(detail(db, "orvalis360", "_alfa")["detalhes"]["c3_acompanhamento_integral"]["status"], "success");
}

TEST(OrvalisSchedulerRun, BusyLocksAndRefusals) {
  Clients db;
  FakeEngine engine;
  SchedulerRun run;
  {
    auto held = quorvel::loads::acquire_single_instance_lock(run.tmp.file("orvalis.lock"));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(l::scheduler_main(run.args(engine.url(), "cad_acomp")), 75);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Outra execucao ja esta em andamento: " + run.tmp.file("orvalis.lock") +
                  ". Nova checagem sera feita na proxima janela do agendador.\n");
  }
  {
    auto held = quorvel::loads::acquire_single_instance_lock(run.tmp.file("carga_execution.lock"));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(l::scheduler_main(run.args(engine.url(), "cad_acomp")), 75);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Outra execucao ja esta em andamento: " + run.tmp.file("carga_execution.lock") +
                  ". Outra carga esta em execucao; nenhuma tentativa foi registrada.\n");
    EXPECT_FALSE(quorvel::loads::lock_file_held(run.tmp.file("orvalis.lock")));
  }
  EXPECT_TRUE(engine.take().empty());
  EXPECT_FALSE(std::filesystem::exists(run.state()));
  // the listing: restricted to the cleaned bases, a base that cleans to nothing restricts nothing
  EXPECT_EQ(l::list_clients({"_alfa", "--"}).size(), 1u);
  EXPECT_EQ(l::list_clients({"--"}).size(), 2u);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(l::client_has_active_esus("_zeta"));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("_zeta ignorado: nao foi possivel verificar e-SUS ativo ("),
            std::string::npos);
  EXPECT_TRUE(l::client_has_active_esus("alfa"));
  // A base written with capitals names the client's tables as they are
  // created: folded to lower case.
  EXPECT_TRUE(l::client_has_active_esus("_Alfa"));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(l::scheduler_main({"--reports", "xyz"}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Relatorio invalido: xyz\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(l::scheduler_main({"--limit-cad", "muitos"}), 2);
  EXPECT_EQ(l::scheduler_main({"--sem-opcao"}), 2);
  ::testing::internal::GetCapturedStderr();
}

TEST(OrvalisSchedulerProgram, TerminationRecordsTheRunAsInterrupted) {
  Clients db;
  std::mutex m;
  std::condition_variable cv;
  bool release = false, asked = false;
  auto hanging = t::start_loopback_fake(
      [&](http::Request&) {
        std::unique_lock<std::mutex> g(m);
        asked = true;
        cv.notify_all();
        cv.wait_for(g, std::chrono::seconds(30), [&] { return release; });
        return t::json_answer({503, "{}"});
      },
      2);
  SchedulerRun run;
  const pid_t pid = run.spawn_runner(t::loopback_base(*hanging) + "/orvalis360/carga-agendada");
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return asked; })) << t::read_text(run.tmp.file("out.log"));
  }
  ::kill(pid, SIGTERM);
  const auto st = l::wait_for(pid, std::chrono::seconds(8));
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
    cv.notify_all();
  }
  ASSERT_FALSE(st.timed_out);
  EXPECT_EQ(st.code, 1) << t::read_text(run.tmp.file("out.log"));
  auto runs = db.rows("SELECT status, message FROM public.carga_quorvel_execucoes");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "error");
  EXPECT_EQ(runs[0]["message"], l::service_stopped_message());
  EXPECT_EQ(detail(db, "orvalis360", "_alfa")["status"], "error");
  EXPECT_EQ(db.rows("SELECT message FROM public.carga_quorvel_clientes")[0]["message"], l::service_stopped_message());
  auto state = l::load_scheduler_state(run.state());
  EXPECT_EQ(state["last_status"], "error");
  EXPECT_EQ(state["last_message"], l::service_stopped_message());
  EXPECT_TRUE(state.contains("resume_window_key"));
}

// A round stopped after its first page (the load service's stop reaches its
// runner as SIGTERM, whether the service was stopped or killed): the runner
// ends its run with everything the run held, so the report's control, which
// the first page set running, tells the stop at once instead of a load under
// way for as long as the service stays down.
TEST(OrvalisSchedulerProgram, TerminationAfterAPageClosesTheReportControlWithTheRun) {
  Clients db;
  db.own.exec("CREATE TABLE public.orvalis_360_controle (base TEXT, painel TEXT, report TEXT, quadrimestre TEXT, "
              "status TEXT, message TEXT, finished_at TIMESTAMPTZ, updated_at TIMESTAMPTZ)");
  std::mutex m;
  std::condition_variable cv;
  bool release = false, second_page = false;
  int pages = 0;
  auto engine = t::start_loopback_fake(
      [&](http::Request& req) {
        std::unique_lock<std::mutex> g(m);
        if (++pages == 1) {
          // the first page of cad_acomp takes the report, as the engine does
          const ordered_json body = ordered_json::parse(req.body);
          quorvel::db::execute("INSERT INTO public.orvalis_360_controle VALUES ($1, 'orvalis_360', $2, $3, "
                               "'running', 'Atualizacao em andamento', NULL, now())",
                               {body.value("base", ""), body.value("report", ""), body.value("quad", "")});
          return t::json_answer({200, "{\"status\": true, \"page_rows\": 1000, \"total_rows\": 1000, \"last_id\": 40, "
                                      "\"processed_rows\": 1000, \"controle_atualizacao\": {\"status\": \"running\"}}"});
        }
        second_page = true;
        cv.notify_all();
        cv.wait_for(g, std::chrono::seconds(30), [&] { return release; });
        return t::json_answer({503, "{}"});
      },
      2);
  SchedulerRun run;
  const pid_t pid = run.spawn_runner(t::loopback_base(*engine) + "/orvalis360/carga-agendada");
  bool asked = false;
  {
    std::unique_lock<std::mutex> g(m);
    asked = cv.wait_for(g, std::chrono::seconds(30), [&] { return second_page; });
  }
  if (asked) ::kill(pid, SIGTERM);
  const auto st = l::wait_for(pid, std::chrono::seconds(asked ? 8 : 0));
  if (st.timed_out) {
    ::kill(pid, SIGKILL);
    l::wait_for(pid, std::chrono::seconds(8));
  }
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(asked) << t::read_text(run.tmp.file("out.log"));
  ASSERT_FALSE(st.timed_out);
  EXPECT_EQ(st.code, 1) << t::read_text(run.tmp.file("out.log"));
  auto runs = db.rows("SELECT status, message FROM public.carga_quorvel_execucoes");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (ordered_json{{"status", "error"}, {"message", l::service_stopped_message()}}));
  EXPECT_EQ(detail(db, "orvalis360", "_alfa")["detalhes"]["cad_acomp"]["status"], "error");
  auto control = db.rows("SELECT base, status, message, finished_at IS NOT NULL AS ended FROM public.orvalis_360_controle");
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0], (ordered_json{{"base", "_alfa"},
                                      {"status", "error"},
                                      {"message", "Carga interrompida antes do fim: o serviço de cargas foi parado. "
                                                  "Execute a carga novamente."},
                                      {"ended", true}}));
}
