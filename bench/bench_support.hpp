// What the engine benchmarks share: clocks, memory readings, the p95 of a
// series, libpq connection text for a database of the test server, and a
// body writer that only counts what a streamed answer sends.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_router.hpp"
#include "support/pg_test.hpp"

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

}  // namespace bench_support
