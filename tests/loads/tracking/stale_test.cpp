// The sweep of silent load runs: client rows, runs (with the heartbeat of
// their client writes) and control rows closed as interrupted, and the
// manual start that sweeps first.
#include "loads/tracking/stale.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "loads/runners/bookkeeping.hpp"
#include "loads/service/manual_queue.hpp"
#include "platform/log.hpp"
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
