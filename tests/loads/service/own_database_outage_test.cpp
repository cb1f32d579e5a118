// The load service with its worker and the indicator runner, as installed, on
// a PostgreSQL server of the test's own that is stopped under a round: each
// program tells the own database away once when it begins and once when it
// is back, not a line (or a trace) per page or record it could not write;
// and the worker's polls meanwhile start no runner.
#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "db/db.hpp"
#include "loads/scheduler/clock.hpp"
#include "loads/service/process.hpp"
#include "platform/http_client.hpp"
#include "support/engine_world.hpp"
#include "support/load_service_client.hpp"
#include "support/load_side.hpp"
#include "support/outage_lines.hpp"
#include "support/own_cluster.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;

namespace {

// A server of the test's own first (the test stops it), then the client on it.
struct OwnServerFirst {
  t::OwnCluster cluster;
  t::ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
};

// Hours from now, in the zone the runner reads its window in.
std::string window_from_now(int from, int to) {
  const l::LocalTime now = l::to_local(l::system_clock().current(), l::system_clock().zone);
  const auto hour = [](int h) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d:00", ((h % 24) + 24) % 24);
    return std::string(text);
  };
  return hour(now.hour + from) + "-" + hour(now.hour + to);
}

// Three hours around now: the round may start whenever the test runs.
std::string window_around_now() { return window_from_now(-1, 2); }

// bin/quorvel-carga with its worker, whose indicator runner loads the
// client's cad_acomp in pages of 20, pausing 2 s between pages, and waits 1 s
// for the own database to close what a cut load held.
struct LoadServiceWithWorker {
  t::TempFolder tmp;
  int port = t::free_port();
  pid_t pid = 0;

  // `settings` on top of the round's.
  explicit LoadServiceWithWorker(const l::Environment& settings = {}) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/orvalis360/carga-agendada";
    l::SpawnOptions o;
    o.argv = {std::string(QUORVEL_BIN_DIR) + "/quorvel-carga", "--port", std::to_string(port)};
    o.env = l::current_environment();
    for (const auto& [k, v] : l::Environment{
             {"QUORVEL_V2_APP_BASE_DIR", tmp.path().string()},
             {"QUORVEL_V2_DB_CONFIG", t::OwnDatabase::config_path().string()},
             {"QUORVEL_V2_SECRET_KEY", "segredo-de-teste"},
             {"QUORVEL_V2_CARGA_API_URL", url},
             {"ORVALIS_CARGA_API_URL", url},
             {"QUORVEL_V2_BUILD_CARGA_SCHEDULER_WINDOW", window_around_now()},
             {"QUORVEL_V2_BUILD_CARGA_SCHEDULER_STARTUP_DELAY_SECONDS", "0"},
             {"QUORVEL_V2_BUILD_SAUDE_QUAD", "Q2.2025"},
             {"QUORVEL_V2_BUILD_SAUDE_REPORTS", "cad_acomp"},
             {"QUORVEL_V2_BUILD_SAUDE_LIMIT_CAD", "20"},
             {"QUORVEL_V2_BUILD_SAUDE_SLEEP", "2"},
             {"QUORVEL_V2_BUILD_SAUDE_CLIENT_SLEEP", "0"},
             {"QUORVEL_V2_BUILD_CARGA_END_WAIT_SECONDS", "1"},
             {"QUORVEL_BUILD_CARGA_END_WAIT_SECONDS", "1"},
             {"QUORVEL_V2_BUILD_AUTOSTART_PBF_SCHEDULER", "0"},
             {"QUORVEL_V2_BUILD_AUTOSTART_PRODUCAO_SCHEDULER", "0"},
             {"QUORVEL_V2_BUILD_AUTOSTART_LOTACOES_SCHEDULER", "0"}})
      o.env[k] = v;
    for (const auto& [k, v] : settings) o.env[k] = v;
    for (const char* unset : {"ORVALIS_APP_MODE", "QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE",
                              "QUORVEL_V2_SAUDE_FISCAL_SCHEDULER_BIN", "QUORVEL_SAUDE_FISCAL_SCHEDULER_BIN"})
      o.env.erase(unset);
    o.output_fd = ::open(tmp.file("service.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    o.parent_death_signal = SIGKILL;
    pid = l::spawn_process(o);
    ::close(o.output_fd);
  }
  ~LoadServiceWithWorker() {
    ::kill(pid, SIGTERM);
    if (l::wait_for(pid, std::chrono::seconds(40)).timed_out) {
      ::kill(pid, SIGKILL);
      l::wait_for(pid, std::chrono::seconds(10));
    }
  }
  // The service's output and its worker's (the runner's included).
  std::string log() const {
    return t::read_text(tmp.file("service.log")) + t::read_text(tmp.file("logs/carga_scheduler_worker.log"));
  }
};

// The first column of the first row ("" for none or NULL; "?" while the database is away).
std::string text(const std::string& sql) {
  try {
    auto row = quorvel::db::fetch_one(sql);
    if (!row || row->begin().value().is_null()) return "";
    const auto& v = row->begin().value();
    return v.is_string() ? v.get<std::string>() : v.dump();
  } catch (const std::exception&) {
    return "?";
  }
}

}  // namespace

TEST(LoadProgramsOnTheirOwnServer, AStopUnderARoundIsToldOnceWhenItBeginsAndOnceWhenItEnds) {
  OwnServerFirst server;
  t::EngineWorld world;
  t::prepare_load_service_client(world);
  LoadServiceWithWorker service;

  // the round's first page written and recorded: the server is stopped between two pages
  const auto page_detail = [] {
    return text("SELECT c.detalhes -> 'cad_acomp' ->> 'message' FROM public.carga_quorvel_clientes c JOIN "
                "public.carga_quorvel_execucoes e USING (id_execucao) WHERE e.tarefa = 'orvalis360'");
  };
  ASSERT_TRUE(t::eventually([&] { return page_detail().find(" pagina 1,") != std::string::npos; },
                            std::chrono::seconds(120)))
      << service.log();
  const std::size_t before = service.log().size();
  const auto since = [&] { return service.log().substr(before); };
  server.cluster.stop();
  // the round goes on while the server is away: its next page, its records
  // and its end fail, and the runner leaves with its end kept
  EXPECT_TRUE(t::eventually([&] { return since().find("saude-fiscal: retorno ") != std::string::npos; },
                            std::chrono::seconds(120)))
      << service.log();
  server.cluster.start();
  // the worker closes the run the runner left once the server is back
  EXPECT_TRUE(t::eventually([&] {
    return text("SELECT status FROM public.carga_quorvel_execucoes WHERE tarefa = 'orvalis360'") == "error";
  }, std::chrono::seconds(120))) << service.log();
  // each program that saw the outage told its beginning once, with the
  // first failure's trace; the ones that outlived it tell its end once
  EXPECT_TRUE(t::eventually([&] { return t::occurrences(since(), t::OUTAGE_ENDED) >= 2; }, std::chrono::seconds(60)));
  const std::string told = since();
  SCOPED_TRACE(told);
  const std::size_t begun = t::occurrences(told, t::OUTAGE_BEGUN);
  EXPECT_GE(begun, t::occurrences(told, t::OUTAGE_ENDED));
  EXPECT_LE(begun, 3u);  // the service, its worker, the runner
  EXPECT_EQ(t::occurrences(told, "Traceback"), begun);
  // and nothing of its own per page or record
  for (const char* per_attempt : {"[ERROR]", "Nao foi possivel registrar", "Nao foi possivel atualizar",
                                  "Erro ao encerrar", "Falha ao finalizar",
                                  "Banco de dados indisponivel: as execucoes deixadas abertas"})
    EXPECT_EQ(told.find(per_attempt), std::string::npos) << per_attempt;
}

// The worker's polls while the own database is away start no runner and
// write no line of their own: the worker tells the outage once, with its
// first failure's trace, and its end counts the polls put off from the first
// one, naming nothing the load programs do not take (no sign-ins).
TEST(LoadProgramsOnTheirOwnServer, TheWorkersPollsWhileTheOwnDatabaseIsAwayStartNoRunnerAndWriteNoLine) {
  OwnServerFirst server;
  t::EngineWorld world;
  t::prepare_load_service_client(world);
  // Polls every 30 s; the round's runner started at each, outside its window (it ends at once).
  LoadServiceWithWorker service({{"QUORVEL_V2_BUILD_CARGA_SCHEDULER_POLL_SECONDS", "30"},
                                 {"QUORVEL_V2_BUILD_CARGA_SCHEDULER_WINDOW", window_from_now(3, 4)}});
  const auto worker_log = [&] { return t::read_text(service.tmp.file("logs/carga_scheduler_worker.log")); };
  ASSERT_TRUE(t::eventually([&] { return worker_log().find("saude-fiscal: retorno ") != std::string::npos; },
                            std::chrono::seconds(120)))
      << service.log();
  const std::size_t before = worker_log().size();
  const auto since = [&] { return worker_log().substr(before); };
  server.cluster.stop();
  std::this_thread::sleep_for(std::chrono::seconds(70));  // two polls at least
  const std::string during = since();
  {
    SCOPED_TRACE(during);
    EXPECT_EQ(t::occurrences(during, t::OUTAGE_BEGUN), 1u);
    EXPECT_EQ(t::occurrences(during, "Traceback"), 1u);
    EXPECT_EQ(t::occurrences(during, "verificando agenda"), 0u);
    EXPECT_EQ(t::occurrences(during, "retorno "), 0u);
  }
  server.cluster.start();
  ASSERT_TRUE(t::eventually([&] { return since().find(t::OUTAGE_ENDED) != std::string::npos; },
                            std::chrono::seconds(60)))
      << service.log();
  const std::string told = since();
  std::smatch ended;
  ASSERT_TRUE(std::regex_search(told, ended,
                                std::regex("de volta apos ([0-9]+) s fora do ar: ([0-9]+) passo\\(s\\) de tarefas em "
                                           "segundo plano adiado\\(s\\)\\.\n")))
      << told;
  // From its first poll after the stop (at most 30 s in) to its first after the start (70 s on).
  EXPECT_GE(std::stoi(ended[1]), 40) << told;
  EXPECT_GE(std::stoi(ended[2]), 2) << told;
  EXPECT_EQ(told.find("login(s)"), std::string::npos) << told;
  EXPECT_EQ(told.find("pedido(s)"), std::string::npos) << told;
}
