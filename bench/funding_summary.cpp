// Cost of the funding summary of one municipality against reading its inputs.
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as the tests do): a
// database of its own is installed and migrated, one client gets an overall
// cache row of 60 teams (eSF with Component II and C1 to C7) and monthly
// summaries of the seven reports for the four months of the quadrimestre.
//
// Figures: the whole computation of the summary route (snapshot, monthly
// projection, quadrimester projection reusing it, trend, reference values and
// Component I) against one read of every input it rests on (the overall cache
// rows, the monthly summaries, value tables, Component I, suspensions,
// modality choices and profile answers). Aim: within 3x.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "bench_turns.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "entry/schema_plan.hpp"
#include "funding/engine_port.hpp"
#include "funding/projection.hpp"
#include "funding/read_memo.hpp"
#include "funding/reference_values.hpp"
#include "funding/snapshot.hpp"
#include "funding/suspensions.hpp"
#include "setup/install.hpp"
#include "support/own_db.hpp"
#include "teams/funding_profiles.hpp"
#include "teams/team_types.hpp"

namespace db = quorvel::db;
namespace fin = quorvel::funding;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kTeams = 60;
const char* const kReports[] = {"c1_mais_acesso", "c2_cuidado_infantil", "c3_gestacao_puerperio", "c4_diabetes",
                                "c5_hipertensao", "c6_pessoa_idosa",     "c7_prevencao_cancer"};
const char* const kMonths[] = {"2026-01", "2026-02", "2026-03", "2026-04"};
const char* const kClasses[] = {"Ótimo", "Bom", "Suficiente", "Regular"};

class StaticEngine : public fin::OrvalisGeral {
public:
  int GERAL_REGRA_VERSAO() const override { return 10; }
  Json get_orvalis_geral_dashboard_cached(db::Cursor&, const std::string&, const std::string&, bool,
                                          std::optional<long long>) override {
    return Json::object();
  }
  Json orvalis_geral_cache_signature(db::Cursor&, const std::string&, const std::string&, long long) override {
    return Json::object();
  }
  std::optional<db::Row> get_orvalis_geral_cache(db::Cursor&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

std::string ine_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%010d", 1000 + i);
  return buf;
}

void prepare_client() {
  quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                  quorvel::setup::Administrador{"Admin", "", "segredo1", "segredo1"});
  quorvel::entry::use_schema_plan();
  db::run_schema_migrations();
  db::execute("INSERT INTO public.cd_clientes (nome, alias, base, co_ibge, populacao_ibge) VALUES"
              " ('Cidade', 'cidade', 'cidade', '2611606', 150000)");
  Json equipes = Json::array();
  for (int i = 0; i < kTeams; ++i) {
    Json ind = {{"cad_acomp", {{"nota", 5 + i % 5}, {"nota_max", 10}}}};
    for (const char* r : kReports) ind[r] = {{"nota", 0.5 + (i % 4) * 0.2}, {"nota_max", 1.4}};
    equipes.push_back({{"nu_ine", ine_of(i)}, {"no_equipe", "ESF " + std::to_string(i)}, {"tipo_equipe", "70"},
                       {"indicadores", ind}});
  }
  for (const char* quad : {"Q1.2026", "Q3.2025", "Q2.2025", "Q1.2025"})
    db::execute(
        "INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload, assinatura, updated_at)"
        " VALUES ('_cidade', $1, $2::jsonb, '{}'::jsonb, NOW())",
        {quad, db::json_param({{"regra_versao", 10}, {"equipes", equipes}})});
  for (const char* report : kReports) {
    Json data = Json::array();
    for (int i = 0; i < kTeams; ++i)
      for (int m = 0; m < 4; ++m)
        data.push_back({{"nu_ine", ine_of(i)}, {"competencia", kMonths[m]}, {"classificacao", kClasses[(i + m) % 4]}});
    db::execute(
        "INSERT INTO public.quorvel_dashboard_summary_cache (area, base, period, report, scope_key, payload)"
        " VALUES ('orvalis_360', '_cidade', 'Q1.2026', $1, 'all', $2::jsonb)",
        {report, db::json_param({{"data", data}})});
  }
}

Json context() { return {{"base", "cidade"}, {"base_suffix", "_cidade"}, {"quad_atual", "Q1.2026"}, {"co_ibge", "2611606"}}; }

// The whole computation of the summary route, as one request does it.
void summary_once() {
  db::RequestConnectionScope scope;
  fin::FundingReadScope reads;
  const Json snapshot = fin::finance_snapshot(context());
  const Json monthly = fin::finance_monthly_projection(snapshot);
  benchmark::DoNotOptimize(fin::finance_projection_with_monthly(snapshot, monthly));
  benchmark::DoNotOptimize(fin::finance_trend(snapshot));
  benchmark::DoNotOptimize(fin::finance_reference_values("_cidade"));
  benchmark::DoNotOptimize(fin::finance_componente_i("_cidade", "2611606"));
}

void BM_FundingSummary(benchmark::State& state) {
  for (auto _ : state) summary_once();
}
BENCHMARK(BM_FundingSummary)->Unit(benchmark::kMillisecond)->MinTime(bench_support::min_time(2.0));

void read_inputs_once() {
  db::RequestConnectionScope scope;
    benchmark::DoNotOptimize(db::fetch_all(
        "SELECT quadrimestre, payload, assinatura, updated_at FROM public.orvalis_360_geral_cache"
        " WHERE base IN ('_cidade', 'cidade') ORDER BY updated_at DESC LIMIT 8"));
    benchmark::DoNotOptimize(db::fetch_all(
        "SELECT report, payload FROM public.quorvel_dashboard_summary_cache WHERE area = 'orvalis_360'"
        " AND base IN ('_cidade', 'cidade') AND period = 'Q1.2026' AND scope_key = 'all'"));
    for (const char* m : kMonths) benchmark::DoNotOptimize(fin::finance_values_for("_cidade", m));
    benchmark::DoNotOptimize(fin::finance_reference_values("_cidade"));
    benchmark::DoNotOptimize(fin::finance_componente_i("_cidade", "2611606"));
    benchmark::DoNotOptimize(fin::finance_suspensoes("_cidade"));
    benchmark::DoNotOptimize(quorvel::teams::finance_enquadramentos("_cidade"));
    benchmark::DoNotOptimize(quorvel::teams::carregar_respostas("_cidade"));
}

void BM_FundingInputsOnce(benchmark::State& state) {
  for (auto _ : state) read_inputs_once();
}
BENCHMARK(BM_FundingInputsOnce)->Unit(benchmark::kMillisecond)->MinTime(bench_support::min_time(2.0));

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The summary against its inputs, measured in turn in the same run (the load
// of the machine weighs on both alike), and the time of each step of the
// summary within one request's reads, with the part spent on this process's
// CPU and the part spent waiting for the database.
void print_ratio() {
  const auto medians = bench_turns::medians_in_turn_ms(bench_support::sized(30, 3), {summary_once, read_inputs_once});
  const double ms = medians[0], mi = medians[1];
  std::printf("resumo do financiamento: mediana %.1f ms; leitura das suas entradas uma vez: mediana %.1f ms (%.2fx) "
              "(meta: ate 3x)\n",
              ms, mi, ms / mi);
  // The steps one by one, 20 times; the medians of each step, of the CPU time
  // of this thread and of the whole request (its reads released included).
  const int kRuns = bench_support::sized(20, 3);
  std::vector<std::vector<double>> steps(5), cpu(1), whole(1);
  for (int i = 0; i < kRuns; ++i) {
    const double cpu0 = thread_cpu_ms();
    auto t = std::chrono::steady_clock::now();
    const auto t_start = t;
    int step = 0;
    const auto lap = [&] {
      const auto now = std::chrono::steady_clock::now();
      steps[step++].push_back(std::chrono::duration<double, std::milli>(now - t).count());
      t = now;
    };
    {
      db::RequestConnectionScope scope;
      fin::FundingReadScope reads;
      const Json snapshot = fin::finance_snapshot(context());
      lap();
      const Json monthly = fin::finance_monthly_projection(snapshot);
      lap();
      benchmark::DoNotOptimize(fin::finance_projection_with_monthly(snapshot, monthly));
      lap();
      benchmark::DoNotOptimize(fin::finance_trend(snapshot));
      lap();
      benchmark::DoNotOptimize(fin::finance_reference_values("_cidade"));
      benchmark::DoNotOptimize(fin::finance_componente_i("_cidade", "2611606"));
      lap();
    }
    cpu[0].push_back(thread_cpu_ms() - cpu0);
    whole[0].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t_start).count());
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const char* const names[] = {"retrato", "projecao mensal", "projecao do quadrimestre",
                               "tendencia (uma projecao por quadrimestre do historico)",
                               "valores de referencia e Componente I"};
  double step_ms[5];
  std::printf("  por etapa (medianas de %d):", kRuns);
  for (int k = 0; k < 5; ++k) {
    step_ms[k] = median(steps[k]);
    std::printf("%s %s %.1f ms", k ? "," : "", names[k], step_ms[k]);
  }
  const double total_ms = median(whole[0]), cpu_ms = median(cpu[0]);
  std::printf("\n  de %.1f ms por resumo: %.1f ms de CPU deste processo (montar, copiar e liberar registros JSON, ler "
              "o texto JSON das linhas), %.1f ms esperando o banco\n",
              total_ms, cpu_ms, std::max(0.0, total_ms - cpu_ms));
  if (ms <= 3 * mi) {
    std::printf("  meta cumprida\n");
    return;
  }
  const int biggest = static_cast<int>(std::max_element(step_ms, step_ms + 5) - step_ms);
  std::printf("  meta nao cumprida por %.1f ms: a maior etapa e %s (%.1f ms); o tempo que sobra e CPU de registros "
              "JSON montados e copiados nas projecoes (a tendencia projeta outros tres quadrimestres inteiros, o que a "
              "leitura unica das entradas nao faz)\n",
              ms - 3 * mi, names[biggest], step_ms[biggest]);
}

}  // namespace

int bench_main(int argc, char** argv) {
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "bench_funding_summary: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI\n");
    return 2;
  }
  quorvel::testing::OwnDatabase own("qbenchfin");
  prepare_client();
  fin::install_orvalis(std::make_shared<StaticEngine>());
  std::printf("resumo do financiamento: %d equipes, %zu relatorios x 4 meses, 4 quadrimestres de historico\n", kTeams,
              std::size(kReports));
  bench_support::initialize_benchmarks(argc, argv);
  bench_support::run_benchmarks();
  benchmark::Shutdown();
  print_ratio();
  fin::install_orvalis(nullptr);
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
