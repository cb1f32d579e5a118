// Polling of the Real Time TVs: 50 clients with 40 TVs each, every TV
// polling its data route once per 15 s (about 133 polls a second), through
// the whole web application in this process against one synthetic PEC day.
// Reports the poll p95 (aim: under 20 ms while the snapshot is shared) and
// the PEC reads per client per minute (aim: at most one per snapshot window,
// 12 a minute with the default 5 s).
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as the tests do); its
// databases are created and dropped here.
//   bench_realtime_tv_polls [--seconds=30] [--clients=50] [--tvs=40]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "entry/schema_plan.hpp"
#include "entry/web_app.hpp"
#include "pec/pool.hpp"
#include "public_portal/sessions.hpp"
#include "realtime/dashboard.hpp"
#include "realtime/tv.hpp"
#include "settings/store.hpp"
#include "setup/install.hpp"
#include "support/client_tables.hpp"
#include "support/own_db.hpp"
#include "support/pec_fixture.hpp"
#include "support/synthetic_realtime.hpp"
#include "web/shell/app.hpp"

namespace db = quorvel::db;
namespace rt = quorvel::realtime;
using Json = nlohmann::ordered_json;

namespace {

int seconds = 30, clients = 50, tvs = 40;

struct Tv {
  std::string path, cookie, peer;
};

std::vector<Tv> prepare(const quorvel::testing::PecDatabase& pec) {
  quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                  quorvel::setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
  quorvel::entry::use_schema_plan();
  db::run_schema_migrations();
  quorvel::testing::create_realtime_pec_schema(pec.name());
  quorvel::testing::generate_realtime_day(pec.name(), "2611606", 20, 400, 3);
  const Json s = pec.settings();
  std::vector<Tv> out;
  for (int c = 0; c < clients; ++c) {
    const std::string base = "cidade" + std::to_string(c);
    db::execute("INSERT INTO public.cd_clientes (nome, alias, base, info, ativo, co_ibge) VALUES ($1, $2, $2, "
                "'talvane', TRUE, '2611606')",
                {"Cidade " + std::to_string(c), base});
    {
      db::SchemaMigrationScope scope;
      quorvel::testing::create_client_core_tables(base);
    }
    db::execute("UPDATE public." + db::client_table("rl_integrador", db::safe_base_suffix(base)) +
                    " SET host = $1, port = $2, sslmode = 'disable', dbname = $3, username = $4, password = $5, "
                    "active = TRUE WHERE descricao = 'e-SUS APS'",
                {s["host"].get<std::string>(), s["port"].get<int>(), s["dbname"].get<std::string>(),
                 s["username"].get<std::string>(),
                 s["password"].get<std::string>().empty() ? std::string("trust") : s["password"].get<std::string>()});
    const std::string code = "bench" + std::to_string(100 + c);
    db::execute("INSERT INTO public.quorvel_cargas_config (config_key, config_value) VALUES ($1, $2)",
                {std::string(rt::PREFIXO_LINK) + db::safe_base_suffix(base), code});
    for (int t = 0; t < tvs; ++t) {
      quorvel::public_portal::OpcoesSessao o;
      o.validade_s = 86400;
      const std::string token =
          quorvel::public_portal::criar_sessao(rt::TIPO_SESSAO, db::safe_base_suffix(base), rt::_pessoa_ref(1, code), o);
      out.push_back({rt::_caminho(code) + "/dados", rt::_cookie(code) + "=" + token,
                     "10." + std::to_string(c) + "." + std::to_string(t / 250) + "." + std::to_string(t % 250 + 1)});
    }
  }
  return out;
}

void BM_TvPolls(benchmark::State& state, const std::vector<Tv>* all) {
  quorvel::entry::register_subsystems();
  quorvel::web::BuildOptions options;
  options.setup_required = [] { return false; };
  auto app = quorvel::web::build_app(options);
  for (auto _ : state) {
    const double rate = static_cast<double>(all->size()) / 15.0;
    const auto total = static_cast<std::size_t>(rate * seconds);
    std::atomic<std::size_t> next{0}, failed{0};
    std::mutex lock;
    std::vector<double> latencies;
    latencies.reserve(total);
    const auto reads_before = rt::leituras_do_pec();
    const auto start = bench_support::Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < 16; ++w) {
      workers.emplace_back([&] {
        std::vector<double> mine;
        for (std::size_t i = next++; i < total; i = next++) {
          // Polls leave on schedule: the i-th at i / rate seconds.
          const auto due = start + std::chrono::duration_cast<bench_support::Clock::duration>(
                                       std::chrono::duration<double>(static_cast<double>(i) / rate));
          std::this_thread::sleep_until(due);
          // Clients take turns, so each client's TVs spread over the whole interval.
          const std::size_t round = i / static_cast<std::size_t>(clients);
          const std::size_t client = i % static_cast<std::size_t>(clients);
          const Tv& tv = (*all)[(client * tvs + round % tvs) % all->size()];
          quorvel::http::Request req;
          req.method = "POST";
          req.target = tv.path;
          req.peer_address = tv.peer;
          req.headers.add("cookie", tv.cookie);
          req.headers.add("content-type", "application/json");
          req.body = "{}";
          req.parse_target_and_cookies();
          const auto t0 = bench_support::Clock::now();
          const auto answer = app->handle(req);
          mine.push_back(bench_support::seconds_since(t0) * 1000.0);
          if (answer.status != 200) ++failed;
        }
        std::lock_guard g(lock);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    for (auto& w : workers) w.join();
    const double elapsed = bench_support::seconds_since(start);
    const double reads = static_cast<double>(rt::leituras_do_pec() - reads_before);
    state.counters["polls_per_s"] = static_cast<double>(latencies.size()) / elapsed;
    state.counters["poll_p95_ms"] = bench_support::p95(latencies);
    state.counters["pec_reads_per_client_min"] = reads / clients / (elapsed / 60.0);
    state.counters["failed_polls"] = static_cast<double>(failed.load());
    // The own-database statements of one poll served from a fresh snapshot.
    quorvel::testing::StatementLog log;
    const Tv& tv = all->front();
    quorvel::http::Request req;
    req.method = "POST";
    req.target = tv.path;
    req.peer_address = "10.250.0.1";
    req.headers.add("cookie", tv.cookie);
    req.parse_target_and_cookies();
    app->handle(req);
    const auto statements = log.take();
    if (std::getenv("QUORVEL_BENCH_SHOW_STATEMENTS"))
      for (const auto& s : statements) std::fprintf(stderr, "%s\n", s.substr(0, 160).c_str());
    state.counters["own_db_statements_per_poll"] = static_cast<double>(statements.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "QUORVEL_TEST_PG_URI is not set\n");
    return 1;
  }
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atoi(argv[i] + 10);
    else if (std::strncmp(argv[i], "--clients=", 10) == 0) clients = std::atoi(argv[i] + 10);
    else if (std::strncmp(argv[i], "--tvs=", 6) == 0) tvs = std::atoi(argv[i] + 6);
    else rest.push_back(argv[i]);
  }
  int rest_argc = static_cast<int>(rest.size());
  quorvel::testing::ScopedEnv secret("QUORVEL_V2_SECRET_KEY", "segredo-do-benchmark");
  auto own = std::make_unique<quorvel::testing::OwnDatabase>("qbench_rt");
  auto pec = std::make_unique<quorvel::testing::PecDatabase>("qbench_rtpec");
  const auto all = prepare(*pec);
  benchmark::RegisterBenchmark("TvPolls", BM_TvPolls, &all)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quorvel::pec::fechar_tudo();
  db::fechar_pool();
  pec.reset();
  own.reset();
  return 0;
}
