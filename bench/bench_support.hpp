// What the engine benchmarks share: clocks, memory readings, the p95 of a
// series, libpq connection text for a database of the test server, a body
// writer that only counts what a streamed answer sends, and a whole load
// driven page by page through the scheduled-load route with the PEC and
// own-database time of each page added up.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <cstdio>
#include <functional>

#include <nlohmann/json.hpp>

#include "indicators/engine/load_cycle.hpp"
#include "platform/http_router.hpp"
#include "support/engine_world.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_municipality.hpp"

namespace bench_support {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

inline long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

inline long current_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

inline double p95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(0.95 * static_cast<double>(v.size() - 1))];
}

// The median in milliseconds of `runs` calls of `f`, after two untimed ones.
inline double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs + 2; ++i) {
    const auto t0 = Clock::now();
    f();
    if (i >= 2) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

inline std::string conninfo(const std::string& dbname) {
  auto kw = quorvel::testing::pg_params();
  kw["dbname"] = dbname;
  std::string out;
  for (const auto& [k, v] : kw) out += k + "='" + v + "' ";
  return out;
}

struct Counter : quorvel::http::BodyWriter {
  long long bytes = 0, lines = 0;
  long rss_max = 0;
  bool write(std::string_view chunk) override {
    bytes += static_cast<long long>(chunk.size());
    lines += std::count(chunk.begin(), chunk.end(), '\n');
    rss_max = std::max(rss_max, current_rss_kb());
    return true;
  }
  bool open() const override { return true; }
};

// The benchmark's synthetic municipality in the world's PEC database, sized
// by --pessoas (default 100,000) and seeded by --seed (default 1).
inline quorvel::testing::SyntheticSummary synthetic_municipality(const quorvel::testing::EngineWorld& world, int argc,
                                                                 char** argv) {
  quorvel::testing::SyntheticOptions options;
  options.pessoas = 100000;
  options.seed = 1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--pessoas") options.pessoas = std::stol(argv[i + 1]);
    if (std::string_view(argv[i]) == "--seed") options.seed = std::stoull(argv[i + 1]);
  }
  options.create_schema = false;
  return quorvel::testing::generate_synthetic_municipality(world.pec.name(), options);
}

struct LoadFigures {
  int pages = 0;
  long long rows = 0;
  double wall = 0, pec = 0, local = 0;
  long rss = 0;
};

// Pages until the control says "success"; `page_body` gives the body of a
// page from its resume key and whether it is the first one.
inline LoadFigures run_scheduled_load(const quorvel::http::Application& app,
                                      const std::function<nlohmann::ordered_json(long long, bool)>& page_body) {
  LoadFigures f;
  long long last_id = 0;
  const auto t0 = Clock::now();
  for (;;) {
    auto a = quorvel::testing::EngineWorld::post(app, "/orvalis360/carga-agendada", page_body(last_id, f.pages == 0));
    ++f.pages;
    if (a.status != 200) {
      std::fprintf(stderr, "pagina %d falhou: %s\n", f.pages, a.text.c_str());
      break;
    }
    auto times = quorvel::indicators::last_load_page_times();
    f.pec += times.pec;
    f.local += times.local;
    f.rows += a.body["processed_rows"].get<long long>();
    last_id = a.body["last_id"].get<long long>();
    if (a.body["controle_atualizacao"]["status"] == "success") break;
  }
  f.wall = seconds_since(t0);
  f.rss = peak_rss_kb();
  return f;
}

// When a load's wall time exceeds `aim` times its bare baseline, one line
// saying where the excess is measured to go: the PEC side (rows read into
// records, the load's own look-ups), the own database (the real table's
// indexes, unique key and conflict check, against a COPY into a table
// without them) and the rest (request, connections, preparation).
inline void print_load_miss(const char* report, double wall, double pec, double local, double bare_pec,
                            double bare_copy, double aim = 1.25) {
  const double bare = bare_pec + bare_copy;
  if (wall <= aim * bare) return;
  const double rest = wall - pec - local;
  std::printf("%s: meta nao atingida; excesso de %.2f s sobre o bare: PEC %+.2f s (linhas lidas em registros e "
              "consultas auxiliares da carga), banco proprio %+.2f s (gravacao na tabela real com seus indices, chave "
              "unica e controle da carga; o bare copia para tabela sem indices), requisicao/conexoes/preparo %.2f s\n",
              report, wall - bare, pec - bare_pec, local - bare_copy, rest);
}

}  // namespace bench_support
