// The indicator load scheduler's own overhead. A run of 50 clients against a
// loopback fake of the load service that answers at once: the time between
// an answer leaving the fake and the scheduler's next request arriving is
// the scheduler's work (records, state file, JSON) per request. Then a run
// of M1 and M2 for the synthetic municipality against the real engine
// served on loopback: the same gaps as a share of the whole run.
//
//   build/bench/bench_loads_scheduler [--clients 50] [--pessoas 20000]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it).
// Prints requests, p50/p95 of the overhead (aim: p95 under 15 ms) and the
// overhead share of the real run (aim: under 3%).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "indicators/engine/carga_token.hpp"
#include "loads/scheduler/orvalis_scheduler.hpp"
#include "loads/tracking/schema.hpp"
#include "platform/http_server.hpp"
#include "support/engine_world.hpp"
#include "support/load_clients.hpp"
#include "support/load_side.hpp"
#include "support/loopback_fake.hpp"
#include "support/synthetic_municipality.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
namespace http = quorvel::http;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// Arrival of each request and departure of each answer, in order.
struct Gaps {
  std::mutex lock;
  std::vector<Clock::time_point> arrivals, departures;
  void arrive() {
    std::lock_guard<std::mutex> g(lock);
    arrivals.push_back(Clock::now());
  }
  void depart() {
    std::lock_guard<std::mutex> g(lock);
    departures.push_back(Clock::now());
  }
  // Milliseconds from each answer to the next request.
  std::vector<double> overheads() {
    std::vector<double> out;
    for (size_t i = 0; i + 1 < arrivals.size() && i < departures.size(); ++i)
      out.push_back(std::chrono::duration<double, std::milli>(arrivals[i + 1] - departures[i]).count());
    return out;
  }
};

// The scheduler's progress lines go to /dev/null while it runs.
struct Quiet {
  int saved;
  Quiet() : saved(::dup(1)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The scheduler's arguments for the quadrimestre of `day` (the history's last day).
std::vector<std::string> args(const t::TempFolder& tmp, const std::string& url, const std::string& reports,
                              const std::string& day) {
  return {"--api-url", url, "--quad", t::quadrimestre_of(day).name, "--reports", reports, "--state-file",
          tmp.file("s.json"), "--lock-file", tmp.file("s.lock"), "--execution-window", "", "--daily-start-time", "", "--sleep", "0",
          "--client-sleep", "0", "--timeout", "600"};
}

}  // namespace

int bench_main(int argc, char** argv) {
  int clients = 50;
  long pessoas = 20000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--clients")) clients = std::stoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--pessoas")) pessoas = std::stol(argv[i + 1]);
  }
  t::TempFolder tmp;
  ::setenv("QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE", tmp.file("carga_execution.lock").c_str(), 1);
  ::setenv("QUORVEL_V2_SECRET_KEY", "segredo-de-bench", 0);
  {
    t::LoadClients db;
    for (int i = 0; i < clients; ++i) db.add("cli" + std::to_string(i), "Cliente " + std::to_string(i), true, true);
    Gaps gaps;
    auto fake = t::start_loopback_fake(
        [&](http::Request&) {
          gaps.arrive();
          auto r = t::json_answer({200, "{\"status\": true, \"page_rows\": 1, \"last_id\": 1, \"processed_rows\": 1, "
                                        "\"count_rows\": 1, \"state\": {\"s\": {\"done\": true, \"generation_id\": \"g\"}}, "
                                        "\"controle_atualizacao\": {\"status\": \"success\"}}"});
          gaps.depart();
          return r;
        },
        2);
    const auto start = Clock::now();
    int status = 0;
    {
      Quiet quiet;
      status = l::scheduler_main(
          args(tmp, t::loopback_base(*fake) + "/orvalis360/carga-agendada", "all", bench_support::benchmark_end_date()));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const auto o = gaps.overheads();
    std::fprintf(stderr,
                 "fake: %d clientes, %zu requisicoes, %.1f s, retorno %d; sobrecarga por requisicao p50 %.2f ms, "
                 "p95 %.2f ms (meta p95 < 15 ms)\n",
                 clients, gaps.arrivals.size(), wall, status, pct(o, 0.5), pct(o, 0.95));
    if (status != 0 || gaps.arrivals.empty())
      bench_support::fail("o agendador contra o servico falso terminou com %d apos %zu requisicoes", status,
                          gaps.arrivals.size());
  }
  {
    t::EngineWorld world;
    quorvel::testing::SyntheticOptions options;
    options.pessoas = pessoas;
    options.create_schema = false;
    options.complete = true;
    options.end_date = bench_support::benchmark_end_date();
    const auto made = quorvel::testing::generate_synthetic_municipality(world.pec.name(), options);
    {
      quorvel::db::SchemaMigrationScope scope;
      l::_ensure_quorvel_tables();
    }
    world.own_exec("ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS ativo BOOLEAN DEFAULT TRUE, "
                   "ADD COLUMN IF NOT EXISTS alias TEXT, ADD COLUMN IF NOT EXISTS id_cliente INTEGER DEFAULT 2");
    Gaps gaps;
    std::shared_ptr<http::Application> engine(world.app("scheduler").release());
    auto app = std::make_shared<http::Application>();
    app->router().add({"GET", "POST"}, "/{rest:path}", [&](http::Request& req) {
      gaps.arrive();
      auto r = engine->handle(req);
      gaps.depart();
      return r;
    });
    http::ServeOptions so;
    so.host = "127.0.0.1";
    so.port = 0;
    so.access_log = false;
    http::Server server(app, so);
    server.start();
    const auto start = Clock::now();
    int status = 0;
    {
      Quiet quiet;
      status = l::scheduler_main(args(tmp, "http://127.0.0.1:" + std::to_string(server.port()) +
                                               "/orvalis360/carga-agendada",
                                      "m1_media_atendimentos,m2_acoes_interprofissionais", made.end_date));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double overhead = 0;
    for (double g : gaps.overheads()) overhead += g / 1000.0;
    std::fprintf(stderr,
                 "motor real: %zu requisicoes, %.2f s, retorno %d; sobrecarga do agendador %.3f s = %.2f%% "
                 "(meta < 3%%)\n",
                 gaps.arrivals.size(), wall, status, overhead, wall > 0 ? 100.0 * overhead / wall : 0.0);
    if (status != 0 || gaps.arrivals.empty())
      bench_support::fail("o agendador contra o motor real terminou com %d apos %zu requisicoes", status,
                          gaps.arrivals.size());
    server.stop();
  }
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
