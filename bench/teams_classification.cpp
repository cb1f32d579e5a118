// Team classification: 100,000 PEC team records (type code, acronym, name)
// classified and resolved to their profile per iteration, reported as team
// names per second. The names mix ASCII and accented text, riverside hints
// and hours, as the PEC registers them.
// Run: build/bench/bench_teams_classification
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "teams/team_types.hpp"

namespace et = quorvel::teams;
using Json = nlohmann::ordered_json;

namespace {

// Sizes the list and the item count of each iteration. It must stay above 4990, the highest index
// the answer map is built from.
constexpr std::size_t EQUIPES = 100000;
constexpr std::size_t RESPOSTAS = 500;

// The JSON values are built once, with the list, so building them stays out of the timed loop.
struct Equipe {
  Json nu_ms;
  Json ine;
  Json nome;
  Json sigla;
};

// The three tables are parallel: one index k picks the name, the code and the acronym, so an entry
// added to one needs its pair in the others. Record 9 gets k = 1: code "70", INE "1000000009",
// name "Equipe São João – ESF 40H 9", acronym "ESF".
std::vector<Equipe> gerar() {
  static constexpr std::array<const char*, 8> NOMES{
      "ESF CENTRO",           "Equipe São João – ESF 40H", "EAP 30H VILA NOVA", "ESF RIBEIRINHA I",
      "ESB MODALIDADE II 20H", "EQUIPE DE ATENÇÃO PRIMÁRIA 20 H", "eCR Consultório na Rua", "USF Costeira Nº 3"};
  static constexpr std::array<const char*, 8> CODIGOS{"70", "70", "76", "70", "71", "76", "73", "12"};
  static constexpr std::array<const char*, 8> SIGLAS{"ESF", "ESF", "EAP", "ESFR", "ESB", "EAP", "ECR", "ESFR"};
  std::vector<Equipe> out;
  out.reserve(EQUIPES);
  for (std::size_t i = 0; i < EQUIPES; ++i) {
    const std::size_t k = i % NOMES.size();
    // The suffix runs 0 to 96 against 8 base names; 8 and 97 share no factor, so a full name comes
    // back only after 776 records.
    out.push_back({CODIGOS[k], std::to_string(1000000000 + i), std::string(NOMES[k]) + " " + std::to_string(i % 97),
                   SIGLAS[k]});
  }
  return out;
}

void BM_ClassificarEquipes(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the list is made on the first call only.
  static const std::vector<Equipe> equipes = gerar();
  // The answers of a large municipality (one answer map per client).
  Json respostas = Json::object();
  // Takes records 0, 10, 20 up to 4990, which gives 500 answers. These indexes are even, so only
  // the base names at even positions of the table ever have one.
  for (std::size_t i = 0; i < RESPOSTAS * 10; i += 10) respostas[equipes[i].ine.get<std::string>()] = "esf_40";
  // Records 2 and 10, both of the "EAP 30H VILA NOVA" kind; record 10 also has an answer in the
  // map above, record 2 has none.
  const Json eap20 = Json::array({"1000000002", "1000000010"});
  std::size_t ribeirinhas = 0;
  for (auto _ : state) {
    for (const auto& e : equipes) {
      et::ResolverOpcoes op;
      op.sigla_tipo = e.sigla;
      op.respostas = &respostas;
      op.eap20_ines = &eap20;
      const et::PerfilEquipe p = et::resolver_perfil(e.nu_ms, e.ine, e.nome, op);
      const auto horas = et::carga_sugerida_pelo_nome(e.nome);
      // Adds 0, 1 or 2 per team. The key is tested before it is read, as a profile may come
      // without one.
      ribeirinhas += (p.chave && *p.chave == et::PERFIL_ESFR_40) + (horas ? 1 : 0);
      benchmark::DoNotOptimize(p);
    }
  }
  benchmark::DoNotOptimize(ribeirinhas);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * EQUIPES));
}
// The unit is tied to Relatorio, which divides the reported time by 1e3 to get seconds.
BENCHMARK(BM_ClassificarEquipes)->Unit(benchmark::kMillisecond)->MinTime(bench_support::min_time(2.0));

class Relatorio : public bench_support::Reporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    Reporter::ReportRuns(runs);
    for (const auto& r : runs) {
      const double segundos = r.GetAdjustedRealTime() / 1e3;  // milliseconds per iteration
      // Skips a run without a time, which would divide by zero. A run of 250 ms gives 0.25 s, so
      // 400000 teams per second.
      if (segundos > 0)
        std::printf("equipes classificadas por segundo: %.0f (%zu nomes em %.1f ms)\n",
                    static_cast<double>(EQUIPES) / segundos, EQUIPES, r.GetAdjustedRealTime());
    }
  }
};

}  // namespace

int bench_main(int argc, char** argv) {
  bench_support::initialize_benchmarks(argc, argv);
  Relatorio relatorio;
  bench_support::run_benchmarks(&relatorio);
  benchmark::Shutdown();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
