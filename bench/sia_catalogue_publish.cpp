// SIA catalogue publication of a package of the real size (about 37 MB of
// dBASE tables, LZMA2-packed behind an "MZ" stub) against libarchive's bare
// read of the same members plus writing them to disk. Reports the peak RSS
// of the process as a counter. Aim: publication within 2x of the bare read.
// Run: build/bench/bench_sia_catalogue_publish
#include <benchmark/benchmark.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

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
    for (std::size_t i = 0; i < 13000; ++i)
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

fs::path bench_root() {
  fs::path root = fs::temp_directory_path() / ("siacat_bench_" + std::to_string(::getpid()));
  fs::create_directories(root);
  return root;
}

void BM_Publish(benchmark::State& state) {
  const std::string& pkg = package();
  fs::path root = bench_root();
  ::setenv("RAAS_CATALOG_DIR", root.c_str(), 1);
  for (auto _ : state) benchmark::DoNotOptimize(s::salvar_arquivo_enviado("_bench", pkg, "BDSIA202412a.exe"));
  peak_rss(state);
  fs::remove_all(root);
}

void BM_BareReadAndCopy(benchmark::State& state) {
  const std::string& pkg = package();
  fs::path root = bench_root();
  const std::string_view archive_bytes = std::string_view(pkg).substr(pkg.find("7z\xBC\xAF\x27\x1C"));
  for (auto _ : state) {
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
  peak_rss(state);
  fs::remove_all(root);
}

}  // namespace

BENCHMARK(BM_BareReadAndCopy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Publish)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
