// The sweep of silent load runs: client rows, runs (with the heartbeat of
// their client writes) and control rows closed as interrupted, and the
// manual start that sweeps first.
#include "loads/tracking/stale.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "indicators/engine/load_end.hpp"
#include "loads/runners/bookkeeping.hpp"
#include "loads/service/manual_queue.hpp"
#include "loads/tracking/runs.hpp"
#include "platform/log.hpp"
#include "settings/run_recovery.hpp"
#include "support/ended_load.hpp"
#include "support/load_clients.hpp"
#include "support/log_capture.hpp"
#include "support/own_database_away.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
using nlohmann::ordered_json;

namespace {

struct StaleWorld : t::LoadClients {
  // A run of `age` ago, last written `written` ago.
  long long run(const std::string& age, const std::string& written) {
    own.exec("INSERT INTO public.carga_quorvel_execucoes (tarefa, status, started_at, updated_at) VALUES "
             "('pbf_saude', 'running', now() - interval '" + age + "', now() - interval '" + written + "')");
    return rows("SELECT max(id_execucao) AS id FROM public.carga_quorvel_execucoes")[0]["id"].get<long long>();
  }
  void client(long long run, const std::string& base, const std::string& status, const std::string& written,
              const std::string& detalhes = "{}") {
    own.exec("INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, detalhes, "
             "updated_at) VALUES (" + std::to_string(run) + ", 'pbf_saude', '" + base + "', '" + base + "', '" +
             status + "', '" + detalhes + "'::jsonb, now() - interval '" + written + "')");
  }
  ordered_json run_row(long long id) const {
    return rows("SELECT status, message FROM public.carga_quorvel_execucoes WHERE id_execucao = " + std::to_string(id))[0];
  }
  ordered_json client_row(long long id, const std::string& base) const {
    return rows("SELECT status, message, detalhes FROM public.carga_quorvel_clientes WHERE id_execucao = " +
                std::to_string(id) + " AND base = '" + base + "'")[0];
  }
};

}  // namespace

TEST(StaleRuns, SweepClosesWhatWentSilent) {
  StaleWorld w;
  w.own.exec("CREATE TABLE public.pbf_saude_controle (status TEXT, finished_at TIMESTAMPTZ, message TEXT, updated_at TIMESTAMPTZ)");
  w.own.exec("INSERT INTO public.pbf_saude_controle VALUES ('running', NULL, '', now() - interval '3 hours'), "
             "('pending', NULL, '', now() - interval '3 hours'), ('running', NULL, '', now())");
  const long long done = w.run("3 hours", "3 hours");
  w.client(done, "_a", "success", "3 hours");
  const long long failed = w.run("3 hours", "3 hours");
  w.client(failed, "_b", "error", "3 hours");
  const long long empty = w.run("3 hours", "3 hours");
  const long long waiting = w.run("3 hours", "3 hours");
  w.client(waiting, "_c", "pending", "2 minutes");
  const long long silent_client = w.run("3 hours", "3 hours");
  w.client(silent_client, "_d", "running", "3 hours",
           R"({"pbf_saude": {"status": "running", "message": "FAI"}, "outro": {"status": "success", "message": "ok"}, "x": 3})");
  w.client(silent_client, "_e", "success", "3 hours");
  const long long beating = w.run("3 hours", "1 minute");  // its clients still write

  l::quorvel_mark_stale_running(60, true);  // 60 s still means 300 s
  EXPECT_EQ(w.run_row(done)["status"], "partial");
  EXPECT_EQ(w.run_row(done)["message"], l::STALE_CLOSING_MESSAGE);
  EXPECT_EQ(w.run_row(failed)["status"], "error");
  EXPECT_EQ(w.run_row(empty)["status"], "error");
  EXPECT_EQ(w.run_row(waiting)["status"], "running");
  EXPECT_EQ(w.run_row(beating)["status"], "running");
  // the silent client is closed, and its run with it (a client succeeded)
  const auto d = w.client_row(silent_client, "_d");
  EXPECT_EQ(d["status"], "error");
  EXPECT_EQ(d["detalhes"]["pbf_saude"]["status"], "error");
  EXPECT_EQ(d["detalhes"]["pbf_saude"]["message"], l::STALE_CLOSING_MESSAGE);
  EXPECT_TRUE(d["detalhes"]["pbf_saude"].contains("finished_at"));
  EXPECT_EQ(d["detalhes"]["outro"]["message"], "ok");
  EXPECT_EQ(d["detalhes"]["x"], 3);
  EXPECT_EQ(w.run_row(silent_client)["status"], "partial");
  const auto controls = w.rows("SELECT status FROM public.pbf_saude_controle ORDER BY status");
  EXPECT_EQ(controls[0]["status"], "error");
  EXPECT_EQ(controls[1]["status"], "pending");
  EXPECT_EQ(controls[2]["status"], "running");
}

TEST(StaleRuns, ClientWritesKeepTheirRunAliveAndAManualStartSweepsFirst) {
  StaleWorld w;
  const long long run = w.run("3 hours", "3 hours");
  l::manual_client_report(run, "pbf_saude", "_a", "A", "pbf_saude", "running", "FAI em execução.");
  l::quorvel_mark_stale_running(7200, true);
  EXPECT_EQ(w.run_row(run)["status"], "running");

  const long long old = w.run("3 hours", "3 hours");
  w.client(old, "_b", "running", "3 hours");
  const long long fresh = l::manual_start_execution("pbf_saude", "202601", false, "");
  EXPECT_EQ(w.run_row(old)["status"], "error");
  EXPECT_EQ(w.client_row(old, "_b")["message"], l::STALE_CLOSING_MESSAGE);
  EXPECT_EQ(w.run_row(fresh)["status"], "running");
  // closing a run leaves none of its clients open
  l::manual_client_start(fresh, "pbf_saude", "_c", "C", "Carga");
  l::manual_finish_execution(fresh, "error", "Carga manual nao iniciada.");
  EXPECT_EQ(w.client_row(fresh, "_c")["status"], "error");
  EXPECT_EQ(w.client_row(fresh, "_c")["message"], "Carga manual nao iniciada.");
}

// A sweep that cannot write leaves every row as it was and writes one error
// line to the routes' log instead of failing its caller.
TEST(StaleRuns, AFailedSweepIsLoggedAndChangesNothing) {
  StaleWorld w;
  const long long run = w.run("3 hours", "3 hours");
  w.own.exec("ALTER TABLE public.carga_quorvel_clientes RENAME TO carga_quorvel_clientes_fora");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto logger = quorvel::log::channel("app.routes");
  logger->sinks().push_back(sink);
  l::quorvel_mark_stale_running(7200, true);
  logger->sinks().pop_back();
  w.own.exec("ALTER TABLE public.carga_quorvel_clientes_fora RENAME TO carga_quorvel_clientes");
  EXPECT_EQ(w.run_row(run)["status"], "running");
  const auto lines = sink->last_raw();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  const std::string text(lines[0].payload.data(), lines[0].payload.size());
  // The log text, then the trace of the statement that failed.
  EXPECT_TRUE(quorvel::testing::failure_line(text, "Falha ao encerrar registros obsoletos do quorvel de cargas.",
                                             "db::Connection::"));
}

// A sweep put off because the own database is away writes no line of its
// own: the process's outage notice tells the outage once and counts each
// sweep put off.
TEST(StaleRuns, ASweepWhileTheOwnDatabaseIsAwayIsToldByTheOutageNotice) {
  StaleWorld w;
  quorvel::testing::LogCapture routes(quorvel::log::channel("app.routes"));
  quorvel::testing::LogCapture told(spdlog::default_logger());
  {
    quorvel::testing::OwnDatabaseAway away;
    for (int sweep = 0; sweep < 3; ++sweep) l::quorvel_mark_stale_running(7200, true);
  }
  EXPECT_EQ(routes.entries(), std::vector<std::string>{});
  EXPECT_TRUE(quorvel::testing::told_passes_put_off(told.entries(), 3));
}

// A run that recorded its process's key is judged by its process, not by
// its silence: a load waiting on a big PEC may write nothing for hours. One
// silent past the bound whose process lives (its key held, or its key's
// session just cut by the server and its sign of life fresh) keeps its run,
// its client row, the control of its client and period and the control its
// load holds under its key. One whose process has ended closes as the runs
// of an ended process do, with all it holds, in that end's words. A run of
// old that recorded no key still closes by its silence alone.
TEST(StaleRuns, ASilentRunIsJudgedByItsProcessWhenItRecordedOne) {
  const std::string cut =
      "Carga interrompida antes do fim: o processo da carga terminou sem registrar o fim. Execute a carga novamente.";
  const struct {
    const char* name;
    bool key_held;
    int signed_ago;  // seconds
    bool ended;
  } processes[] = {
      {"its process lives", true, 0, false},
      {"its key's session just cut", false, 0, false},
      {"its process ended", false, 60, true},
  };
  for (const auto& p : processes) {
    SCOPED_TRACE(p.name);
    StaleWorld w;
    ASSERT_TRUE(t::own_database_up_past(quorvel::settings::PROCESS_SILENT_SECONDS));
    w.own.exec("CREATE TABLE public.orvalis_360_controle (base TEXT, painel TEXT, report TEXT, quadrimestre TEXT, "
               "status TEXT, message TEXT, started_at TIMESTAMPTZ, finished_at TIMESTAMPTZ, updated_at TIMESTAMPTZ, "
               "carga_dona TEXT)");
    t::RunOfAProcess load("orvalis360", "Q2.2025", "_mun", "cad_acomp");
    const std::string id = std::to_string(load.id);
    w.own.exec("UPDATE public.carga_quorvel_execucoes SET started_at = now() - interval '3 hours', "
               "updated_at = now() - interval '3 hours' WHERE id_execucao = " + id);
    w.own.exec("UPDATE public.carga_quorvel_clientes SET started_at = now() - interval '3 hours', "
               "updated_at = now() - interval '3 hours' WHERE id_execucao = " + id);
    // the control of its client and period, and one its load holds under its key (of another period)
    w.own.exec("INSERT INTO public.orvalis_360_controle VALUES ('_mun', 'orvalis_360', 'cad_acomp', 'Q2.2025', "
               "'running', 'Atualizacao iniciada', now() - interval '3 hours', NULL, now() - interval '3 hours', NULL), "
               "('_mun', 'orvalis_360', 'c1_mais_acesso', 'Q1.2025', 'running', 'Atualizacao iniciada', "
               "now() - interval '3 hours', NULL, now() - interval '3 hours', '" +
               quorvel::indicators::new_load_key(load.id) + "')");
    load.signed_seconds_ago(p.signed_ago);
    if (!p.key_held) load.end_process();
    const long long old = w.run("3 hours", "3 hours");
    w.client(old, "_b", "running", "3 hours");

    l::quorvel_mark_stale_running(7200, true);
    const std::string message = p.ended ? l::ENDED_PROCESS_MESSAGE : "Execucao iniciada";
    const auto run = w.run_row(load.id);
    EXPECT_EQ(run["status"], p.ended ? "error" : "running");
    if (p.ended) {
      EXPECT_EQ(run["message"], l::ENDED_PROCESS_MESSAGE);
    }
    const auto client = w.client_row(load.id, "_mun");
    EXPECT_EQ(client["status"], p.ended ? "error" : "running");
    EXPECT_EQ(client["message"], message);
    EXPECT_EQ(client["detalhes"]["cad_acomp"]["status"], p.ended ? "error" : "running");
    const auto controls = w.rows("SELECT report, status, message FROM public.orvalis_360_controle ORDER BY report");
    for (const auto& c : controls)
      EXPECT_EQ(c, (ordered_json{{"report", c["report"]},
                                 {"status", p.ended ? "error" : "running"},
                                 {"message", p.ended ? cut : "Atualizacao iniciada"}}));
    EXPECT_EQ(w.run_row(old), (ordered_json{{"status", "error"}, {"message", l::STALE_CLOSING_MESSAGE}}));
    EXPECT_EQ(w.client_row(old, "_b")["status"], "error");
  }
}

// A silent run closes "partial" when one of its clients succeeded and
// "error" when none did, the same whether it recorded no key (closed by its
// silence) or its process has ended (closed with all it holds): two runs
// alike but for the key end alike.
TEST(StaleRuns, ASilentRunWithASucceededClientClosesPartialWhateverClosesIt) {
  const struct {
    const char* name;
    const char* second_client;  // the status of its other client, silent too
    const char* status;
  } cases[] = {
      {"one client succeeded", "success", "partial"},
      {"no client succeeded", "error", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StaleWorld w;
    ASSERT_TRUE(t::own_database_up_past(quorvel::settings::PROCESS_SILENT_SECONDS));
    const long long keyless = w.run("3 hours", "3 hours");
    w.client(keyless, "_mun", "running", "3 hours");
    w.client(keyless, "_b", c.second_client, "3 hours");
    t::RunOfAProcess ended("pbf_saude", "202601", "_mun", "pbf_saude");
    w.client(ended.id, "_b", c.second_client, "3 hours");
    w.own.exec("UPDATE public.carga_quorvel_execucoes SET started_at = now() - interval '3 hours', "
               "updated_at = now() - interval '3 hours' WHERE id_execucao = " + std::to_string(ended.id));
    w.own.exec("UPDATE public.carga_quorvel_clientes SET updated_at = now() - interval '3 hours' "
               "WHERE id_execucao = " + std::to_string(ended.id));
    ended.signed_seconds_ago(60);
    ended.end_process();

    l::quorvel_mark_stale_running(7200, true);
    EXPECT_EQ(w.run_row(keyless), (ordered_json{{"status", c.status}, {"message", l::STALE_CLOSING_MESSAGE}}));
    EXPECT_EQ(w.run_row(ended.id), (ordered_json{{"status", c.status}, {"message", l::ENDED_PROCESS_MESSAGE}}));
    EXPECT_EQ(w.client_row(ended.id, "_mun")["status"], "error");
    EXPECT_EQ(w.client_row(ended.id, "_b")["status"], c.second_client);
  }
}
