// The load service's own clean stop, as installed (bin/quorvel-carga): the
// loads it runs itself and those of the runners its worker starts end, told
// as the stop, before it leaves; and a person's load whose driver no longer
// reaches the service, or gets no answer in time, tells that in Portuguese,
// never the driver's own text or the service's address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/schema_gate.hpp"
#include "indicators/engine/carga_token.hpp"
#include "indicators/manual/hooks.hpp"
#include "indicators/manual/request.hpp"
#include "indicators/manual/worker.hpp"
#include "loads/scheduler/locks.hpp"
#include "loads/service/process.hpp"
#include "loads/tracking/board_payload.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "settings/run_recovery.hpp"
#include "support/child_process.hpp"
#include "support/ended_load.hpp"
#include "support/client_tables.hpp"
#include "support/engine_world.hpp"
#include "support/load_clients.hpp"
#include "support/installed_load_service.hpp"
#include "support/load_service_client.hpp"
#include "support/load_side.hpp"
#include "support/own_cluster.hpp"
#include "support/pbf_world.hpp"
#include "support/tracked_manual_loads.hpp"
#include "installed_processes.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
namespace db = quorvel::db;
using nlohmann::ordered_json;

namespace {

constexpr const char* kSecret = "segredo-de-teste";
constexpr const char* kStopped =
    "Carga interrompida antes do fim: o serviço de cargas foi parado. Execute a carga novamente.";

// The load service without its worker, on a free loopback port.
struct LoadService {
  t::TempFolder tmp;
  int port = t::free_port();
  pid_t pid = 0;
  bool reaped = false;

  // A person's loads drive their pages through the service's own port,
  // pausing `page_pause` seconds between two (none: the installation's).
  explicit LoadService(std::optional<int> page_pause = std::nullopt) {
    l::SpawnOptions o = t::installed_load_service(tmp, port, kSecret, tmp.file("service.log"));
    if (page_pause) {
      o.env["QUORVEL_V2_CARGA_API_URL"] = "http://127.0.0.1:" + std::to_string(port) + "/orvalis360/carga-agendada";
      o.env["ORVALIS_CARGA_MANUAL_SLEEP"] = std::to_string(*page_pause);
    }
    pid = l::spawn_process(o);
    ::close(o.output_fd);
  }
  ~LoadService() {
    if (reaped) return;
    ::kill(pid, SIGKILL);
    l::wait_for(pid, std::chrono::seconds(10));
  }
  // SIGTERM, as an update or an operator stops it; true once it has left.
  bool stop() {
    ::kill(pid, SIGTERM);
    reaped = !l::wait_for(pid, std::chrono::seconds(60)).timed_out;
    return reaped;
  }
  std::string log() const { return t::read_text(tmp.file("service.log")); }
  // Its health page answers (it listens).
  bool answers() { return t::load_service_answers(port); }
  // It answers and its start's own work is done (the close of the runs left
  // open, then the worker: said by a line either way).
  bool up() {
    return answers() && t::eventually([&] { return log().find("gendador automatico de cargas") != std::string::npos; },
                                      std::chrono::seconds(60));
  }
  ordered_json post(const std::string& path, const std::string& body) {
    quorvel::http_client::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.body = body;
    req.headers = {{"Content-Type", "application/json"},
                   {std::string(quorvel::indicators::CARGA_TOKEN_HEADER), quorvel::indicators::carga_token_for(kSecret)}};
    req.timeout = std::chrono::seconds(60);
    const auto res = quorvel::http_client::send(req);
    EXPECT_EQ(res.status, 200) << res.body;
    return quorvel::json::parse_or_discarded(res.body);
  }
};

ordered_json one(const std::string& sql) {
  auto row = db::fetch_one(sql);
  return row ? ordered_json(*row) : ordered_json();
}

// The load service's own server, with its client "alfa".
struct OwnServerWithAClient {
  t::OwnCluster cluster;
  t::ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
  t::LoadClients own;
  OwnServerWithAClient() { own.add("alfa", "Alfa", true, true); }
};

// A job posted while another load holds the global load lock (kept in
// `other`): it waits behind it. Its run.
long long job_behind_another_load(LoadService& service, l::LockHandle& other, const std::string& route,
                                  const std::string& body) {
  other = l::acquire_carga_execution_lock(service.tmp.path());
  return service.post(route, body).value("id_execucao", 0LL);
}

// Whether the service at `port` has begun its stop (the loads' stop asked):
// a load route then refuses in the stop's words, or its listener is closed.
// Asked with a load it refuses anyway while it runs (no such client).
bool stopping(int port) {
  try {
    quorvel::http_client::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/quorvel/lotacoes-ativas-manual";
    req.body = R"({"base": "nenhum"})";
    req.headers = {{"Content-Type", "application/json"},
                   {std::string(quorvel::indicators::CARGA_TOKEN_HEADER), quorvel::indicators::carga_token_for(kSecret)}};
    return quorvel::http_client::send(req).status == 503;
  } catch (const quorvel::http_client::Error&) {
    return true;
  }
}

// How many sessions of the PEC database `name` wait on a lock, but `holder`'s.
int waiting_on_the_pec(const std::string& name, const std::string& holder) {
  return one("SELECT count(*)::int AS n FROM pg_stat_activity WHERE datname = '" + name + "' AND pid <> " + holder +
             " AND wait_event_type = 'Lock'")["n"].get<int>();
}

// The stopped service leaves by itself, exit 0, the run `run` closed in the
// stop's words.
void expect_left_with_its_run_stopped(LoadService& service, long long run) {
  const l::ExitStatus st = l::wait_for(service.pid, std::chrono::seconds(20));
  service.reaped = !st.timed_out;
  ASSERT_TRUE(service.reaped) << service.log();
  EXPECT_EQ(st.code, 0) << service.log();
  EXPECT_EQ(one("SELECT status, message FROM public.carga_quorvel_execucoes WHERE id_execucao = " + std::to_string(run)),
            (ordered_json{{"status", "error"}, {"message", kStopped}}))
      << service.log();
}

// The service SIGTERMed while the job `route` started (`run`) waits on a
// lock of `pec_table` in the PEC at `pec`, the lock let go once the service
// is stopping, so that the batch under way ends inside the stop: the service
// leaves by itself, exit 0, the run closed in the stop's words.
void stop_inside_a_batch(LoadService& service, const db::Keywords& pec, const std::string& pec_table,
                         const std::string& route, const std::string& body, long long& run) {
  auto pec_lock = db::Connection::open(pec);
  pec_lock->exec("LOCK TABLE public." + pec_table + " IN ACCESS EXCLUSIVE MODE");
  const std::string holder = pec_lock->exec("SELECT pg_backend_pid()::text AS p").rows.at(0)["p"];
  ASSERT_TRUE(service.up()) << service.log();
  run = service.post(route, body).value("id_execucao", 0LL);
  ASSERT_GT(run, 0) << service.log();
  EXPECT_TRUE(t::eventually([&] { return waiting_on_the_pec(pec.at("dbname"), holder) == 1; }, std::chrono::seconds(60)))
      << service.log();
  ::kill(service.pid, SIGTERM);
  EXPECT_TRUE(t::eventually([&] { return stopping(service.port); }));
  pec_lock->rollback();  // the batch under way ends inside the stop
  expect_left_with_its_run_stopped(service, run);
}

class ServiceStop : public t::PbfWebWorld {
protected:
  void SetUp() override { clear_pbf(); }
  void TearDown() override {
    db::execute("DELETE FROM public.carga_quorvel_execucoes WHERE tarefa IN ('pbf_saude', 'producao', 'lotacoes_ativas')");
  }
};

}  // namespace

// Each pool's job under way (its first PEC read waits on a table held here),
// and a second load of the same kind queued behind it, when the service is
// stopped: the service refuses new loads in the stop's words, leaves by
// itself within what stops it (a process manager kills after 20 s) without
// crashing, and before it leaves both runs, their client rows and the PBF
// stage end in the stop's words, so nothing reads as under way while the
// service is down. The held reads never end in the stop's time: the jobs
// stop with the process, a cut the stop tells in its line and its status (1).
TEST_F(ServiceStop, ACleanStopEndsThePoolsJobsAndTheOnesQueuedBehindThemBeforeItLeaves) {
  struct Case {
    const char* route;
    const char* body;
    const char* pec_table;  // what the job's first PEC read waits on
  } cases[] = {
      {"/quorvel/pbf-manual", R"({"base": "cidadea", "vigencia": "2025-01"})", "tb_cidadao_bolsa_familia"},
      {"/quorvel/producao-manual", R"({"base": "cidadea", "year": 2025})", "tb_fat_atendimento_individual"},
      {"/quorvel/lotacoes-ativas-manual", R"({"base": "cidadea"})", "tb_prof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    clear_pbf();
    auto pec_lock = db::Connection::open(pec_->keywords());
    pec_lock->exec(std::string("LOCK TABLE public.") + c.pec_table + " IN ACCESS EXCLUSIVE MODE");
    const std::string holder = pec_lock->exec("SELECT pg_backend_pid()::text AS p").rows.at(0)["p"];
    LoadService service;
    ASSERT_TRUE(service.up()) << service.log();
    const long long running = service.post(c.route, c.body).value("id_execucao", 0LL);
    const long long queued = service.post(c.route, c.body).value("id_execucao", 0LL);
    ASSERT_GT(running, 0) << service.log();
    ASSERT_GT(queued, 0) << service.log();
    const bool waiting = t::eventually([&] {
      return one("SELECT count(*)::int AS n FROM pg_stat_activity WHERE datname = '" + pec_->name() +
                 "' AND pid <> " + holder + " AND wait_event_type = 'Lock'")["n"] == 1;
    }, std::chrono::seconds(60));
    EXPECT_TRUE(waiting) << service.log();
    ::kill(service.pid, SIGTERM);
    // taken for a stop as soon as it begins: new loads are refused in words, or not reached at all
    const auto refused = t::eventually([&] {
      try {
        quorvel::http_client::Request req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(service.port) + c.route;
        req.body = c.body;
        req.headers = {{"Content-Type", "application/json"},
                       {std::string(quorvel::indicators::CARGA_TOKEN_HEADER),
                        quorvel::indicators::carga_token_for(kSecret)}};
        const auto res = quorvel::http_client::send(req);
        EXPECT_EQ(res.status, 503) << res.body;
        return true;
      } catch (const quorvel::http_client::Error&) {
        return true;
      }
    });
    EXPECT_TRUE(refused);
    const l::ExitStatus st = l::wait_for(service.pid, std::chrono::seconds(20));
    service.reaped = !st.timed_out;
    pec_lock->rollback();
    ASSERT_TRUE(service.reaped) << service.log();
    EXPECT_FALSE(st.signaled) << st.signal << service.log();
    // the stop cut the held jobs: its status and its line say so
    EXPECT_EQ(st.code, 1) << service.log();
    EXPECT_NE(service.log().find("carga(s) nao terminaram a tempo; encerradas com o processo."), std::string::npos)
        << service.log();
    for (long long run : {running, queued}) {
      const std::string id = std::to_string(run);
      EXPECT_EQ(one("SELECT status, message FROM public.carga_quorvel_execucoes WHERE id_execucao = " + id),
                (ordered_json{{"status", "error"}, {"message", kStopped}}))
          << service.log();
      const ordered_json left = one("SELECT count(*)::int AS n FROM public.carga_quorvel_clientes WHERE id_execucao = " +
                                    id + " AND (status <> 'error' OR message <> '" + kStopped + "')");
      EXPECT_EQ(left["n"], 0) << id << service.log();
    }
    EXPECT_EQ(one("SELECT count(*)::int AS n FROM public.carga_quorvel_clientes WHERE id_execucao = " +
                  std::to_string(running))["n"],
              1);
    if (std::string(c.route) == "/quorvel/pbf-manual") {
      EXPECT_EQ(one("SELECT status, message FROM public.pbf_saude_controle WHERE etapa = 'BENEFICIARIO'"),
                (ordered_json{{"status", "error"}, {"message", kStopped}}));
      EXPECT_FALSE(db::fetch_one("SELECT 1 FROM public.pbf_saude_controle WHERE status = 'running'").has_value());
    }
    // the production form whose batch the PEC held, written "running" before its read
    if (std::string(c.route) == "/quorvel/producao-manual") {
      EXPECT_EQ(one("SELECT status, message FROM public.producao_resumo_controle WHERE base = 'cidadea' "
                    "AND ano = 2025 AND ficha = 'FAI'"),
                (ordered_json{{"status", "error"}, {"message", kStopped}}))
          << service.log();
      EXPECT_FALSE(db::fetch_one("SELECT 1 FROM public.producao_resumo_controle WHERE status = 'running'").has_value());
    }
  }
}

// Each pool's job whose batch (or client) the PEC lets end once the stop has
// begun: the job stops at its next batch or client, so what it had not begun
// stays unbegun and ends in the stop's words; the run reads as stopped; and
// the process's end writes the PEC borrows it metered.
TEST_F(ServiceStop, APoolsJobWhoseBatchEndsInsideTheStopStopsAtItsNextBatch) {
  // a second client on the same PEC, for the allocation job's next client
  {
    db::SchemaMigrationScope scope;
    t::create_client_core_tables("_cidadeb");
  }
  db::execute("DELETE FROM public.rl_integrador_cidadeb");
  db::execute("INSERT INTO public.rl_integrador_cidadeb SELECT * FROM public.rl_integrador_cidadea");
  struct Case {
    const char* route;
    const char* body;
    const char* pec_table;  // what the job's first PEC read waits on
    std::string unbegun;    // what the job had not begun when its batch ended (count 0)
  } cases[] = {
      {"/quorvel/pbf-manual", R"({"base": "cidadea", "vigencia": "2025-01", "limit": 1})", "tb_cidadao_bolsa_familia",
       "SELECT count(*)::int AS n FROM public.pbf_saude_controle WHERE etapa <> 'BENEFICIARIO' "
       "AND started_at IS NOT NULL"},
      {"/quorvel/lotacoes-ativas-manual", R"({"base": "todos"})", "tb_prof",
       "SELECT count(*)::int AS n FROM public.carga_quorvel_clientes WHERE tarefa = 'lotacoes_ativas' "
       "AND ltrim(base, '_') = 'cidadeb' AND (status <> 'error' OR message <> '" + std::string(kStopped) + "')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    clear_pbf();
    db::execute("DELETE FROM public.carga_quorvel_execucoes");
    db::execute("DELETE FROM public.esus_conexao_medicao");
    LoadService service;
    long long run = 0;
    stop_inside_a_batch(service, pec_->keywords(), c.pec_table, c.route, c.body, run);
    if (HasFatalFailure()) return;
    EXPECT_EQ(one(c.unbegun)["n"], 0) << service.log();
    // Its end ran the steps registered for it: the metering's last write
    // keeps the PEC borrows of the job it stopped.
    EXPECT_GT(one("SELECT coalesce(sum(emprestimos), 0)::int AS n FROM public.esus_conexao_medicao WHERE processo = "
                  "'quorvel-carga'")["n"].get<int>(),
              0)
        << service.log();
  }
  db::execute("UPDATE public.rl_integrador_cidadeb SET active = FALSE");
}

// The PBF and production runners the service's worker starts, stopped with
// the service (SIGTERM) while the runner's first batch waits on the PEC:
// held for the whole stop (the runner's own stop closes what its load left
// without it, within the 4 s its worker gives it), or let go a moment into
// the stop (the load stops at its next batch and closes its run itself).
// Either way the service leaves by itself, and the run, its client row and
// detail and the PBF stages end in the stop's words, with nothing written
// after that close.
TEST_F(ServiceStop, TheRunnersStopTellsTheStopOnEveryRowAndWritesNothingAfterItsClose) {
  struct Case {
    const char* task;
    const char* pec_table;  // what the load's first batch reads
    bool let_go;            // the PEC lets the batch end a moment into the stop
  } cases[] = {
      {"pbf_saude", "tb_cidadao_bolsa_familia", false},
      {"pbf_saude", "tb_cidadao_bolsa_familia", true},
      {"producao", "tb_fat_atendimento_individual", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.task) + (c.let_go ? ", the batch let go" : ", the batch held"));
    clear_pbf();
    db::execute("DELETE FROM public.carga_quorvel_execucoes WHERE tarefa IN ('pbf_saude', 'producao')");
    auto pec_lock = db::Connection::open(pec_->keywords());
    pec_lock->exec(std::string("LOCK TABLE public.") + c.pec_table + " IN ACCESS EXCLUSIVE MODE");
    const std::string holder = pec_lock->exec("SELECT pg_backend_pid()::text AS p").rows.at(0)["p"];
    const bool pbf = std::string(c.task) == "pbf_saude";
    t::InstalledService installed;
    installed.start(kSecret, {{"QUORVEL_V2_BUILD_AUTOSTART_SAUDE_FISCAL_SCHEDULER", "0"},
                              {"QUORVEL_V2_BUILD_AUTOSTART_PBF_SCHEDULER", pbf ? "1" : "0"},
                              {"QUORVEL_V2_BUILD_AUTOSTART_PRODUCAO_SCHEDULER", pbf ? "0" : "1"},
                              {"QUORVEL_V2_BUILD_AUTOSTART_LOTACOES_SCHEDULER", "0"},
                              {"QUORVEL_V2_BUILD_PBF_VIGENCIA", t::PBF_VIGENCIA},
                              {"QUORVEL_V2_BUILD_PBF_BASES", "cidadea"},
                              {"QUORVEL_V2_BUILD_PBF_LIMIT", "1"},  // a row a batch
                              {"QUORVEL_V2_BUILD_PRODUCAO_YEAR", "2025"},
                              {"QUORVEL_V2_BUILD_PRODUCAO_BASES", "cidadea"},
                              {"QUORVEL_V2_BUILD_CARGA_SCHEDULER_WINDOW", ""},  // at any hour
                              {"QUORVEL_V2_BUILD_CARGA_SCHEDULER_DAILY_START", ""}});
    // the runner's run open and its first batch waiting on the PEC
    const bool waiting = t::eventually([&] {
      return one("SELECT count(*)::int AS n FROM pg_stat_activity WHERE datname = '" + pec_->name() +
                 "' AND pid <> " + holder + " AND wait_event_type = 'Lock'")["n"] == 1;
    }, std::chrono::seconds(120));
    const ordered_json open = one("SELECT id_execucao, pid, status FROM public.carga_quorvel_execucoes WHERE tarefa = '" +
                                  std::string(c.task) + "'");
    installed.see(open.is_object() && open["pid"].is_number() ? open["pid"].get<long>() : 0);
    ASSERT_TRUE(waiting) << installed.log();
    ASSERT_TRUE(open.is_object()) << installed.log();
    ASSERT_EQ(open["status"], "running") << installed.log();
    ASSERT_EQ(installed.started.size(), 2u) << installed.log();  // the worker and the runner

    ::kill(installed.service, SIGTERM);
    if (c.let_go) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      pec_lock->rollback();
    }
    // within what stops it (a process manager kills after 20 s), by itself
    const l::ExitStatus st = l::wait_for(installed.service, std::chrono::seconds(20));
    installed.reaped = !st.timed_out;
    bool ended = true;
    for (const t::Seen& seen : installed.started) ended = seen.ends_within(std::chrono::seconds(30)) && ended;
    if (!c.let_go) pec_lock->rollback();
    ASSERT_TRUE(installed.reaped) << installed.log();
    EXPECT_FALSE(st.signaled) << st.signal << installed.log();
    EXPECT_EQ(st.code, 0) << installed.log();
    EXPECT_TRUE(ended) << installed.log();

    const std::string id = std::to_string(open["id_execucao"].get<long long>());
    EXPECT_EQ(one("SELECT status, message FROM public.carga_quorvel_execucoes WHERE id_execucao = " + id),
              (ordered_json{{"status", "error"}, {"message", kStopped}}))
        << installed.log();
    const ordered_json client =
        one("SELECT status, message, detalhes FROM public.carga_quorvel_clientes WHERE id_execucao = " + id);
    ASSERT_TRUE(client.is_object() && client["detalhes"].contains(c.task)) << client.dump() << installed.log();
    EXPECT_EQ(client["status"], "error") << client.dump() << installed.log();
    EXPECT_EQ(client["message"], std::string(kStopped)) << client.dump();
    EXPECT_EQ(client["detalhes"][c.task]["status"], "error") << client.dump();
    EXPECT_EQ(client["detalhes"][c.task]["message"], std::string(kStopped)) << client.dump();
    // nothing of the load written after its close
    const std::string closed_at = "(SELECT finished_at FROM public.carga_quorvel_execucoes WHERE id_execucao = " + id + ")";
    EXPECT_EQ(one("SELECT count(*)::int AS n FROM public.carga_quorvel_clientes WHERE id_execucao = " + id +
                  " AND updated_at > " + closed_at)["n"],
              0);
    if (!pbf) continue;
    const ordered_json first =
        one("SELECT status, message, last_id FROM public.pbf_saude_controle WHERE etapa = 'BENEFICIARIO'");
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first.value("status", ""), "error") << first.dump();
    EXPECT_EQ(first.value("message", ""), kStopped) << first.dump();
    // let go, the batch under way ended and wrote its progress; the load stopped at the next one
    if (c.let_go) {
      EXPECT_GT(first.value("last_id", 0LL), 0) << first.dump() << installed.log();
    }
    EXPECT_FALSE(db::fetch_one("SELECT 1 FROM public.pbf_saude_controle WHERE status = 'running'").has_value());
    EXPECT_EQ(one("SELECT count(*)::int AS n FROM public.pbf_saude_controle WHERE updated_at > " + closed_at)["n"], 0);
  }
}

// A person's full load (every report, then the overall dashboard that
// publishes it) cut by the service's clean stop between two of its pages:
// the stop's words on the run, its client row, the report under way and the
// team-profile freeze, and the log tells the stop as a stop: one line, no
// failure with its trace, no "unreachable" warning for the service's own
// stop, no claim that the profiles were not given up (the run's close gives
// them up).
TEST(PersonsFullLoadStoppedWithTheService, IsToldAsTheStopOnEveryRowAndInTheLog) {
  t::EngineWorld world;
  t::prepare_load_service_client(world);
  LoadService service(3);
  ASSERT_TRUE(service.up()) << service.log();
  const long long run = service.post("/orvalis360/carga-agendada",
                                     R"({"action": "gerar_indicador", "base": "mun", "quad": "Q2.2025", )"
                                     R"("report": "all", "limit": 50})").value("id_execucao", 0LL);
  ASSERT_GT(run, 0) << service.log();
  const std::string id = std::to_string(run);
  // a page of it written and recorded: the stop comes in the pause after it
  const bool paged = t::eventually([&] {
    return one("SELECT count(*)::int AS n FROM public.carga_quorvel_clientes c, jsonb_each(c.detalhes) d(k, v) "
               "WHERE c.id_execucao = " + id + " AND d.v ->> 'message' LIKE '% pagina 1,%'")["n"] == 1;
  }, std::chrono::seconds(120));
  ASSERT_TRUE(paged) << service.log();
  ASSERT_TRUE(db::fetch_one("SELECT 1 FROM public.orvalis_360_controle WHERE report = 'equipes_perfil' "
                            "AND status = 'running'").has_value());
  ::kill(service.pid, SIGTERM);
  const l::ExitStatus st = l::wait_for(service.pid, std::chrono::seconds(20));
  service.reaped = !st.timed_out;
  ASSERT_TRUE(service.reaped) << service.log();
  EXPECT_EQ(st.code, 0) << service.log();

  const ordered_json stopped{{"status", "error"}, {"message", kStopped}};
  EXPECT_EQ(one("SELECT status, message FROM public.carga_quorvel_execucoes WHERE id_execucao = " + id), stopped);
  EXPECT_EQ(one("SELECT status, message FROM public.carga_quorvel_clientes WHERE id_execucao = " + id), stopped);
  // the report under way ends in the stop's words, the ones after it are not run
  EXPECT_EQ(one("SELECT d.v ->> 'status' AS status, d.v ->> 'message' AS message FROM public.carga_quorvel_clientes c, "
                "jsonb_each(c.detalhes) d(k, v) WHERE c.id_execucao = " + id + " AND d.v ->> 'status' = 'error'"),
            stopped);
  EXPECT_EQ(one("SELECT count(*)::int AS n FROM public.carga_quorvel_clientes c, jsonb_each(c.detalhes) d(k, v) "
                "WHERE c.id_execucao = " + id + " AND d.v ->> 'status' IN ('running', 'pending')")["n"], 0);
  EXPECT_EQ(one("SELECT status, message FROM public.orvalis_360_controle WHERE report = 'equipes_perfil'"), stopped);
  EXPECT_FALSE(db::fetch_one("SELECT 1 FROM public.orvalis_360_controle WHERE status = 'running'").has_value());

  const std::string log = service.log();
  std::string lower = log;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  EXPECT_EQ(lower.find("[error]"), std::string::npos) << log;
  for (const char* wrong : {"Erro no disparo manual", "inacessivel", "Nao foi possivel liberar os perfis"})
    EXPECT_EQ(log.find(wrong), std::string::npos) << wrong << "\n" << log;
  EXPECT_NE(log.find(" parada pelo fim do servico de cargas"), std::string::npos) << log;
}

// The production pool's job whose first batch (a full one) the PEC lets end
// once the stop has begun: it stops at its next batch, so that batch's form
// holds one batch and no other form is begun.
TEST(ProductionJobWhoseBatchEndsInsideTheStop, StopsAtItsNextBatch) {
  t::EngineWorld world;
  t::prepare_load_service_client(world);
  db::Keywords pec = t::pg_params();
  pec["dbname"] = world.pec.name();
  LoadService service;
  long long run = 0;
  stop_inside_a_batch(service, pec, "tb_fat_atendimento_individual", "/quorvel/producao-manual",
                      R"({"base": "mun", "year": 2025, "limit": 100})", run);
  if (HasFatalFailure()) return;
  // the synthetic municipality holds more than one batch of the first form
  EXPECT_EQ(one("SELECT rows_processed FROM public.producao_resumo_controle WHERE ficha = 'FAI'"),
            (ordered_json{{"rows_processed", 100}}))
      << service.log();
  EXPECT_EQ(one("SELECT count(*)::int AS n FROM public.producao_resumo_controle WHERE ficha <> 'FAI'")["n"], 0);
}

// A person's load of one report whose page the PEC holds (a lock on every
// table it could read) for the whole stop: the service leaves within what
// stops it, and its close ends the report's control the page wrote
// "running" as well as the run, its client row and the report's detail,
// whatever ended the detail first: nothing reads as under way while the
// service is down. The page's statement is cancelled on the PEC, and the
// stop, which cut it, ends with status 1 and says so.
TEST(PersonsLoadHeldByThePecAtTheStop, EndsItsReportsControlInTheStopsWords) {
  t::EngineWorld world;
  t::prepare_load_service_client(world);
  db::Keywords pec = t::pg_params();
  pec["dbname"] = world.pec.name();
  auto pec_lock = db::Connection::open(pec);
  const auto tables = pec_lock->exec(
      "SELECT string_agg(format('%I.%I', schemaname, tablename), ', ') AS t FROM pg_tables WHERE schemaname = 'public'");
  pec_lock->exec("LOCK TABLE " + tables.rows.at(0)["t"].get<std::string>() + " IN ACCESS EXCLUSIVE MODE");
  const std::string holder = pec_lock->exec("SELECT pg_backend_pid()::text AS p").rows.at(0)["p"];
  LoadService service(0);
  ASSERT_TRUE(service.up()) << service.log();
  const long long run = service.post("/orvalis360/carga-agendada",
                                     R"({"action": "gerar_indicador", "base": "mun", "quad": "Q2.2025", )"
                                     R"("report": "cad_acomp", "limit": 50})").value("id_execucao", 0LL);
  ASSERT_GT(run, 0) << service.log();
  // the report's first page began its load and waits on the PEC
  const bool held = t::eventually([&] {
    return waiting_on_the_pec(world.pec.name(), holder) >= 1 &&
           db::fetch_one("SELECT 1 FROM public.orvalis_360_controle WHERE report = 'cad_acomp' "
                         "AND status = 'running'").has_value();
  }, std::chrono::seconds(120));
  ASSERT_TRUE(held) << service.log();
  ::kill(service.pid, SIGTERM);
  const l::ExitStatus st = l::wait_for(service.pid, std::chrono::seconds(20));
  service.reaped = !st.timed_out;
  // the page's statement was cancelled on the PEC, never left waiting there after the service
  EXPECT_TRUE(t::eventually([&] { return waiting_on_the_pec(world.pec.name(), holder) == 0; }, std::chrono::seconds(30)))
      << service.log();
  pec_lock->rollback();
  ASSERT_TRUE(service.reaped) << service.log();
  // the stop cut the page: its status and its lines say so
  EXPECT_EQ(st.code, 1) << service.log();
  EXPECT_NE(service.log().find("consulta(s) ao e-SUS ainda em andamento interrompida(s)"), std::string::npos)
      << service.log();
  EXPECT_NE(service.log().find("Servico de cargas parado. A parada cortou"), std::string::npos) << service.log();
  const ordered_json stopped{{"status", "error"}, {"message", kStopped}};
  const std::string id = std::to_string(run);
  EXPECT_EQ(one("SELECT status, message FROM public.carga_quorvel_execucoes WHERE id_execucao = " + id), stopped);
  EXPECT_EQ(one("SELECT status, message FROM public.carga_quorvel_clientes WHERE id_execucao = " + id), stopped);
  EXPECT_EQ(one("SELECT status, message FROM public.orvalis_360_controle WHERE report = 'cad_acomp'"), stopped)
      << service.log();
  EXPECT_FALSE(db::fetch_one("SELECT 1 FROM public.orvalis_360_controle WHERE status = 'running'").has_value());
}

// A person's load whose later page the PEC holds at the stop (its first
// page answered, so its driver holds the report's control): the stop's
// drain cuts that page with the server's restart answer as the loads' time
// ends, and the driver, the one to close the control then (the stop's own
// close is kept waiting here on the runs table until it has), ends the
// control in the stop's words, as the stop's close ends the run: never in the
// words of the server's cut ("O servidor está sendo reiniciado...").
TEST(PersonsLoadWhoseLaterPageIsHeldAtTheStop, EndsItsReportsControlInTheStopsWordsNotTheServersCut) {
  t::EngineWorld world;
  t::prepare_load_service_client(world);
  LoadService service(3);  // a pause after each page: the next one is held before it is asked
  ASSERT_TRUE(service.up()) << service.log();
  const long long run = service.post("/orvalis360/carga-agendada",
                                     R"({"action": "gerar_indicador", "base": "mun", "quad": "Q2.2025", )"
                                     R"("report": "cad_acomp", "limit": 1})").value("id_execucao", 0LL);
  ASSERT_GT(run, 0) << service.log();
  const auto control = [] {
    return one("SELECT status, message, last_id FROM public.orvalis_360_controle WHERE report = 'cad_acomp'");
  };
  // its first page answered: the control running past the page's key
  ASSERT_TRUE(t::eventually([&] {
    const ordered_json c = control();
    return c.is_object() && c.value("status", "") == "running" && c.value("last_id", 0LL) > 0;
  }, std::chrono::seconds(120))) << service.log();
  db::Keywords pec = t::pg_params();
  pec["dbname"] = world.pec.name();
  auto pec_lock = db::Connection::open(pec);
  const auto tables = pec_lock->exec(
      "SELECT string_agg(format('%I.%I', schemaname, tablename), ', ') AS t FROM pg_tables WHERE schemaname = 'public'");
  pec_lock->exec("LOCK TABLE " + tables.rows.at(0)["t"].get<std::string>() + " IN ACCESS EXCLUSIVE MODE");
  const std::string holder = pec_lock->exec("SELECT pg_backend_pid()::text AS p").rows.at(0)["p"];
  ASSERT_TRUE(t::eventually([&] { return waiting_on_the_pec(world.pec.name(), holder) >= 1; }, std::chrono::seconds(60)))
      << service.log();
  // The stop's close of the run waits on the runs table until the driver has
  // closed the control: the order that leaves the control to the driver.
  auto runs_lock = db::connect();
  runs_lock->exec("LOCK TABLE public.carga_quorvel_execucoes IN ACCESS EXCLUSIVE MODE");
  ::kill(service.pid, SIGTERM);
  const bool closed_by_the_driver = t::eventually([&] { return control().value("status", "") == "error"; },
                                                  std::chrono::seconds(10));
  runs_lock->rollback();
  const l::ExitStatus st = l::wait_for(service.pid, std::chrono::seconds(30));
  service.reaped = !st.timed_out;
  pec_lock->rollback();
  ASSERT_TRUE(service.reaped) << service.log();
  EXPECT_TRUE(closed_by_the_driver) << service.log();
  const ordered_json stopped{{"status", "error"}, {"message", kStopped}};
  const std::string id = std::to_string(run);
  const ordered_json ended = control();
  EXPECT_EQ((ordered_json{{"status", ended["status"]}, {"message", ended["message"]}}), stopped) << service.log();
  EXPECT_EQ(one("SELECT status, message FROM public.carga_quorvel_execucoes WHERE id_execucao = " + id), stopped)
      << service.log();
  EXPECT_EQ(one("SELECT d.v ->> 'status' AS status, d.v ->> 'message' AS message FROM public.carga_quorvel_clientes c, "
                "jsonb_each(c.detalhes) d(k, v) WHERE c.id_execucao = " + id + " AND d.k = 'cad_acomp'"),
            stopped)
      << service.log();
  // the stop is told as the stop: no failure line with its trace for it
  EXPECT_EQ(service.log().find("Erro no disparo manual"), std::string::npos) << service.log();
}

// A person's load whose driver cannot reach the load service (stopped), or
// gets no answer from it in time, ends in the cut's words for that cause on
// the run, the client row and the report, with neither the driver's English
// nor the service's address on any record.
TEST(PersonsLoadWithoutTheService, TellsTheCauseInPortugueseOnEveryRecord) {
  struct Case {
    bool listening;  // a loopback port that takes the connection and never answers
    const char* told;
  } cases[] = {
      {false, kStopped},
      {true, "Carga interrompida antes do fim: o serviço de cargas não respondeu a tempo. Execute a carga novamente."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.told);
    t::LoadClients own;
    t::ScopedEnv secret{"QUORVEL_V2_SECRET_KEY", kSecret};
    t::TrackedManualLoads tracked;
    int port = t::free_port();  // nothing listens there
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c.listening) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof addr;
      ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), size), 0);
      ASSERT_EQ(::listen(silent, 8), 0);
      ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &size), 0);
      port = ntohs(addr.sin_port);
    }
    quorvel::indicators::ManualRun run;
    run.run_id = quorvel::indicators::manual_start_execution("orvalis360", false, "Q2.2025", "_mun");
    ASSERT_TRUE(run.run_id);
    run.base = "_mun";
    run.client_name = "Mun";
    run.quad = "Q2.2025";
    run.reports = {"cad_acomp"};
    run.timeout = 2;
    run.sleep_seconds = 0;
    run.api_url = "http://127.0.0.1:" + std::to_string(port) + "/orvalis360/carga-agendada";
    EXPECT_FALSE(quorvel::indicators::run_manual_indicator_generation(run));
    ::close(silent);
    const std::string id = std::to_string(*run.run_id);
    EXPECT_EQ(one("SELECT status, message FROM public.carga_quorvel_execucoes WHERE id_execucao = " + id),
              (ordered_json{{"status", "error"}, {"message", c.told}}));
    const ordered_json client =
        one("SELECT status, message, detalhes FROM public.carga_quorvel_clientes WHERE id_execucao = " + id);
    EXPECT_EQ(client["status"], "error");
    EXPECT_EQ(client["message"], c.told);
    EXPECT_EQ(client["detalhes"]["cad_acomp"]["status"], "error");
    EXPECT_EQ(client["detalhes"]["cad_acomp"]["message"], c.told);
    const std::string everything =
        one("SELECT string_agg(t, ' | ') AS s FROM (SELECT e.message || ' ' || c.message || ' ' "
            "|| c.detalhes::text AS t FROM public.carga_quorvel_execucoes e JOIN "
            "public.carga_quorvel_clientes c USING (id_execucao)) x")["s"];
    for (const char* foreign : {"Failed", "connect", "127.0.0.1", "http", "HTTP", "timed out", "Timeout"})
      EXPECT_EQ(everything.find(foreign), std::string::npos) << foreign << ": " << everything;
  }
}

// The service stopped while its own database is away (a host's shutdown
// stops both): the close cannot be written, so once the database is back the
// run and its client rows still say "running"; the board judges them by
// their process, which has ended: no manual load is held back, the client
// row shows the load interrupted, and a person's load of the client is not
// refused as one under way. The service's next start writes the close.
TEST(ServiceStopOnItsOwnServer, ARunWhoseCloseWasNotWrittenIsJudgedByItsEndedProcess) {
  OwnServerWithAClient server;
  t::OwnCluster& cluster = server.cluster;
  l::ManualBlock block;
  {
    LoadService service;
    ASSERT_TRUE(service.up()) << service.log();
    // its client row pending behind the other load
    l::LockHandle other;
    const long long run = job_behind_another_load(service, other, "/quorvel/lotacoes-ativas-manual", R"({"base": "alfa"})");
    ASSERT_GT(run, 0) << service.log();
    // the same run as a person's load of the client would be refused behind
    db::execute("UPDATE public.carga_quorvel_execucoes SET periodo = 'Q2.2025' WHERE id_execucao = $1", {run});
    ASSERT_TRUE(quorvel::indicators::manual_generation_running("lotacoes_ativas", "_alfa", "Q2.2025"));
    ASSERT_TRUE(l::quorvel_manual_block_state().blocked);
    cluster.stop();
    ::kill(service.pid, SIGTERM);
    const l::ExitStatus st = l::wait_for(service.pid, std::chrono::seconds(30));
    service.reaped = !st.timed_out;
    ASSERT_TRUE(service.reaped) << service.log();
    EXPECT_EQ(st.code, 0) << service.log();
    cluster.start();
    // this process's pool told the database away meanwhile: read once its watch finds it back
    ASSERT_TRUE(t::eventually([] { return !db::own_database_known_away(); }, std::chrono::seconds(30)));
    EXPECT_EQ(one("SELECT status FROM public.carga_quorvel_execucoes WHERE id_execucao = " + std::to_string(run))["status"],
              "running");
    // judged ended once nobody has held its key for longer than a live process takes to hold it again
    EXPECT_TRUE(t::eventually([&] { return !(block = l::quorvel_manual_block_state()).blocked; },
                              std::chrono::seconds(60)))
        << block.message;
    EXPECT_FALSE(quorvel::indicators::manual_generation_running("lotacoes_ativas", "_alfa", "Q2.2025"));
    const ordered_json board = l::quorvel_payload();
    const std::string rows = board.value("client_rows_html", "");
    EXPECT_NE(rows.find(l::ENDED_PROCESS_DISPLAY_MESSAGE), std::string::npos) << rows;
    EXPECT_EQ(rows.find("Aguardando na fila"), std::string::npos) << rows;
    // the next start writes the close
    LoadService next;
    ASSERT_TRUE(next.up()) << next.log();
    EXPECT_TRUE(t::eventually([&] {
      return one("SELECT count(*)::int AS n FROM public.carga_quorvel_clientes WHERE id_execucao = " +
                 std::to_string(run) + " AND status = 'error'")["n"] == 1 &&
             one("SELECT status FROM public.carga_quorvel_execucoes WHERE id_execucao = " +
                 std::to_string(run))["status"] == "error";
    }, std::chrono::seconds(60)))
        << next.log();
  }
}

// The server ends the session that holds the running service's process key
// (an operator, a pooler, an idle_session_timeout) while its load waits,
// silent past the grace of one look at a free key, behind another load: at
// every look right after each cut, the key free or held again, the board
// holds a new manual load back and shows no row interrupted, and the run
// stays running; the service holds its key again by itself.
TEST(ServiceKeySessionEndedByTheServer, LeavesItsLoadUnderWayOnTheBoardAndHoldsANewLoadBack) {
  OwnServerWithAClient server;
  LoadService service;
  ASSERT_TRUE(service.up()) << service.log();
  // silent behind the other load
  l::LockHandle other;
  const long long run = job_behind_another_load(service, other, "/quorvel/lotacoes-ativas-manual", R"({"base": "alfa"})");
  ASSERT_GT(run, 0) << service.log();
  const std::string id = std::to_string(run);
  ASSERT_TRUE(t::own_database_up_past(quorvel::settings::PROCESS_SILENT_SECONDS));
  ASSERT_TRUE(t::eventually([&] {
    return one("SELECT bool_and(at < now() - make_interval(secs => " +
               std::to_string(quorvel::settings::ENDED_PROCESS_GRACE_SECONDS + 1) +
               ")) AS silent FROM (SELECT updated_at AS at "
               "FROM public.carga_quorvel_execucoes WHERE id_execucao = " + id + " UNION ALL SELECT updated_at "
               "FROM public.carga_quorvel_clientes WHERE id_execucao = " + id + ") AS x")["silent"] == true;
  }, std::chrono::seconds(60)));
  const std::string key_held =
      "EXISTS (SELECT 1 FROM pg_stat_activity WHERE application_name = 'quorvel-cargas-instancia' "
      "AND datname = current_database()) AND " + quorvel::settings::held_process_key_sql("e");
  int free_looks = 0;
  for (int cut = 0; cut < 5; ++cut) {
    ASSERT_TRUE(t::eventually([&] {
      return one("SELECT " + key_held + " AS held FROM public.carga_quorvel_execucoes e WHERE id_execucao = " + id)["held"] == true;
    }, std::chrono::seconds(30))) << service.log();
    one("SELECT count(pg_terminate_backend(pid)) AS n FROM pg_stat_activity WHERE application_name = "
        "'quorvel-cargas-instancia' AND datname = current_database()");
    // looks until the key, once seen free, is held again (about a second: the service looks every second)
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (bool seen_free = false; std::chrono::steady_clock::now() < until;) {
      const ordered_json look = one("SELECT NOT " + quorvel::settings::held_process_key_sql("e") + " AS free, " +
                                    quorvel::settings::ended_run_sql("e") + " AS ended, status FROM "
                                    "public.carga_quorvel_execucoes e WHERE id_execucao = " + id);
      const l::ManualBlock block = l::quorvel_manual_block_state();
      EXPECT_EQ(look["ended"], false) << "cut " << cut;
      EXPECT_EQ(look["status"], "running") << "cut " << cut;
      EXPECT_TRUE(block.blocked) << "cut " << cut;
      if (::testing::Test::HasFailure()) break;
      if (look["free"] == true) {
        seen_free = true;
        ++free_looks;
      } else if (seen_free) {
        break;
      }
    }
    const std::string rows = l::quorvel_payload().value("client_rows_html", "");
    EXPECT_EQ(rows.find(l::ENDED_PROCESS_DISPLAY_MESSAGE), std::string::npos) << rows;
    if (::testing::Test::HasFailure()) break;
  }
  // the looks did catch the key free
  EXPECT_GT(free_looks, 0);
}

// The own database away for a moment when the service is stopped (a server
// restarted with the machine, say): the service waits for it within the
// stop's time and writes the close of the load it stopped before it leaves,
// so the load does not read as under way until the next start.
TEST(ServiceStopOnItsOwnServer, TheCloseWaitsForTheOwnDatabaseAwayForAMoment) {
  OwnServerWithAClient server;
  t::OwnCluster& cluster = server.cluster;
  LoadService service;
  ASSERT_TRUE(service.up()) << service.log();
  l::LockHandle other;
  const long long run =
      job_behind_another_load(service, other, "/quorvel/pbf-manual", R"({"base": "alfa", "vigencia": "2026-01"})");
  ASSERT_GT(run, 0) << service.log();
  cluster.stop();
  ::kill(service.pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  cluster.start();
  expect_left_with_its_run_stopped(service, run);
}

// The own database that does not answer (every process of its server held
// still) when the service is stopped with a load of its own open: the
// service leaves all the same, within its stop, saying that what it could
// not close is left to the next start's recovery; the run is still open
// once the database answers again.
TEST(ServiceStopOnItsOwnServer, AStopItsDatabaseDoesNotAnswerEndsSayingWhoClosesWhatItLeft) {
  OwnServerWithAClient server;
  t::OwnCluster& cluster = server.cluster;
  LoadService service;
  ASSERT_TRUE(service.up()) << service.log();
  l::LockHandle other;
  const long long run = job_behind_another_load(service, other, "/quorvel/lotacoes-ativas-manual", R"({"base": "alfa"})");
  ASSERT_GT(run, 0) << service.log();
  cluster.pause();
  ::kill(service.pid, SIGTERM);
  const l::ExitStatus st = l::wait_for(service.pid, std::chrono::seconds(60));
  service.reaped = !st.timed_out;
  cluster.resume();
  ASSERT_TRUE(service.reaped) << service.log();
  EXPECT_EQ(st.code, 1) << service.log();  // what it left is the stop's cut
  EXPECT_NE(service.log().find("ficam para a recuperacao do proximo inicio do servico de cargas."), std::string::npos)
      << service.log();
  EXPECT_EQ(one("SELECT status FROM public.carga_quorvel_execucoes WHERE id_execucao = " + std::to_string(run))["status"],
            "running");
}

// The runs' table held by another session as the service starts: a stop
// that comes while the start's close of the runs left open waits on it ends
// within its bound (the close's own bound ends that wait, never the stop's
// watchdog), says that it left that close to the next start, and ends with
// status 1.
TEST(ServiceStopOnItsOwnServer, AStopWhileItsRecoveryWaitsOnTheRunsTableEndsSayingItLeftTheRecovery) {
  OwnServerWithAClient server;
  auto holder = db::connect();
  holder->exec("LOCK TABLE public.carga_quorvel_execucoes IN ACCESS EXCLUSIVE MODE");
  const auto waiting_on_the_runs = [&] {
    holder->exec("SELECT pg_stat_clear_snapshot()");  // read afresh: the holder's transaction keeps its view
    const auto n = holder->exec("SELECT count(*)::int AS n FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                "AND pid <> pg_backend_pid() AND datname = current_database()");
    return n.rows.at(0)["n"].get<int>() > 0;
  };
  LoadService service;
  ASSERT_TRUE(t::eventually(waiting_on_the_runs, std::chrono::seconds(60))) << service.log();
  ::kill(service.pid, SIGTERM);
  const l::ExitStatus st = l::wait_for(service.pid, std::chrono::seconds(60));
  service.reaped = !st.timed_out;
  holder->rollback();
  ASSERT_TRUE(service.reaped) << service.log();
  EXPECT_EQ(st.code, 1) << service.log();
  EXPECT_NE(service.log().find("Servico de cargas parando: a recuperacao das cargas interrompidas do inicio ainda "
                               "corria"),
            std::string::npos)
      << service.log();
  EXPECT_EQ(service.log().find("a parada passou de"), std::string::npos) << service.log();
}

// A service killed under a load, its process's sign of life fresh: the next
// one answers its health page while its recovery still waits for that sign
// to age past a live process's silence, and the recovery then closes the run.
TEST(ServiceStartOnItsOwnServer, AnswersWhileItsRecoveryWaitsForACrashedProcessToBeJudgedEnded) {
  OwnServerWithAClient server;
  LoadService crashed;
  ASSERT_TRUE(crashed.up()) << crashed.log();
  l::LockHandle other;
  const long long run = job_behind_another_load(crashed, other, "/quorvel/lotacoes-ativas-manual", R"({"base": "alfa"})");
  ASSERT_GT(run, 0) << crashed.log();
  ::kill(crashed.pid, SIGKILL);
  crashed.reaped = !l::wait_for(crashed.pid, std::chrono::seconds(10)).timed_out;
  ASSERT_TRUE(crashed.reaped);
  LoadService next;
  ASSERT_TRUE(next.answers()) << next.log();
  EXPECT_EQ(next.log().find("Recuperacao de cargas interrompidas concluida"), std::string::npos)
      << "it answered only once its recovery was over:\n" << next.log();
  EXPECT_TRUE(t::eventually([&] {
    return one("SELECT status FROM public.carga_quorvel_execucoes WHERE id_execucao = " + std::to_string(run))["status"] ==
           "error";
  }, std::chrono::seconds(60)))
      << next.log();
  // its line follows the close it wrote
  EXPECT_TRUE(t::eventually(
      [&] { return next.log().find("Recuperacao de cargas interrompidas concluida") != std::string::npos; },
      std::chrono::seconds(60)))
      << next.log();
}
