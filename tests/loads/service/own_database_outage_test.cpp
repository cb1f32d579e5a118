// The load service with its worker and the indicator runner, as installed, on
// a PostgreSQL server of the test's own that is stopped under a round: each
// program tells the own database away once when it begins and once when it
// is back, not a line (or a trace) per page or record it could not write;
// the worker's polls meanwhile start no runner; and a request to each of
// the service's routes during an outage and during a refused login of the
// configuration is answered in their words and writes no line of its own.
#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "db/db.hpp"
#include "db/error_text.hpp"
#include "indicators/engine/carga_token.hpp"
#include "loads/service/load_service.hpp"
#include "loads/scheduler/clock.hpp"
#include "loads/service/process.hpp"
#include "platform/http_client.hpp"
#include "support/engine_world.hpp"
#include "support/load_service_client.hpp"
#include "support/load_side.hpp"
#include "support/loopback_request.hpp"
#include "support/outage_lines.hpp"
#include "support/own_cluster.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;

namespace {

// A server of the test's own first (the test stops it), then the client on
// it. `password` set, logins over TCP must give it.
struct OwnServerFirst {
  explicit OwnServerFirst(const std::string& password = "") : cluster(password) {}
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
  // The first poll put off begins the outage; the window left after it holds
  // one more poll at least (every 30 s), however late the first came.
  ASSERT_TRUE(t::eventually([&] { return since().find(t::OUTAGE_BEGUN) != std::string::npos; },
                            std::chrono::seconds(120)))
      << service.log();
  std::this_thread::sleep_for(std::chrono::seconds(45));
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
  // From its first poll put off to its first after the start (45 s on at least).
  EXPECT_GE(std::stoi(ended[1]), 45) << told;
  EXPECT_GE(std::stoi(ended[2]), 2) << told;
  EXPECT_EQ(told.find("login(s)"), std::string::npos) << told;
  EXPECT_EQ(told.find("pedido(s)"), std::string::npos) << told;
}

namespace {

constexpr const char* kServerPassword = "senha-do-servidor";

// One request to each route of the service as it composes them, each of its
// methods, a path value made up, the service's token on every POST, naming
// a period and a client the installation does not have (with the database
// there each is refused in words; none starts a load).
struct RouteRequest {
  std::string method, path, body;
};

std::vector<RouteRequest> one_request_per_route() {
  std::vector<RouteRequest> out;
  const std::regex value(R"(\{([^}:]*)(:[a-z]+)?\})");
  for (const auto& route : l::build_carga_app()->router().routes()) {
    const std::string path = std::regex_replace(route.pattern, value, "");
    for (const auto& method : route.methods) {
      std::string body;
      if (method == "POST")
        body = R"({"base":"zz1","origem":"dashboard","report":"cad_acomp","quad":"Q2.2025","populacaoIBGE":1000,)"
               R"("page_cache":false,"last_id":0,"limit":10,"vigencia":"202501","year":2025})";
      out.push_back({method, path, body});
    }
  }
  return out;
}

t::LoopbackReply send_to(int port, const RouteRequest& r) {
  std::string request = r.method + " " + r.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAccept: application/json\r\nConnection: close\r\n";
  if (r.method == "POST")
    request += std::string(quorvel::indicators::CARGA_TOKEN_HEADER) + ": " +
               quorvel::indicators::carga_token_for("segredo-de-teste") +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
  return t::loopback_request(static_cast<std::uint16_t>(port), request + "\r\n" + r.body);
}

// What the service writes for every request it takes, with the database up
// as well: the server's access line, the engine's lines of a request
// received and of its start.
bool taken_request(const std::string& line) {
  static const std::regex access(R"(^\[[^\]]+\] \[info\] 127\.0\.0\.1:[0-9]+ - "[A-Z]+ [^ ]+ HTTP/1\.1" [0-9]{3} )");
  return std::regex_search(line, access) || line.find("Requisição recebida em /orvalis360") != std::string::npos ||
         line.find("[INFO] Iniciando processamento | ") != std::string::npos;
}

}  // namespace

// The service as installed with its worker, on a server that asks for a
// password: stopped under it, then the configuration's login refused. Each
// time one request to each of the service's routes is answered, the manual
// loads in the outage's (or the refused login's) words and status, and
// neither the service nor its worker writes a line of its own: the one
// telling is the notice's, its beginning and its end, in each program, the
// worker's polls meanwhile counted there.
TEST(LoadProgramsOnAServerThatAsksForAPassword, EveryRouteAndTaskWritesNoLineOfItsOwnUnderAnOutageOrARefusedLogin) {
  OwnServerFirst server(kServerPassword);
  t::EngineWorld world;
  t::prepare_load_service_client(world);
  // Polls every 30 s; the round's runner started at each, outside its window (it ends at once).
  LoadServiceWithWorker service({{"QUORVEL_V2_BUILD_CARGA_SCHEDULER_POLL_SECONDS", "30"},
                                 {"QUORVEL_V2_BUILD_CARGA_SCHEDULER_WINDOW", window_from_now(3, 4)}});
  const auto requests = one_request_per_route();
  ASSERT_GE(requests.size(), 7u);
  // A request that asks the own database for a connection.
  const auto asks = std::find_if(requests.begin(), requests.end(), [](const RouteRequest& r) {
    return r.path == "/quorvel/pbf-manual";
  });
  ASSERT_NE(asks, requests.end());
  const auto service_log = [&] { return t::read_text(service.tmp.file("service.log")); };
  const auto worker_log = [&] { return t::read_text(service.tmp.file("logs/carga_scheduler_worker.log")); };
  // Its first poll done and every route asked once with the database there.
  ASSERT_TRUE(t::eventually([&] { return worker_log().find("saude-fiscal: retorno ") != std::string::npos; },
                            std::chrono::seconds(120)))
      << service.log();
  for (const auto& r : requests) (void)send_to(service.port, r);

  struct Phase {
    const char* name;
    const char* begun;
    const char* ended;
    const char* words;
    int status;
  };
  const Phase phases[] = {
      {"the own database away", t::OUTAGE_BEGUN, t::OUTAGE_ENDED, quorvel::db::BANCO_PROPRIO_INACESSIVEL, 503},
      {"the configuration's login refused", t::LOGIN_REFUSAL_BEGUN, t::LOGIN_REFUSAL_ENDED,
       quorvel::db::BANCO_PROPRIO_LOGIN_RECUSADO, 500},
  };
  std::unique_ptr<quorvel::db::Connection> admin;
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    const std::size_t service_at = service_log().size(), worker_at = worker_log().size();
    const auto service_since = [&] { return service_log().substr(service_at); };
    const auto worker_since = [&] { return worker_log().substr(worker_at); };
    const bool away = phase.status == 503;
    if (away) {
      server.cluster.stop();
    } else {
      admin = quorvel::db::Connection::open({{"host", "127.0.0.1"}, {"port", std::to_string(server.cluster.port())},
                                             {"dbname", "postgres"}, {"user", "postgres"},
                                             {"password", kServerPassword}});
      admin->set_autocommit(true);
      admin->exec("ALTER ROLE postgres PASSWORD 'senha-nova'");
      admin->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
                  "backend_type = 'client backend'");
      // A session the server ended may be told as the database away first:
      // the sweep starts once the service tells the refused login.
      ASSERT_TRUE(t::eventually([&] {
        (void)send_to(service.port, *asks);
        return service_since().find(phase.begun) != std::string::npos;
      }, std::chrono::seconds(60))) << service.log();
    }
    std::vector<std::string> writers;
    for (const auto& r : requests) {
      const std::size_t before = service_log().size();
      const t::LoopbackReply reply = send_to(service.port, r);
      EXPECT_NE(reply.status, 0) << r.method << " " << r.path;
      // A load page keeps the form its round's runner reads, the cause's words in it.
      if (r.path == "/orvalis360/carga-agendada") {
        const auto answer = nlohmann::json::parse(reply.body, nullptr, false);
        EXPECT_EQ(answer.value("message", ""), std::string("Erro conexão local: ") + phase.words) << reply.body;
      }
      if (r.path.rfind("/quorvel/", 0) == 0) {
        EXPECT_EQ(reply.status, phase.status) << r.path << " " << reply.body;
        const auto answer = nlohmann::json::parse(reply.body, nullptr, false);
        EXPECT_EQ(answer.value("message", ""), phase.words) << r.path << " " << reply.body;
      }
      for (const auto& line : t::lines_besides_the_notice(service_log().substr(before)))
        if (!taken_request(line))
          writers.push_back(r.method + " " + r.path + " " + std::to_string(reply.status) + " " + reply.body + ": " + line);
    }
    EXPECT_EQ(writers, std::vector<std::string>{});
    // A poll of the worker put off: its notice tells it.
    ASSERT_TRUE(t::eventually([&] { return worker_since().find(phase.begun) != std::string::npos; },
                              std::chrono::seconds(90)))
        << service.log();
    const std::string service_during = service_since(), worker_during = worker_since();
    if (away) {
      server.cluster.start();
    } else {
      admin->exec(std::string("ALTER ROLE postgres PASSWORD '") + kServerPassword + "'");
    }
    // Back: the next poll's runner, and each program's end of the notice.
    ASSERT_TRUE(t::eventually([&] {
      (void)send_to(service.port, *asks);
      return worker_since().find("saude-fiscal: retorno ") != std::string::npos &&
             service_since().find(phase.ended) != std::string::npos && worker_since().find(phase.ended) != std::string::npos;
    }, std::chrono::seconds(120))) << service.log();
    for (const auto& [program, during] : {std::pair{"service", service_during}, std::pair{"worker", worker_during}}) {
      SCOPED_TRACE(program);
      std::vector<std::string> own;
      for (const auto& line : t::lines_besides_the_notice(during))
        if (!taken_request(line)) own.push_back(line);
      EXPECT_EQ(own, std::vector<std::string>{}) << during;
      EXPECT_EQ(t::occurrences(during, phase.begun), 1u) << during;
      EXPECT_EQ(t::occurrences(during, "verificando agenda"), 0u) << during;
    }
    EXPECT_EQ(t::occurrences(service_since(), phase.ended), 1u) << service_since();
    EXPECT_EQ(t::occurrences(worker_since(), phase.ended), 1u) << worker_since();
  }
}
