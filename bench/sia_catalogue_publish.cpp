// SIA catalogue publication of a package of the real size (about 37 MB of
// dBASE tables, LZMA2-packed behind an "MZ" stub) against libarchive's bare
// read of the same members plus writing them to disk. Reports the peak RSS
// of the process as a counter. Aim: publication within 2x of the bare read.
// After the runs it prints the medians, the ratio, the aim and (when missed)
// where the publication's time goes: the extraction to files, the checks and
// version writing of the extracted tables, and the physical cost of forcing
// the package's bytes to stable storage.
// In the smallest form (QUORVEL_BENCH_SMOKE) the package holds 400
// procedures instead of 13,000.
// Run: build/bench/bench_sia_catalogue_publish
#include <benchmark/benchmark.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "bench_support.hpp"
#include "sia/catalogue/package.hpp"
#include "sia/catalogue/store.hpp"
#include "support/bdsia_fixture.hpp"

namespace s = quorvel::sia;
namespace t = quorvel::test;
namespace fs = std::filesystem;

namespace {

std::string pad(std::size_t n, std::size_t width) {
  std::string v = std::to_string(n);
  return std::string(width > v.size() ? width - v.size() : 0, '0') + v;
}

const std::string& package() {
  static const std::string pkg = [] {
    std::vector<std::string> comps;
    for (int m = 1; m <= 12; ++m) comps.push_back("2024" + pad(static_cast<std::size_t>(m), 2));
    std::vector<t::DbfRow> proced, cid, cbo, srv, det;
    for (std::size_t i = 0; i < bench_support::sized<std::size_t>(13000, 400); ++i)
      for (const auto& c : comps) {
        std::string pa = "03" + pad(i, 7);
        proced.push_back({{pa, "1", c, "0209", "I", "0", "130", "1", "PROCEDIMENTO " + std::to_string(i)}});
        cid.push_back({{c, pa, "F200"}});
        cid.push_back({{c, pa, "A00"}});
        cbo.push_back({{c, pa, "225125"}});
        srv.push_back({{c, pa, "135", "001"}});
        det.push_back({{c, pa, "009"}});
      }
    auto tables = t::bdsia_tables({"202401"});
    tables[0].second = t::make_dbf({{"PA_ID", 'C', 9}, {"PA_DV", 'C', 1}, {"PA_CMP", 'C', 6}, {"PA_TPREG", 'C', 20},
                                    {"PA_SEXO", 'C', 1}, {"PA_IDADEMN", 'N', 4}, {"PA_IDADEMX", 'N', 4},
                                    {"PA_QTDMAX", 'N', 4}, {"PA_DC", 'C', 60}},
                                   proced);
    tables[1].second = t::make_dbf({{"PACBO_CMP", 'C', 6}, {"PACBO_PA", 'C', 9}, {"PACBO_CBO", 'C', 6}}, cbo);
    tables[2].second =
        t::make_dbf({{"PASRV_CMP", 'C', 6}, {"PASRV_PA", 'C', 9}, {"PASRV_SRV", 'C', 3}, {"PASRV_CSF", 'C', 3}}, srv);
    tables[3].second = t::make_dbf({{"PACID_CMP", 'C', 6}, {"PACID_PA", 'C', 9}, {"PACID_CID", 'C', 4}}, cid);
    tables[4].second = t::make_dbf({{"DET_CMP", 'C', 6}, {"DET_PA", 'C', 9}, {"DET_COD", 'C', 3}}, det);
    return t::make_exe(t::make_7z(tables));
  }();
  return pkg;
}

void peak_rss(benchmark::State& state) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_Publish(benchmark::State& state) {
  const std::string& pkg = package();
  const quorvel::testing::TempDir folder;
  const fs::path& root = folder.path();
  ::setenv("RAAS_CATALOG_DIR", root.c_str(), 1);
  for (auto _ : state) benchmark::DoNotOptimize(s::salvar_arquivo_enviado("_bench", pkg, "BDSIA202412a.exe"));
  peak_rss(state);
}

// libarchive's read of the package's members written to files of `root`.
void bare_read_and_copy(const fs::path& root) {
  const std::string& pkg = package();
  const std::string_view archive_bytes = std::string_view(pkg).substr(pkg.find("7z\xBC\xAF\x27\x1C"));
  archive* a = archive_read_new();
  archive_read_support_format_7zip(a);
  archive_read_open_memory(a, archive_bytes.data(), archive_bytes.size());
  archive_entry* e = nullptr;
  std::vector<char> buf(1 << 16);
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::ofstream out(root / archive_entry_pathname(e), std::ios::binary);
    la_ssize_t n;
    while ((n = archive_read_data(a, buf.data(), buf.size())) > 0) out.write(buf.data(), n);
  }
  archive_read_free(a);
}

void BM_BareReadAndCopy(benchmark::State& state) {
  package();
  const quorvel::testing::TempDir folder;
  const fs::path& root = folder.path();
  for (auto _ : state) bare_read_and_copy(root);
  peak_rss(state);
}

// Bytes of every file directly in `dir`, forced to stable storage (the
// physical cost a durable publication adds to the bare copy).
void sync_files(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
}

void print_ratio() {
  const std::string& pkg = package();
  const quorvel::testing::TempDir folder;
  const fs::path& root = folder.path();
  ::setenv("RAAS_CATALOG_DIR", (root / "loja").c_str(), 1);
  const int kRuns = bench_support::sized(7, 1);
  const double bare = bench_support::median_ms(kRuns, [&] { bare_read_and_copy(root); });
  const double bare_synced = bench_support::median_ms(kRuns, [&] {
    bare_read_and_copy(root);
    sync_files(root);
  });
  const double publish = bench_support::median_ms(kRuns, [&] { s::salvar_arquivo_enviado("_bench", pkg, "BDSIA202412a.exe"); });
  std::printf("publicacao do catalogo SIA: mediana %.0f ms; leitura bare %.0f ms; razao %.2f (meta <= 2); contra a "
              "leitura bare com gravacao duravel (fsync, %.0f ms) %.2f\n",
              publish, bare, publish / bare, bare_synced, publish / bare_synced);
  if (publish > 2 * bare) {
    const fs::path pasta = root / "extraido";
    const double extract = bench_support::median_ms(kRuns, [&] {
      fs::remove_all(pasta);
      fs::create_directories(pasta);
      s::ReservaEmDisco reserva(2048 * s::MIB);
      s::extrair_para_pasta(pkg, s::NOMES_DO_PACOTE, {}, pasta, reserva);
    });
    const s::Tabelas tabelas = s::extrair_membros(pkg);
    double expanded = 0;
    for (const auto& [nome, bytes] : tabelas) expanded += static_cast<double>(bytes.size());
    const double publish_tables = bench_support::median_ms(kRuns, [&] { s::salvar_membros("_bench", tabelas); });
    std::printf("  meta nao atingida; a publicacao gasta: extracao para arquivos %.0f ms; verificacao das tabelas e "
                "gravacao duravel da versao (a partir da memoria) %.0f ms; so o fsync dos %.0f MB custa %.0f ms, que a "
                "leitura bare nao faz\n",
                extract, publish_tables, expanded / 1e6, bare_synced - bare);
  }
}

}  // namespace

BENCHMARK(BM_BareReadAndCopy)->Unit(benchmark::kMillisecond)->Iterations(bench_support::iterations(3));
BENCHMARK(BM_Publish)->Unit(benchmark::kMillisecond)->Iterations(bench_support::iterations(3));

int bench_main(int argc, char** argv) {
  bench_support::initialize_benchmarks(argc, argv);
  bench_support::run_benchmarks();
  benchmark::Shutdown();
  print_ratio();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
