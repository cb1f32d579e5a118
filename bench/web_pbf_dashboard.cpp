// The Bolsa Família dashboard of a 15,000-beneficiary period: a view served
// from the summary cache against the bare SELECT of the stored bundle, and a
// rebuild (queries, filters and the store) against the bare dashboard and
// filter queries.
//
// Needs a PostgreSQL server. Point QUORVEL_TEST_PG_URI at its maintenance
// database, for example a cluster started by hand the way scripts/test does:
//   source scripts/lib/common.sh
//   init_cluster /tmp/pgb/data && start_cluster /tmp/pgb/data 55432 /tmp/pgb /tmp/pgb/log
//   QUORVEL_TEST_PG_URI=postgresql://postgres@127.0.0.1:55432/postgres build/bench/bench_web_pbf_dashboard
//   stop_cluster /tmp/pgb/data
// The program creates a throwaway database (dropped at the end), runs the
// benchmarks and prints the two ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "entry/schema_plan.hpp"
#include "setup/install.hpp"
#include "support/own_db.hpp"
#include "web/pages/pbf_dashboard.hpp"

namespace db = quorvel::db;
namespace web = quorvel::web;
using json = nlohmann::ordered_json;

namespace {

const json kContext = {{"base_suffix", "_bench"}};

void BM_CachedView(benchmark::State& state) {
  web::_pbf_dashboard_bundle(kContext, "202601");
  for (auto _ : state) benchmark::DoNotOptimize(web::_pbf_dashboard_bundle(kContext, "202601"));
}
BENCHMARK(BM_CachedView)->Unit(benchmark::kMicrosecond);

void BM_BareCacheSelect(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(db::fetch_one(
        "SELECT payload FROM public.quorvel_dashboard_summary_cache WHERE area = 'pbf_saude' AND base = '_bench' AND "
        "period = '202601' AND report = 'dashboard' AND scope_key = 'all'"));
  }
}
BENCHMARK(BM_BareCacheSelect)->Unit(benchmark::kMicrosecond);

void BM_Rebuild(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(web::_pbf_dashboard_bundle(kContext, "202601", true));
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond);

void BM_BareDashboardQueries(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(web::_pbf_dashboard_data(kContext, "202601"));
    benchmark::DoNotOptimize(web::_pbf_filters_and_update(kContext, "202601"));
  }
}
BENCHMARK(BM_BareDashboardQueries)->Unit(benchmark::kMillisecond);

class Collect : public bench_support::Reporter {
public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      ns[r.benchmark_name()] = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond ? 1e6 : 1e3);
    Reporter::ReportRuns(runs);
  }
};

void seed() {
  quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                  quorvel::setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
  quorvel::entry::use_schema_plan();
  db::run_schema_migrations();
  db::execute(
      "CREATE TABLE public.cd_beneficiario_pec_bench (id BIGSERIAL PRIMARY KEY, cd_vigencia VARCHAR(6) NOT NULL, "
      "cd_dt_nasc DATE, sexo TEXT, st_obrigatorio BOOLEAN, st_acomp TEXT, motivo_acomp TEXT, st_gestante TEXT, dt_dum "
      "DATE, st_prenatal TEXT, motivo_prenatal TEXT, peso DOUBLE PRECISION, altura DOUBLE PRECISION, motivo_pesoaltura "
      "TEXT, st_vacina TEXT, motivo_vacina TEXT, dt_atualizacao DATE, co_cidadao_master TEXT, nu_ine TEXT, no_equipe "
      "TEXT, nu_cnes TEXT, no_unidade_saude TEXT, nu_micro_area TEXT)");
  db::execute(
      "INSERT INTO public.cd_beneficiario_pec_bench (cd_vigencia, cd_dt_nasc, sexo, st_obrigatorio, st_acomp, "
      "st_gestante, dt_dum, st_prenatal, peso, altura, st_vacina, dt_atualizacao, co_cidadao_master, nu_ine, no_equipe, "
      "nu_cnes, no_unidade_saude, nu_micro_area) SELECT '202601', DATE '1960-01-01' + (i * 7 % 23000), CASE WHEN i % 2 "
      "= 0 THEN 'F' ELSE 'M' END, i % 5 <> 0, CASE WHEN i % 3 = 0 THEN NULL ELSE 'SIM' END, CASE WHEN i % 17 = 0 THEN "
      "'SIM' END, CASE WHEN i % 34 = 0 THEN DATE '2025-11-01' END, CASE WHEN i % 17 = 0 THEN 'SIM' END, CASE WHEN i % "
      "4 = 0 THEN NULL ELSE 20 END, 1.2, CASE WHEN i % 6 = 0 THEN NULL ELSE 'SIM' END, DATE '2026-03-01', CASE WHEN i % "
      "9 = 0 THEN NULL ELSE 'm' || i END, lpad((i % 20)::text, 4, '0'), 'Equipe ' || (i % 20), lpad((i % 8)::text, 7, "
      "'0'), 'UBS ' || (i % 8), lpad((i % 60)::text, 2, '0') FROM generate_series(1, 15000) i");
  db::execute("ANALYZE public.cd_beneficiario_pec_bench");
  db::execute(
      "INSERT INTO public.pbf_saude_controle (base, vigencia, etapa, status, last_success_at, rows_processed) SELECT "
      "'_bench', '202601', s, 'success', now() + CASE WHEN s = 'ACOMP' THEN interval '1 second' ELSE interval '0' END, "
      "15000 FROM unnest(ARRAY['BENEFICIARIO','CIDADAO_PEC','FAI','FVDT','FAC','FP','VINCULO','ACOMP']) s");
}

}  // namespace

int bench_main(int argc, char** argv) {
  auto own = std::make_unique<quorvel::testing::OwnDatabase>("qbench_pbf");
  seed();
  bench_support::initialize_benchmarks(argc, argv);
  Collect reporter;
  bench_support::run_benchmarks(&reporter);
  auto ratio = [&](const char* a, const char* b) {
    return reporter.ns.count(a) && reporter.ns.count(b) && reporter.ns[b] > 0 ? reporter.ns[a] / reporter.ns[b] : 0.0;
  };
  std::printf("cached view / bare cache SELECT: %.2fx (aim: within 3x)\n", ratio("BM_CachedView", "BM_BareCacheSelect"));
  std::printf("rebuild / bare dashboard queries: %.2fx (aim: within 1.3x)\n",
              ratio("BM_Rebuild", "BM_BareDashboardQueries"));
  db::fechar_pool();
  own.reset();
  benchmark::Shutdown();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
