// The nominal lists as a municipal user pages them, on a synthetic
// municipality with every report loaded: for each list (C1 to C7 and the
// integral C2/C3 pages, B1 to B6, M1 and M2, cad_acomp) the first page, the
// third page, a team filter, a text search and a sort, 20 requests each
// through the engine's public route, and the p95 set beside the bare: the
// time the database itself spent in the statements the page sent (from
// pg_stat_statements, per request), with how many statements that was.
// Aim: every page p95 <= 500 ms at 100,000 persons and <= 1.5x its bare.
//
//   build/bench/bench_indicators_nominal_lists [--pessoas 20000] [--seed 1] [--relatorio c7_prevencao_cancer]
//                                              [--instrucoes] [--exportacao] [--tipos primeira,exportacao]
//
// With --instrucoes it also prints each page's median, the process's CPU
// time per request and the three costliest statements of the page;
// with --exportacao each list's whole CSV export is timed too, as one more page
// (its file read as a client reads it off a socket: counted, not kept).
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI with pg_stat_statements
// in shared_preload_libraries for the bares (without it, only the p95s).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "indicators/engine/catalogue.hpp"
#include "loaded_municipality.hpp"
#include "support/engine_world.hpp"

using bench_support::Clock;
using bench_support::seconds_since;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;

namespace {

struct Kind {
  const char* name;
  long start;
  ordered_json extra;
};

std::string flag_value(int argc, char** argv, const char* flag) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) return argv[i + 1];
  return "";
}

// A client reading an exported file off its socket: it counts the bytes
// and keeps the last one, not the whole file.
class FileReader : public quorvel::http::BodyWriter {
public:
  bool write(std::string_view chunk) override {
    bytes += chunk.size();
    if (!chunk.empty()) last = chunk.back();
    return true;
  }
  bool open() const override { return true; }
  std::size_t bytes = 0;
  char last = '\0';
};

// "a,b,c" as its parts.
std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t comma = text.find(','); ; comma = text.find(',', from)) {
    out.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

}  // namespace

int bench_main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each result line as it comes, among the engine's log lines
  // 20,000 persons unless --pessoas says otherwise.
  static char pessoas_flag[] = "--pessoas", pessoas_default[] = "20000";
  std::vector<char*> args = {argv[0], pessoas_flag, pessoas_default};
  args.insert(args.end(), argv + 1, argv + argc);
  argc = static_cast<int>(args.size());
  argv = args.data();
  EngineWorld world;
  bench_support::client_tables(world);
  auto made = bench_support::synthetic_municipality(world, argc, argv);
  std::printf("gerador: %ld pessoas, %ld atendimentos em %.1f s\n", made.pessoas, made.atendimentos, made.seconds);
  auto t0 = Clock::now();
  if (!bench_support::load_everything(world)) {
    bench_support::fail("a carga completa nao terminou com sucesso");
    return bench_support::finish();
  }
  std::printf("carga completa: %.1f s\n", seconds_since(t0));
  // As the lists are read in a working installation: after autovacuum has
  // been through the freshly loaded tables (it comes within a minute or so
  // of a load), which lets the person choice read its index alone.
  world.own_exec("VACUUM ANALYZE");

  bench_support::StatementLog log(world);
  if (!log.available())
    std::printf("sem pg_stat_statements no servidor: so os p95 (o bare pede shared_preload_libraries)\n");
  std::vector<Kind> kinds = {
      {"primeira", 0, ordered_json::object()},
      {"terceira", 50, ordered_json::object()},
      {"equipe", 0, ordered_json::object()},  // the team of the list's first row
      {"busca", 0, {{"search_value", "Silva"}}},
      {"ordem", 0, {{"order", {{{"column", 1}, {"dir", "desc"}}}}}},
  };
  if (bench_support::has_flag(argc, argv, "--exportacao")) kinds.push_back({"exportacao", 0, {{"export_csv", true}}});
  // The panel's lists, cad_acomp to M2, in the panel's order.
  std::vector<std::string> reports;
  for (const auto& r : quorvel::indicators::ORVALIS_360_REPORTS()) {
    if (r == "geral") continue;
    reports.push_back(r);
    if (r == "m2_acoes_interprofissionais") break;
  }
  // --relatorio a,b,c: only those lists.
  if (const std::string only = flag_value(argc, argv, "--relatorio"); !only.empty()) reports = comma_list(only);
  // --tipos primeira,exportacao: only those requests of each list.
  if (const std::string only = flag_value(argc, argv, "--tipos"); !only.empty()) {
    const auto names = comma_list(only);
    std::erase_if(kinds, [&](const Kind& k) { return std::find(names.begin(), names.end(), k.name) == names.end(); });
  }
  const bool large = made.pessoas >= 100000;
  const bool show_statements = bench_support::has_flag(argc, argv, "--instrucoes");
  auto pub = world.app("public");
  int met = 0, total = 0;
  for (const auto& report : reports) {
    // The team filter names the team of the first row the list shows.
    std::string ine;
    {
      auto first = EngineWorld::post(*pub, "/orvalis360", bench_support::list_body(report, 0));
      const auto& data = first.body.value("data", ordered_json::array());
      if (!data.empty() && data[0].value("nu_ine", ordered_json()).is_string()) ine = data[0]["nu_ine"];
    }
    for (const auto& kind : kinds) {
      ordered_json extra = kind.extra;
      if (std::strcmp(kind.name, "equipe") == 0) extra = {{"formData", {{"equipeForm", ine}}}};
      const ordered_json body = bench_support::list_body(report, kind.start, extra);
      long long records = -1;
      auto once = [&] {
        FileReader file;
        auto a = EngineWorld::post_to(*pub, "/orvalis360", body, file);
        if (a.response.stream && (file.bytes == 0 || file.last != '\n')) {
          bench_support::fail("%s %s: arquivo incompleto (%zu bytes)", report.c_str(), kind.name, file.bytes);
          return;
        }
        if (a.status != 200) {
          bench_support::fail("%s %s: HTTP %d %s", report.c_str(), kind.name, a.status,
                       a.text.substr(0, 200).c_str());
          return;
        }
        // An export answers the file, not a page record.
        records = a.body.is_object() ? a.body.value("recordsFiltered", -1LL) : -1;
      };
      once();
      once();
      log.reset();
      std::vector<double> ms;
      const std::clock_t cpu0 = std::clock();
      for (int i = 0; i < 20; ++i) {
        const auto t = Clock::now();
        once();
        ms.push_back(seconds_since(t) * 1000);
      }
      const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC / 20;
      double sql_ms = 0;
      long long calls = 0;
      for (const auto& c : log.costs()) {
        sql_ms += c.seconds * 1000;
        calls += c.calls;
      }
      sql_ms /= 20;
      if (show_statements) {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        std::printf("    mediana %.1f ms, CPU do processo %.1f ms por pedido\n", sorted[sorted.size() / 2], cpu_ms);
        const auto costs = log.costs();
        for (std::size_t i = 0; i < costs.size() && i < 3; ++i)
          std::printf("    %6.1f ms x%lld  %s\n", costs[i].seconds * 1000 / 20, costs[i].calls / 20,
                      costs[i].query.c_str());
      }
      const double p = bench_support::p95(ms);
      const bool bare_ok = !log.available() || p <= 1.5 * sql_ms;
      const bool ok = (!large || p <= 500) && bare_ok;
      ++total;
      met += ok;
      if (log.available())
        std::printf("%-30s %-9s p95 %7.1f ms | bare %7.1f ms em %4.1f instrucoes | razao %5.2f | %lld registros | %s\n",
                    report.c_str(), kind.name, p, sql_ms, static_cast<double>(calls) / 20, p / std::max(1e-9, sql_ms),
                    records, ok ? "meta cumprida" : "meta NAO cumprida");
      else
        std::printf("%-30s %-9s p95 %7.1f ms | %lld registros | %s\n", report.c_str(), kind.name, p, records,
                    ok ? "meta cumprida" : "meta NAO cumprida");
    }
  }
  std::printf("meta (p95 <= 500 ms a 100.000 pessoas e <= 1,5x o bare): %d de %d paginas%s\n", met, total,
              large ? "" : " (a 500 ms so vale a 100.000 pessoas)");
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
