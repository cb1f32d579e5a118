// Team part of the overall dashboard: completing the payload of 60 teams
// (roster, family sections, presence, component scores) against one deep
// copy of the same payload, the floor of any completion (aim: within 3x).
// After the Google Benchmark figures it prints the ratio of the medians,
// measured alternately in the same run, and the time of each step.
// Run: build/bench/bench_indicators_team_completion
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "bench_turns.hpp"
#include "indicators/team_catalogue/team_report.hpp"

namespace o = quorvel::indicators;
using Json = nlohmann::ordered_json;

namespace {

// Size of the roster, of the payload's team list and of its totals.equipes; the three must agree,
// so they all take it from here.
constexpr int EQUIPES = 60;

// The inputs of one completion. Both benchmarks and the closing ratio read the same instance
// through a const reference, so no run can change what the next one measures.
struct Mundo {
  Json payload, rol, config;
};

const Mundo& mundo() {
  // Built on the first call and kept for the process. Callers fetch it before their timed loop, so
  // building it never counts as copy or completion time.
  static const Mundo m = [] {
    Mundo w;
    const char* tipos[] = {"70", "70", "76", "71", "72", "eSFR 40h", "74", "73"};
    const char* chaves_c[] = {"c1_mais_acesso", "c2_cuidado_infantil", "c3_gestacao_puerperio", "c4_diabetes",
                              "c5_hipertensao", "c6_pessoa_idosa", "c7_prevencao_cancer"};
    w.config = Json::array();
    // The payload arrives with esfr null, especiais and perfis_aplicados empty, so it brings no
    // family content of its own.
    w.payload = {{"status", true}, {"report", "geral"}, {"indicadores", Json::array()}, {"esfr", nullptr},
                 {"especiais", Json::object()}, {"equipes", Json::array()}, {"perfis_aplicados", Json::object()},
                 {"totals", {{"equipes", EQUIPES}}}};
    for (const char* k : chaves_c) {
      // The same seven keys go into the config, the payload's indicadores and each team's
      // indicadores, so a lookup by key finds its match in all three.
      w.config.push_back({{"key", k}, {"nota_max", 1.5}});
      w.payload["indicadores"].push_back({{"key", k}, {"nota_max", 1.5}, {"label", k}});
    }
    w.rol = Json::array();
    for (int i = 0; i < EQUIPES; ++i) {
      const std::string ine = std::to_string(1000000 + i);
      // The types cycle by eight with "70" listed twice: of the 60 teams 16 get "70", "76" and
      // "71" get 8 each and the other four 7 each.
      const std::string tipo = tipos[i % 8];
      // The name's number falls as the INE rises (team 0 is 1000000, "Equipe 60"; team 59 is
      // 1000059, "Equipe 1"), so the roster does not arrive in name order.
      w.rol.push_back({{"nu_ine", ine}, {"no_equipe", "Equipe " + std::to_string(EQUIPES - i)}, {"tipo_equipe", tipo}});
      Json inds = Json::object();
      for (const char* k : chaves_c)
        inds[k] = {{"nota", 0.1 * (i % 15)}, {"percentual", 3.0 * (i % 30)}, {"classificacao", "Bom"},
                   {"detalhes", {{"numerador", i}, {"denominador", 40}}}};
      // The same INE and name as the roster entry, so every team is in both lists and has all
      // seven indicators. Scores stay below nota_max: team 17 gets nota 0.2 (17 % 15 = 2) and
      // percentual 51.
      w.payload["equipes"].push_back({{"nu_ine", ine}, {"no_equipe", "Equipe " + std::to_string(EQUIPES - i)},
                                      {"indicadores", inds}, {"indicadores_presentes", 7}, {"nota_geral", 1.2}});
    }
    return w;
  }();
  return m;
}

void BM_CopiaProfunda(benchmark::State& state) {
  const auto& w = mundo();
  for (auto _ : state) {
    // The copy is also destroyed inside the iteration, so the figure includes freeing it, as the
    // completion's does for its result.
    Json copia = w.payload;
    benchmark::DoNotOptimize(copia);
  }
}

void BM_CompletarGeral(benchmark::State& state) {
  const auto& w = mundo();
  // A constant answer that ignores both arguments, so the time measured is the completion's own
  // and not that of a real classification rule.
  const o::ClassificarNota classificar = [](const Json&, const Json&) { return std::string("Bom"); };
  for (auto _ : state) {
    Json r = o::completar_geral(w.payload, w.rol, w.config, classificar);
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

BENCHMARK(BM_CopiaProfunda)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompletarGeral)->Unit(benchmark::kMicrosecond);

namespace {

// The medians of the deep copy, of the completion without the presence step
// (roster entries, markers, order and family sections) and of the whole
// completion, taken in turn; the presence step (presence, component scores
// and totals) is the difference of the last two.
void imprimir_razao() {
  const auto& w = mundo();
  const o::ClassificarNota classificar = [](const Json&, const Json&) { return std::string("Bom"); };
  // The order of the three lambdas fixes the indexes read below: m[0] copy, m[1] completion
  // without config and classifier, m[2] whole completion.
  const auto m = bench_turns::medians_in_turn_ms(bench_support::sized(400, 5), {
                                                          [&] {
                                                            Json r = w.payload;
                                                            benchmark::DoNotOptimize(r);
                                                          },
                                                          [&] {
                                                            Json r = o::completar_geral(w.payload, w.rol);
                                                            benchmark::DoNotOptimize(r);
                                                          },
                                                          [&] {
                                                            Json r = o::completar_geral(w.payload, w.rol, w.config,
                                                                                        classificar);
                                                            benchmark::DoNotOptimize(r);
                                                          },
                                                      });
  const double copia = m[0] * 1e3, sem_presenca = m[1] * 1e3, completa = m[2] * 1e3;
  // The medians are independent, so noise can put a smaller step above a larger one; the floor at
  // zero keeps a step from printing as negative. With 100, 280 and 400 us the steps are 180 and
  // 120 us.
  const double rol_secoes = std::max(0.0, sem_presenca - copia), presenca = std::max(0.0, completa - sem_presenca);
  std::printf("completude das equipes (%d equipes): mediana %.0f us; copia profunda do payload: mediana %.0f us "
              "(%.2fx) (meta: ate 3x)\n",
              EQUIPES, completa, copia, completa / copia);
  std::printf("  por etapa (medianas): copia do payload %.0f us; rol, marcadores, ordem e secoes das familias "
              "%.0f us; presenca, notas dos componentes e totais %.0f us\n",
              copia, rol_secoes, presenca);
  // Exactly three times still meets the aim. The outcome is only printed here and does not touch
  // the exit status.
  if (completa <= 3 * copia) {
    std::printf("  meta cumprida\n");
    return;
  }
  // The shares are of the time beyond the copy: in the 100, 280, 400 us example that is 300 us,
  // split 60% and 40%.
  const double alem = std::max(1e-9, completa - copia);
  std::printf("  meta nao cumprida: alem da copia, o tempo vai %.0f%% para o rol e as secoes e %.0f%% para a "
              "presenca e as notas (registros JSON montados, copiados e liberados por equipe e indicador)\n",
              100 * rol_secoes / alem, 100 * presenca / alem);
}

}  // namespace

int bench_main(int argc, char** argv) {
  bench_support::initialize_benchmarks(argc, argv);
  // Checked after initialization, which takes out the flags the library knows; whatever is left
  // stops the program with status 2 before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  bench_support::run_benchmarks();
  benchmark::Shutdown();
  // Runs after Shutdown because it takes its own timings and needs no benchmark state.
  imprimir_razao();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
