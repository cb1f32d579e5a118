// Analytics reports over a window of 100,000 home visits: each view's whole
// report (totals, default breakdowns, list page; map points for visits)
// against the same statements run bare on a plain connection (aim: within
// 1.2x), and the compile time of one request's statements (aim: under 1 ms).
//
// Needs QUORVEL_TEST_PG_URI (a PostgreSQL server where it may create two
// throwaway databases). Run: build/bench/bench_analytics_views
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "analytics/compiler.hpp"
#include "analytics/queries.hpp"
#include "analytics/service.hpp"
#include "bench_support.hpp"
#include "db/db.hpp"
#include "pec/pool.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_analytics.hpp"

namespace an = quorvel::analytics;
namespace db = quorvel::db;

namespace {

const int VISITS = bench_support::sized(100000, 5000);
// Does not own the world: bench_main sets it before the benchmarks run and clears it before the
// owner is destroyed. The benchmarks are registered before main starts, when no world exists yet,
// so they reach it through this global.
quorvel::testing::AnalyticsWorld* world = nullptr;

// The window matches the Period that BM_Compile uses, so keep the two in step.
an::ReportRequest request(const std::string& view) {
  an::ReportRequest r;
  r.view = view;
  r.start = "2024-01-01";
  r.end = "2024-03-31";
  r.include_catalog = false;
  return r;
}

void BM_Report(benchmark::State& state, const std::string& view) {
  const auto r = request(view);
  for (auto _ : state) benchmark::DoNotOptimize(an::build_report(world->base, r));
}

// The statements of one report, captured once and run bare.
void BM_BareStatements(benchmark::State& state, const std::string& view) {
  std::vector<std::pair<std::string, db::Params>> statements;
  // The observer holds a reference to the local list, so it must be removed before this function
  // returns; removing it right after the one report also keeps later reports out of the list.
  an::set_statement_observer([&](const std::string& s, const db::Params& p) { statements.emplace_back(s, p); });
  an::build_report(world->base, request(view));
  an::set_statement_observer({});
  auto params = quorvel::testing::pg_params();
  params["dbname"] = world->pec.name();
  auto conn = db::Connection::open(db::Keywords(params.begin(), params.end()));
  for (auto _ : state) {
    // The statements are recorded as they were before to_server_sql, so that conversion is
    // repeated here and counts in the bare time.
    for (const auto& [s, p] : statements) benchmark::DoNotOptimize(conn->exec(an::to_server_sql(s), p));
    // Closes the transaction of this pass, so that no pass runs inside the one before it.
    conn->rollback();
  }
}

void BM_Compile(benchmark::State& state) {
  const an::Period period{20240101, 20240331};
  const auto filters = an::_normalize_filters(nlohmann::ordered_json{{"equipe", {"Equipe 1", "Equipe 2"}}});
  for (auto _ : state) {
    // Built inside the loop on purpose: defining and scoping the view is part of the compile cost
    // of a request.
    const an::ViewDef def = an::_scoped_view(an::_view_def("visitas"), std::vector<std::string>{"0000000001"});
    const an::Where w = an::_base_where(def, period, filters, "ana");
    for (const auto& d : def.default_dimensions) {
      // Each dimension starts from a fresh copy of the filter's needs; appending to w.needs itself
      // would pile up the aliases of earlier dimensions. The lookups below assume that every
      // default dimension is also a key of def.dimensions.
      an::Aliases needs = w.needs;
      needs.insert(needs.end(), def.dimensions.find(d)->needs.begin(), def.dimensions.find(d)->needs.end());
      benchmark::DoNotOptimize(an::_from_clause(def, needs));
    }
    benchmark::DoNotOptimize(an::to_server_sql(w.sql));
  }
}

}  // namespace

// Each view is registered as a pair, report then bare statements, so the two times to compare are
// printed next to each other. The visits pair also gets a minimum time.
BENCHMARK_CAPTURE(BM_Report, visitas, std::string("visitas"))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(bench_support::min_time(3.0));
BENCHMARK_CAPTURE(BM_BareStatements, visitas, std::string("visitas"))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(bench_support::min_time(3.0));
BENCHMARK_CAPTURE(BM_Report, atendimento, std::string("atendimento"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareStatements, atendimento, std::string("atendimento"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Report, auditoria_pec, std::string("auditoria_pec"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareStatements, auditoria_pec, std::string("auditoria_pec"))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compile)->Unit(benchmark::kMicrosecond);

int bench_main(int argc, char** argv) {
  // Checked before anything is created: without a server the run ends with status 2.
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "bench_analytics_views: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI\n");
    return 2;
  }
  auto owned = std::make_unique<quorvel::testing::AnalyticsWorld>("_bench");
  world = owned.get();
  // The visits must be in place before the benchmarks start, since BM_BareStatements records its
  // statements from a real report.
  world->generate_visits(VISITS);
  bench_support::initialize_benchmarks(argc, argv);
  bench_support::run_benchmarks();
  benchmark::Shutdown();
  // Cleared first, so that the global never points at a destroyed world.
  world = nullptr;
  owned.reset();
  quorvel::pec::fechar_tudo();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
