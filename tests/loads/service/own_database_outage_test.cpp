// The load service with its worker and the indicator runner, as installed, on
// a PostgreSQL server of the test's own that is stopped under a round: each
// program tells the own database away once when it begins and once when it
// is back, not a line (or a trace) per page or record it could not write.
#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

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

// Three hours around now, in the zone the runner reads its window in: the
// round may start whenever the test runs.
std::string window_around_now() {
  const l::LocalTime now = l::to_local(l::system_clock().current(), l::system_clock().zone);
  const auto hour = [](int h) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d:00", ((h % 24) + 24) % 24);
    return std::string(text);
  };
  return hour(now.hour - 1) + "-" + hour(now.hour + 2);
}

// bin/quorvel-carga with its worker, whose indicator runner loads the
// client's cad_acomp in pages of 20, pausing 2 s between pages, and waits 1 s
// for the own database to close what a cut load held.
struct LoadServiceWithWorker {
  t::TempFolder tmp;
  int port = t::free_port();
  pid_t pid = 0;

  LoadServiceWithWorker() {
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
                                  "Banco de dados indisponivel: as execucoes deixadas abertas serao encerradas quando"})
    EXPECT_EQ(told.find(per_attempt), std::string::npos) << per_attempt;
}
