// Team part of the overall dashboard: completing the payload of 60 teams
// (roster, family sections, presence, component scores) against one deep
// copy of the same payload, the floor of any completion (aim: within 3x).
// Run: build/bench/bench_indicators_team_completion
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "indicators/team_catalogue/team_report.hpp"

namespace o = quorvel::indicators;
using Json = nlohmann::ordered_json;

namespace {

constexpr int EQUIPES = 60;

struct Mundo {
  Json payload, rol, config;
};

const Mundo& mundo() {
  static const Mundo m = [] {
    Mundo w;
    const char* tipos[] = {"70", "70", "76", "71", "72", "eSFR 40h", "74", "73"};
    const char* chaves_c[] = {"c1_mais_acesso", "c2_cuidado_infantil", "c3_gestacao_puerperio", "c4_diabetes",
                              "c5_hipertensao", "c6_pessoa_idosa", "c7_prevencao_cancer"};
    w.config = Json::array();
    w.payload = {{"status", true}, {"report", "geral"}, {"indicadores", Json::array()}, {"esfr", nullptr},
                 {"especiais", Json::object()}, {"equipes", Json::array()}, {"perfis_aplicados", Json::object()},
                 {"totals", {{"equipes", EQUIPES}}}};
    for (const char* k : chaves_c) {
      w.config.push_back({{"key", k}, {"nota_max", 1.5}});
      w.payload["indicadores"].push_back({{"key", k}, {"nota_max", 1.5}, {"label", k}});
    }
    w.rol = Json::array();
    for (int i = 0; i < EQUIPES; ++i) {
      const std::string ine = std::to_string(1000000 + i);
      const std::string tipo = tipos[i % 8];
      w.rol.push_back({{"nu_ine", ine}, {"no_equipe", "Equipe " + std::to_string(EQUIPES - i)}, {"tipo_equipe", tipo}});
      Json inds = Json::object();
      for (const char* k : chaves_c)
        inds[k] = {{"nota", 0.1 * (i % 15)}, {"percentual", 3.0 * (i % 30)}, {"classificacao", "Bom"},
                   {"detalhes", {{"numerador", i}, {"denominador", 40}}}};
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
    Json copia = w.payload;
    benchmark::DoNotOptimize(copia);
  }
}

void BM_CompletarGeral(benchmark::State& state) {
  const auto& w = mundo();
  const o::ClassificarNota classificar = [](const Json&, const Json&) { return std::string("Bom"); };
  for (auto _ : state) {
    Json r = o::completar_geral(w.payload, w.rol, w.config, classificar);
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

BENCHMARK(BM_CopiaProfunda)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompletarGeral)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
