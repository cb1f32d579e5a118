// Own-database layer: cost of a pooled borrow against a held and a fresh
// connection, and typed fetch_all throughput against psql.
//
// Needs a PostgreSQL server. Point QUORVEL_TEST_PG_URI at its maintenance
// database, for example a cluster started by hand the way scripts/test does:
//   source scripts/lib/common.sh
//   init_cluster /tmp/pgb/data && start_cluster /tmp/pgb/data 55432 /tmp/pgb /tmp/pgb/log
//   QUORVEL_TEST_PG_URI=postgresql://postgres@127.0.0.1:55432/postgres build/bench/bench_db_pool
//   stop_cluster /tmp/pgb/data
// The program creates a throwaway database (dropped at the end), runs the
// benchmarks, then prints statements and waits per borrow, the two borrow
// ratios and fetch_all against `psql -c` printing the same rows to /dev/null.
// psql is looked up in PATH, then in /usr/lib/postgresql/15/bin.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "support/child_process.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace db = quorvel::db;
namespace fs = std::filesystem;
namespace t = quorvel::testing;

namespace {

const int kRows = bench_support::sized(100000, 5000);

void BM_PooledBorrowSelect1(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(db::fetch_one("SELECT 1"));
}
BENCHMARK(BM_PooledBorrowSelect1)->Unit(benchmark::kMicrosecond);

void BM_HeldConnectionSelect1(benchmark::State& state) {
  auto conn = db::connect();
  conn->set_autocommit(true);
  for (auto _ : state) benchmark::DoNotOptimize(conn->exec("SELECT 1"));
}
BENCHMARK(BM_HeldConnectionSelect1)->Unit(benchmark::kMicrosecond);

void BM_FreshConnectionSelect1(benchmark::State& state) {
  for (auto _ : state) {
    auto conn = db::connect();
    benchmark::DoNotOptimize(conn->exec("SELECT 1"));
  }
}
BENCHMARK(BM_FreshConnectionSelect1)->Unit(benchmark::kMicrosecond);

void BM_FetchAllTypedRows(benchmark::State& state) {
  db::fetch_one("SELECT 1");  // warm connection
  size_t n = 0;
  for (auto _ : state) {
    auto rows = db::fetch_all("SELECT * FROM bench_rows ORDER BY id");
    n = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_FetchAllTypedRows)->Unit(benchmark::kMillisecond)->MinTime(bench_support::min_time(2.0));

// Keeps the mean real time (ns) of every run next to the console output.
class Collector : public bench_support::Reporter {
public:
  std::map<std::string, double> ns;
  double get(const std::string& prefix) const {
    auto it = ns.lower_bound(prefix);
    return it != ns.end() && it->first.rfind(prefix, 0) == 0 ? it->second : 0.0;
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      double t = r.GetAdjustedRealTime();
      switch (r.time_unit) {
        case benchmark::kSecond: t *= 1e9; break;
        case benchmark::kMillisecond: t *= 1e6; break;
        case benchmark::kMicrosecond: t *= 1e3; break;
        default: break;
      }
      ns[r.benchmark_name()] = t;
    }
    Reporter::ReportRuns(runs);
  }
};

fs::path psql_binary() {
  if (const char* path = std::getenv("PATH")) {
    std::string dirs = path;
    for (std::size_t start = 0; start <= dirs.size();) {
      const std::size_t end = std::min(dirs.find(':', start), dirs.size());
      const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "psql";
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  return "/usr/lib/postgresql/15/bin/psql";
}

// Median wall time of psql printing the same rows (aligned format) to
// /dev/null; -1 when a run fails (its error on stderr). A server that asks
// for a password gets it through psql's environment.
double psql_seconds(const std::string& uri) {
  const fs::path psql = psql_binary();
  std::vector<double> runs;
  for (int i = 0; i < 7; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    t::Child run(psql, {"psql", "-X", "-q", "-o", "/dev/null", "-d", uri, "-c", "SELECT * FROM bench_rows ORDER BY id"},
                 t::pg_client_env());
    if (run.wait(std::chrono::minutes(5)) != 0) {
      std::fprintf(stderr, "psql: %s", run.err().c_str());
      return -1;
    }
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

void print_borrow_counts() {
  db::fechar_pool();
  db::pool().devolver(db::pool().emprestar());  // one idle connection
  auto conn = db::pool().emprestar();
  db::Connection* raw = conn.get();
  const auto statements = raw->round_trips(), waits = raw->exchanges();
  // What fetch_one does outside a scope: the query (BEGIN travels with it),
  // then the pool's ROLLBACK and DISCARD ALL sent together.
  raw->exec("SELECT 1");
  db::pool().devolver(std::move(conn));  // kept idle: `raw` stays valid
  std::printf("pooled borrow + SELECT 1 + return: %llu statements (BEGIN, SELECT 1, ROLLBACK, DISCARD ALL) in %llu waits\n",
              static_cast<unsigned long long>(raw->round_trips() - statements),
              static_cast<unsigned long long>(raw->exchanges() - waits));
}

}  // namespace

int bench_main(int argc, char** argv) {
  bench_support::initialize_benchmarks(argc, argv);
  std::unique_ptr<quorvel::testing::OwnDatabase> own;
  try {
    own = std::make_unique<quorvel::testing::OwnDatabase>("qbench");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_db_pool: %s\n", e.what());
    return 1;
  }
  own->exec(
      "CREATE TABLE bench_rows AS SELECT g::int4 AS id, g::int8 * 1000003 AS big, g / 7.0::float8 AS ratio, "
      "(g % 100000)::numeric(12,2) / 100 AS amount, (g % 2 = 0) AS flag, 'paciente ' || g AS name, "
      "timestamptz '2025-01-01 00:00:00+00' + g * interval '1 minute' AS created, "
      "date '2025-01-01' + (g % 365) AS day FROM generate_series(1, " +
      std::to_string(kRows) + ") g");
  own->exec("ALTER TABLE bench_rows ADD PRIMARY KEY (id)");
  own->exec("VACUUM ANALYZE bench_rows");

  Collector reporter;
  bench_support::run_benchmarks(&reporter);

  std::printf("\n");
  print_borrow_counts();
  const double pooled = reporter.get("BM_PooledBorrowSelect1");
  const double held = reporter.get("BM_HeldConnectionSelect1");
  const double fresh = reporter.get("BM_FreshConnectionSelect1");
  const double fetch = reporter.get("BM_FetchAllTypedRows");
  if (pooled > 0 && held > 0 && fresh > 0) {
    std::printf("pooled borrow / held connection: %.2fx slower (%.1f us vs %.1f us)\n", pooled / held, pooled / 1e3,
                held / 1e3);
    std::printf("fresh connection / pooled borrow: %.1fx (%.1f us vs %.1f us; aim >= 20x)\n", fresh / pooled,
                fresh / 1e3, pooled / 1e3);
  }
  const double psql = psql_seconds(own->database().uri());
  if (fetch > 0 && psql > 0) {
    std::printf("fetch_all %d typed rows: %.1f ms (%.0f rows/s); psql -c to /dev/null: %.1f ms (%.0f rows/s); "
                "ratio %.2f (aim <= 1.5)\n",
                kRows, fetch / 1e6, kRows / (fetch / 1e9), psql * 1e3, kRows / psql, (fetch / 1e9) / psql);
  } else if (psql <= 0) {
    bench_support::fail("psql could not be run");
  }
  benchmark::Shutdown();
  own.reset();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
