// Schema migrations with 1, 10 and 100 clients: the first run on a database
// holding only the core schema, and a re-run on the prepared database. The
// re-run should stay under half a second per client.
//
// Needs QUORVEL_TEST_PG_URI (a PostgreSQL server where it may create
// throwaway databases). Run: build/bench/bench_db_migrations
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "setup/install.hpp"
#include "db/migrations/runner.hpp"
#include "entry/schema_plan.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace mig = quorvel::db;

namespace {

// A database with the core schema and `clients` clients besides "admin".
std::unique_ptr<quorvel::testing::OwnDatabase> prepared_database(int clients) {
  auto own = std::make_unique<quorvel::testing::OwnDatabase>("qbenchmig");
  quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                    quorvel::setup::Administrador{"Bench", "", "segredo1", "segredo1"});
  own->exec("INSERT INTO public.cd_clientes (nome, alias, base) "
            "SELECT 'Cliente ' || g, 'c' || g, 'cliente_' || g FROM generate_series(1, " +
            std::to_string(clients) + ") AS g");
  return own;
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Migrations(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  double fresh = 0, rerun = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto own = prepared_database(clients);
    state.ResumeTiming();
    fresh = seconds_of([] { mig::run_schema_migrations(); });
    rerun = seconds_of([] { mig::run_schema_migrations(); });
    state.SetIterationTime(fresh + rerun);
    state.PauseTiming();
    own.reset();
    state.ResumeTiming();
  }
  state.counters["clients"] = clients;
  state.counters["fresh_s"] = fresh;
  state.counters["rerun_s"] = rerun;
  state.counters["rerun_s_per_client"] = rerun / (clients + 1);
  std::printf("clients=%d fresh=%.3fs rerun=%.3fs rerun/client=%.4fs\n", clients, fresh, rerun,
              rerun / (clients + 1));
}

}  // namespace

// 1, 10 and 100 clients; in the smallest form 1 and 10.
void client_counts(benchmark::internal::Benchmark* b) {
  for (const int clients : {1, 10, 100})
    if (!bench_support::smoke() || clients < 100) b->Arg(clients);
}

BENCHMARK(BM_Migrations)
    ->Apply(client_counts)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

int bench_main(int argc, char** argv) {
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "bench_db_migrations: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI\n");
    return 2;
  }
  quorvel::entry::use_schema_plan();
  bench_support::initialize_benchmarks(argc, argv);
  bench_support::run_benchmarks();
  benchmark::Shutdown();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
