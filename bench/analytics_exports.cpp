// The analytics exports and the production summary: the production summary
// over 1.5 million home visits against its bare counting statement run on a
// plain connection (aim: within 1.1x), and a 1,000,000-row CSV export's
// throughput (aim: over 200,000 rows/s) with the resident memory it adds.
//
// Needs QUORVEL_TEST_PG_URI (a PostgreSQL server where it may create two
// throwaway databases). Run: build/bench/bench_analytics_exports
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "analytics/compiler.hpp"
#include "analytics/export_writers.hpp"
#include "analytics/production_summary.hpp"
#include "bench_support.hpp"
#include "db/db.hpp"
#include "pec/pool.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_analytics.hpp"

namespace an = quorvel::analytics;
namespace pr = quorvel::analytics::production;
namespace db = quorvel::db;
using json = nlohmann::ordered_json;

namespace {

// Times one summary two ways over the same synthetic database, then times the CSV writer on rows
// made in memory. bench_main builds the database, fills it with visits and publishes it through
// the shared pointer before the benchmarks run, since both summary benchmarks dereference it
// unchecked. The CSV benchmark uses no database, only a temporary folder.
const int VISITS = bench_support::sized(1500000, 5000);
const long long CSV_ROWS = bench_support::sized(1000000LL, 10000LL);
// Borrowed: bench_main owns the object, and this is null except while it exists.
quorvel::testing::AnalyticsWorld* world = nullptr;

void BM_ProductionSummary(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pr::build_report(world->base, "2024-01-01", "2024-03-31"));
}

// The same probe and counting statement on a plain connection.
void BM_ProductionSummaryBare(benchmark::State& state) {
  auto params = quorvel::testing::pg_params();
  params["dbname"] = world->pec.name();
  auto conn = db::Connection::open(db::Keywords(params.begin(), params.end()));
  pr::ColumnMap metadata;
  for (const auto& r : conn->exec("SELECT table_name, column_name, data_type FROM information_schema.columns WHERE "
                                  "table_schema = 'public'")
                           .rows)
    metadata[r["table_name"].get<std::string>()][r["column_name"].get<std::string>()] = r["data_type"].get<std::string>();
  // The same range as the text dates in BM_ProductionSummary, as integers: 2024-01-01 becomes
  // 20240101. Change both together or the two timings stop being comparable.
  const auto compiled = pr::compile_query(metadata, {20240101, 20240331});
  const std::string sql = an::to_server_sql(*compiled.query);
  // Connecting, reading the column types and compiling happen once, before this loop, so only
  // running the statement and the rollback are timed.
  for (auto _ : state) {
    benchmark::DoNotOptimize(conn->exec(sql, compiled.params));
    conn->rollback();
  }
}

// Makes each row on demand, so the source itself adds almost nothing to the memory measured around
// the export.
class Generated final : public an::RowSource {
public:
  explicit Generated(long long n) : n_(n) {}
  std::optional<json> next() override {
    if (at_ >= n_) return std::nullopt;
    ++at_;
    // The keys match the column keys in BM_CsvExportMillionRows. The counter is already advanced
    // here, so the first row is Pessoa 1, and idade wraps within 0 to 89: row 90 gets 0.
    return json{{"cidadao", "Pessoa " + std::to_string(at_)}, {"idade", at_ % 90},   {"sexo", "Feminino"},
                {"unidade", "UBS Centro"},                    {"equipe", "-"},        {"data", 20240305},
                {"obs", "texto; com separador"}};
  }
  // Moves the position to the end, so a later next() returns nullopt.
  void close() override { at_ = n_; }

private:
  long long n_, at_ = 0;
};

void BM_CsvExportMillionRows(benchmark::State& state) {
  const std::vector<an::Column> columns = {{"cidadao", "Cidadão"}, {"idade", "Idade"},   {"sexo", "Sexo"},
                                           {"unidade", "Unidade"}, {"equipe", "Equipe"}, {"data", "Data"},
                                           {"obs", "Observação"}};
  const quorvel::testing::TempDir folder;
  const std::string path = (folder.path() / "export.csv").string();
  const long before = bench_support::current_rss_kb();
  long added = 0;
  for (auto _ : state) {
    // A new source for each iteration, because a used one is exhausted and would export no rows.
    Generated rows(CSV_ROWS);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("the export file cannot be made");
      break;
    }
    an::_write_csv(fd, columns, rows);
    ::close(fd);
    // Keeps the largest growth seen after a write, not the peak during it. From a baseline of
    // 50000 kB, readings of 52000 and 51000 give 2000; a reading below the baseline leaves it
    // unchanged.
    added = std::max(added, bench_support::current_rss_kb() - before);
  }
  // kIsRate divides by the measured time of the whole run, hence the rows of all iterations: three
  // of 1,000,000 count as 3,000,000.
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(CSV_ROWS) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["rss_added_kb"] = static_cast<double>(added);
}

}  // namespace

BENCHMARK(BM_ProductionSummary)->Unit(benchmark::kMillisecond)->Iterations(bench_support::iterations(5));
BENCHMARK(BM_ProductionSummaryBare)->Unit(benchmark::kMillisecond)->Iterations(bench_support::iterations(5));
BENCHMARK(BM_CsvExportMillionRows)->Unit(benchmark::kMillisecond)->Iterations(bench_support::iterations(3));

int bench_main(int argc, char** argv) {
  bench_support::initialize_benchmarks(argc, argv);
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "bench_analytics_exports: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI\n");
    return 2;
  }
  auto owned = std::make_unique<quorvel::testing::AnalyticsWorld>("_bench");
  world = owned.get();
  world->generate_visits(VISITS);
  bench_support::run_benchmarks();
  benchmark::Shutdown();
  // Cleared before the owner is reset, so the pointer never refers to a destroyed object.
  world = nullptr;
  owned.reset();
  quorvel::pec::fechar_tudo();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
