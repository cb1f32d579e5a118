// The load tracking board's payload for a week of runs. For 10, 25 and 50
// eligible clients (each with its e-SUS APS connection on), seven days of
// runs of each of the five load tasks with one client row per client: the
// server time of one payload, per eligible client, and its size.
//
//   build/bench/bench_loads_board [benchmark options]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it).
// Prints the time per payload and per client (aim: under 2 ms per client,
// growing linearly) and the payload size in bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "loads/tracking/board_payload.hpp"
#include "support/load_clients.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
namespace db = quorvel::db;

namespace {

// The database of the benchmark being run (one at a time: the database
// layer reads the one created last). bench_main drops it before it returns:
// left to the program's exit, it would be dropped after the crypto library's
// clean-up, and a login that asks for a password (scram-sha-256) needs it.
std::unique_ptr<t::LoadClients>& current() {
  static std::unique_ptr<t::LoadClients> w;
  return w;
}
int& current_clients() {
  static int n = 0;
  return n;
}

void drop_world() {
  db::fechar_pool();
  current().reset();
}

// `clients` clients and a week of runs (one a day per task), every client in every run.
t::LoadClients& world(int clients) {
  auto& w = current();
  if (w && current_clients() == clients) return *w;
  drop_world();
  w = std::make_unique<t::LoadClients>();
  current_clients() = clients;
  for (int i = 0; i < clients; ++i) {
    const std::string base = "c" + std::to_string(i);
    w->add(base, "Cliente " + std::to_string(i), true, true);
  }
  w->own.exec(
      "INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, started_at, finished_at, updated_at, message) "
      "SELECT t, '2026', 'success', now() - (d || ' days')::interval - interval '2 hours', now() - (d || ' "
      "days')::interval - interval '1 hour', now() - (d || ' days')::interval - interval '1 hour', 'ok' FROM "
      "unnest(ARRAY['orvalis360','tarnel_360','pbf_saude','producao','lotacoes_ativas']) t, generate_series(0, 6) d");
  w->own.exec(
      "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, message, detalhes, started_at, "
      "finished_at, updated_at) SELECT e.id_execucao, e.tarefa, '_c' || i, 'Cliente ' || i, CASE WHEN i % 7 = 0 THEN "
      "'error' ELSE 'success' END, 'feito', jsonb_build_object(e.tarefa, jsonb_build_object('status', 'success', "
      "'message', 'ok', 'duration_seconds', 30)), e.started_at, e.finished_at, e.finished_at FROM "
      "public.carga_quorvel_execucoes e, generate_series(0, " + std::to_string(clients - 1) + ") i");
  w->own.exec("ANALYZE");
  return *w;
}

void BM_Payload(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  world(clients);
  size_t bytes = 0;
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto payload = l::quorvel_payload();
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    bytes = payload.dump().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["clients"] = clients;
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  state.counters["ms_per_client"] = benchmark::Counter(total_ms / clients, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Payload)->Arg(10)->Arg(25)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

int bench_main(int argc, char** argv) {
  struct DropWorld {
    ~DropWorld() { drop_world(); }
  } drop_at_end;
  bench_support::initialize_benchmarks(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  bench_support::run_benchmarks();
  benchmark::Shutdown();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
