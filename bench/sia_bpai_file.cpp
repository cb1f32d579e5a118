// The BPA-I file of a unit's month: preparing, checking and writing the
// lines of 5,000 rows (the individualised production of a large unit)
// against writing the same bytes from ready strings, and the peak RSS.
//
//   build/bench/bench_sia_bpai_file
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "config/files.hpp"
#include "sia/bpai/content.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Builds n rows that depend only on the index, so both benchmarks work on identical input and
// repeated runs stay comparable.
std::vector<Json> linhas(int n) {
  std::vector<Json> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    out.push_back({{"cnes", "2345678"}, {"cnsmed", "700000000000005"}, {"cbo", "225142"},
                   {"dtaten", "2026-07-" + std::to_string(10 + i % 18)}, {"pa", "0301010153"},
                   {"cpf_pcnte", i % 3 ? "" : "52998224725"}, {"cnspac", "700000000000005"}, {"sexo", "F"},
                   {"qt", 1 + i % 3}, {"nmpac", "Paciente de Teste " + std::to_string(i)}, {"dtnasc", "1990-01-01"},
                   {"raca", "01"}, {"ine", "0001234567"}, {"cid", "J45"}, {"srv", "135"}, {"clf", "001"},
                   {"_endereco_pec", {{"ibge", "3550308"}, {"cep_pcnte", "01310-100"}, {"end_pcnte", "Rua das Flores"},
                                      {"num_pcnte", "10"}, {"bairro_pcnte", "Centro"}}},
                   {"_endereco_dw", Json::object()}, {"ddtel_pcnte", "(11) 3456-7890"}, {"_row_id", i}});
  }
  return out;
}

// The files' folder, removed at the exit.
const std::filesystem::path& pasta() {
  static const quorvel::testing::TempDir folder;
  return folder.path();
}

// The rows are built before the loop, so the time covers generating the content and writing it,
// not making the input.
void BM_GerarEGravar(benchmark::State& state) {
  const auto rows = linhas(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto c = quorvel::sia::gerar_conteudo_bpa({{"nome_orgao_origem", "SMS"}}, rows, "202607", {});
    auto a = quorvel::sia::write_bpa_output_in(pasta(), "bench", "202607", c.content);
    benchmark::DoNotOptimize(a.bytes.size());
  }
  // Read after the loop, which keeps the call out of the timing.
  state.counters["peak_rss_kb"] = static_cast<double>(bench_support::peak_rss_kb());
}

void BM_SoGravarOsMesmosBytes(benchmark::State& state) {
  const auto rows = linhas(static_cast<int>(state.range(0)));
  // Generated and converted to Latin-1 once, ahead of the timed loop, which leaves only the file
  // write to measure.
  const std::string bytes =
      quorvel::sia::bytes_latin1(quorvel::sia::gerar_conteudo_bpa({{"nome_orgao_origem", "SMS"}}, rows, "202607", {}).content);
  for (auto _ : state) {
    quorvel::config::write_file_atomically(pasta() / "BPAI_BENCH_RAW.txt", bytes, 0600);
    benchmark::DoNotOptimize(bytes.size());
  }
}

}  // namespace

// Both registrations must keep the same row count, which reaches linhas through state.range(0), or
// the two times no longer compare.
BENCHMARK(BM_GerarEGravar)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoGravarOsMesmosBytes)->Arg(5000)->Unit(benchmark::kMillisecond);

int bench_main(int argc, char** argv) {
  // The first call creates the folder, so doing it here keeps that cost out of the first timed
  // iteration.
  pasta();
  bench_support::initialize_benchmarks(argc, argv);
  bench_support::run_benchmarks();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
