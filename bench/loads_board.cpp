// The load tracking board's payload for a week and for a year of runs. For
// 10 and 50 eligible clients (each with its e-SUS APS connection on), a week
// (7 days) or a year (200 days) of runs of each of the five load tasks with
// one client row per client: a year at 10 clients is 1,000 runs and 10,000
// client rows. Every run recorded the key of the process that opened it (a
// few processes, long ended, their signs of life old), and the latest run of
// three tasks is still open: one whose process holds its key, one whose key
// is free while a session of its process holds the run's page lock (a page
// under way), and one whose process has ended (shown interrupted). The server
// time of one payload, per eligible client, and its size.
//
//   build/bench/bench_loads_board [benchmark options]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it).
// Prints the time per payload and per client, and the payload size in bytes.
// Aim: a year of runs costs a payload at most 25 ms at 10 clients and at
// most twice a week's: the board's cost does not grow with the runs stored
// (no plan compiled on every call, the judgement of a process's end made
// only for the open runs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "loads/tracking/board_payload.hpp"
#include "support/load_clients.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
namespace db = quorvel::db;

namespace {

constexpr int kWeek = 7;
constexpr int kYear = 200;
constexpr double kYearAimMs = 25;
constexpr double kGrowthAim = 2;

// The database of the benchmark being run (one at a time: the database
// layer reads the one created last), with the sessions that keep a key and
// a page lock held. bench_main drops it before it returns: left to the
// program's exit, it would be dropped after the crypto library's clean-up,
// and a login that asks for a password (scram-sha-256) needs it.
struct World {
  t::LoadClients clients;
  std::unique_ptr<db::Connection> key_holder;
  std::unique_ptr<db::Connection> page_holder;
};

std::unique_ptr<World>& current() {
  static std::unique_ptr<World> w;
  return w;
}
std::pair<int, int>& current_shape() {
  static std::pair<int, int> shape{0, 0};
  return shape;
}
// ms per payload, by (clients, days)
std::map<std::pair<int, int>, double>& figures() {
  static std::map<std::pair<int, int>, double> f;
  return f;
}

void drop_world() {
  db::fechar_pool();
  if (current()) {
    current()->key_holder.reset();
    current()->page_holder.reset();
  }
  current().reset();
}

std::unique_ptr<db::Connection> session_holding(const std::string& lock_sql) {
  auto conn = db::connect();
  conn->set_autocommit(true);
  conn->exec(lock_sql);
  return conn;
}

// `clients` clients and `days` days of runs (one a day per task), every
// client in every run, as the header says.
World& world(int clients, int days) {
  auto& w = current();
  if (w && current_shape() == std::make_pair(clients, days)) return *w;
  drop_world();
  w = std::make_unique<World>();
  current_shape() = {clients, days};
  auto& own = w->clients.own;
  for (int i = 0; i < clients; ++i) {
    const std::string base = "c" + std::to_string(i);
    w->clients.add(base, "Cliente " + std::to_string(i), true, true);
  }
  // processes 101..104 opened the runs of old; their signs are a month old
  own.exec(
      "INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, started_at, finished_at, updated_at, "
      "message, instancia) SELECT t, '2026', 'success', now() - (d || ' days')::interval - interval '2 hours', now() - "
      "(d || ' days')::interval - interval '1 hour', now() - (d || ' days')::interval - interval '1 hour', 'ok', 101 + "
      "(d % 4) FROM unnest(ARRAY['orvalis360','tarnel_360','pbf_saude','producao','lotacoes_ativas']) t, "
      "generate_series(1, " + std::to_string(days - 1) + ") d");
  own.exec("INSERT INTO public.carga_quorvel_processos (instancia, visto_em) SELECT k, now() - interval '30 days' "
           "FROM generate_series(101, 104) k");
  // today's runs: two open ones of live processes, one open of an ended one, two done
  own.exec(
      "INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, started_at, finished_at, updated_at, "
      "message, instancia) VALUES "
      "('orvalis360', '2026', 'running', now() - interval '10 minutes', NULL, now() - interval '1 minute', 'pagina', 201), "
      "('tarnel_360', '2026', 'running', now() - interval '10 minutes', NULL, now() - interval '5 minutes', 'pagina', 202), "
      "('pbf_saude', '2026', 'running', now() - interval '3 hours', NULL, now() - interval '2 hours', 'pagina', 103), "
      "('producao', '2026', 'success', now() - interval '2 hours', now() - interval '1 hour', now() - interval '1 hour', "
      "'ok', 104), "
      "('lotacoes_ativas', '2026', 'success', now() - interval '2 hours', now() - interval '1 hour', now() - interval "
      "'1 hour', 'ok', 104)");
  own.exec("INSERT INTO public.carga_quorvel_processos (instancia, visto_em) VALUES (201, now()), "
           "(202, now() - interval '1 hour')");
  own.exec(
      "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, message, detalhes, started_at, "
      "finished_at, updated_at) SELECT e.id_execucao, e.tarefa, '_c' || i, 'Cliente ' || i, CASE WHEN e.status = "
      "'running' AND i % 3 = 0 THEN 'running' WHEN i % 7 = 0 THEN 'error' ELSE 'success' END, 'feito', "
      "jsonb_build_object(e.tarefa, jsonb_build_object('status', 'success', 'message', 'ok', 'duration_seconds', 30)), "
      "e.started_at, e.finished_at, COALESCE(e.finished_at, e.updated_at) FROM public.carga_quorvel_execucoes e, "
      "generate_series(0, " + std::to_string(clients - 1) + ") i");
  own.exec("ANALYZE");
  w->key_holder = session_holding("SELECT pg_advisory_lock(201::BIGINT)");
  const auto paged = db::fetch_all("SELECT id_execucao FROM public.carga_quorvel_execucoes WHERE instancia = 202");
  w->page_holder = session_holding("SELECT pg_advisory_lock_shared((-" + paged.at(0)["id_execucao"].dump() + ")::BIGINT)");
  return *w;
}

// Fails the run when the payload does not tell the two open runs of live
// processes open (the third one's end is told only once the server has been
// up past the bound of a silent process).
void check_open_runs(const nlohmann::ordered_json& payload, int clients, int days) {
  static bool checked = false;
  if (checked) return;
  checked = true;
  const auto live = db::fetch_all("SELECT id_execucao FROM public.carga_quorvel_execucoes WHERE instancia IN (201, 202)");
  const auto& open = payload["open_runs"];
  bool both = open.is_array() && live.size() == 2;
  for (const auto& run : live)
    both = both && std::find(open.begin(), open.end(), run.at("id_execucao")) != open.end();
  if (!both || !payload["load_error"].is_null())
    bench_support::fail("the board of %d clients and %d days did not tell the two live open runs: %s %s", clients, days,
                        open.dump().c_str(), payload["load_error"].dump().c_str());
}

void BM_Payload(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int days = static_cast<int>(state.range(1));
  world(clients, days);
  size_t bytes = 0;
  double total_ms = 0;
  long long calls = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto payload = l::quorvel_payload();
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ++calls;
    check_open_runs(payload, clients, days);
    bytes = payload.dump().size();
    benchmark::DoNotOptimize(bytes);
  }
  if (calls > 0) figures()[{clients, days}] = total_ms / static_cast<double>(calls);
  state.counters["clients"] = clients;
  state.counters["runs"] = 5 * days;
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  state.counters["ms_per_client"] = benchmark::Counter(total_ms / clients, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Payload)
    ->Args({10, kWeek})
    ->Args({10, kYear})
    ->Args({50, kWeek})
    ->Args({50, kYear})
    ->Unit(benchmark::kMillisecond);

void print_aim() {
  const auto week = figures().find({10, kWeek});
  const auto year = figures().find({10, kYear});
  if (week == figures().end() || year == figures().end()) return;
  const double growth = week->second > 0 ? year->second / week->second : 0;
  const bool met = year->second <= kYearAimMs && growth <= kGrowthAim;
  std::printf("a year of runs (1,000 runs, 10,000 client rows): %.1f ms a payload, a week's %.1f ms (x%.2f); aim "
              "at most %.0f ms and x%.0f: %s\n",
              year->second, week->second, growth, kYearAimMs, kGrowthAim, met ? "met" : "aim missed");
}

}  // namespace

int bench_main(int argc, char** argv) {
  struct DropWorld {
    ~DropWorld() { drop_world(); }
  } drop_at_end;
  bench_support::initialize_benchmarks(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  bench_support::run_benchmarks();
  print_aim();
  benchmark::Shutdown();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
