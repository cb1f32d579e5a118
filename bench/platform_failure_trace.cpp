// What the recorder of throws and the failure lines with a trace cost:
//   - a common::UserError thrown and caught, with the recorder off and on;
//   - two refusal pages through the application's whole pipeline: a bad form
//     value (refused with 400, no log line) with the recorder off and on, and
//     a busy PEC (refused with 503 and one failure line, as the indicator
//     engine writes "Erro conexão e-SUS") with the line as it was written
//     before (its text only) and as it is written now (its trace after it).
// First, the memory a burst of failures costs a fresh process: this program
// starts itself anew (--rajada), writes the busy-PEC failure line from 32
// threads at once and then once more, and reports its own memory (RssAnon and
// the whole RSS) before, at its peak and after (the aims: RssAnon within
// +60 MB of before, RSS never past 300 MB). Then the cost of the first trace
// this process writes. After the Google Benchmark table, the two pages are
// timed again in alternating rounds and each is set beside its form of
// before, with the difference in per cent (the aim: at most 5%).
//
//   bench_platform_failure_trace [--rodadas N] [benchmark flags]
//
// In the smallest form (QUORVEL_BENCH_SMOKE) a round of the pages is 200
// requests instead of 20,000.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "bench_support.hpp"
#include "common/user_error.hpp"
#include "pec/pool.hpp"
#include "platform/failure_trace.hpp"
#include "platform/http_router.hpp"
#include "platform/log.hpp"

namespace http = quorvel::http;
namespace qlog = quorvel::log;

namespace {

// A logger that formats and writes every line, to /dev/null.
std::shared_ptr<spdlog::logger> page_log() {
  static auto logger = [] {
    auto l = std::make_shared<spdlog::logger>("bench_falhas",
                                              std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null"));
    l->set_pattern("%Y-%m-%d %H:%M:%S,%e [%l] %v");
    l->set_level(spdlog::level::info);
    return l;
  }();
  return logger;
}

bool trace_written = true;

[[gnu::noinline]] long long page_limit(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    throw quorvel::common::InvalidValue("Parâmetros inválidos");
  return std::stoll(text);
}

[[gnu::noinline]] void borrow_pec() { throw quorvel::pec::EsusOcupado(); }

std::unique_ptr<http::Application> build_app() {
  auto app = std::make_unique<http::Application>();
  app->router().get("/valor", [](http::Request& r) {
    try {
      const long long limit = page_limit(r.query.value("limit"));
      return http::Response::json({{"status", true}, {"limit", limit}});
    } catch (const std::invalid_argument& e) {
      return http::Response::json({{"error", e.what()}}, 400);
    }
  });
  app->router().get("/pec", [](http::Request&) {
    try {
      borrow_pec();
      return http::Response::json({{"status", true}});
    } catch (const std::exception& e) {
      if (trace_written) qlog::error_with_trace(*page_log(), e, "\u274c Erro conexão e-SUS: {}", e.what());
      else page_log()->error("\u274c Erro conexão e-SUS: {}", e.what());
      return http::Response::json({{"status", false}, {"message", "Conexão e-SUS indisponível."}}, 503);
    }
  });
  return app;
}

http::Application& app() {
  static auto a = build_app();
  return *a;
}

int page(const char* target) {
  http::Request r;
  r.method = "GET";
  r.target = target;
  r.parse_target_and_cookies();
  return app().handle(r).status;
}

[[gnu::noinline]] void throw_user_error() { throw quorvel::common::UserError("Carga em andamento para esta base."); }

void BM_UserErrorThrownAndCaught(benchmark::State& state) {
  qlog::detail::set_throw_recording(state.range(0) != 0);
  for (auto _ : state) {
    try {
      throw_user_error();
    } catch (const quorvel::common::UserError& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
  qlog::detail::set_throw_recording(true);
  state.SetLabel(state.range(0) ? "com registro" : "sem registro");
}
BENCHMARK(BM_UserErrorThrownAndCaught)->Arg(0)->Arg(1);

void BM_BadFormValuePage(benchmark::State& state) {
  qlog::detail::set_throw_recording(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(page("/valor?limit=abc"));
  qlog::detail::set_throw_recording(true);
  state.SetLabel(state.range(0) ? "com registro" : "sem registro");
}
BENCHMARK(BM_BadFormValuePage)->Arg(0)->Arg(1);

void BM_BusyPecPage(benchmark::State& state) {
  trace_written = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(page("/pec"));
  trace_written = true;
  state.SetLabel(state.range(0) ? "linha com trace" : "linha sem trace");
}
BENCHMARK(BM_BusyPecPage)->Arg(0)->Arg(1);

// Microseconds per request of `n` requests.
double per_request_us(const char* target, int n) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) page(target);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The requests of a page in one round.
const int N = bench_support::sized(20000, 200);

// Before and after, in alternating rounds; `before` and `after` set the page up.
void compare(const char* name, const char* target, void (*before)(), void (*after)(), int rounds) {
  std::vector<double> a, b;
  after();
  per_request_us(target, N / 10);  // warm: the frames' names are read once
  for (int r = 0; r < rounds; ++r) {
    before();
    a.push_back(per_request_us(target, N));
    after();
    b.push_back(per_request_us(target, N));
  }
  const double ma = median(a), mb = median(b);
  std::printf("%-46s antes %8.2f us  agora %8.2f us  %+6.1f%%  %s\n", name, ma, mb, 100.0 * (mb - ma) / ma,
              mb <= ma * 1.05 ? "(dentro de 5%)" : "(ACIMA de 5%)");
  qlog::detail::set_throw_recording(true);
  trace_written = true;
}

// A figure of /proc/self/status in kB ("VmRSS", "RssAnon", "VmHWM").
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string head = std::string(field) + ":";
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(head, 0) == 0) return std::stol(line.substr(head.size()));
  return 0;
}

long rss_kb() { return status_kb("VmRSS"); }

struct Memory {
  long anon_kb = 0;
  long rss_kb = 0;
};

Memory memory_now() { return {status_kb("RssAnon"), status_kb("VmRSS")}; }

// The highest memory seen while `work` runs, read every millisecond (the
// whole RSS's peak also from VmHWM, which the kernel keeps).
template <typename Work>
Memory peak_while(Work work) {
  std::atomic<bool> done{false};
  Memory peak = memory_now();
  std::thread watcher([&] {
    while (!done.load()) {
      const Memory m = memory_now();
      peak.anon_kb = std::max(peak.anon_kb, m.anon_kb);
      peak.rss_kb = std::max(peak.rss_kb, m.rss_kb);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  work();
  done = true;
  watcher.join();
  const Memory m = memory_now();
  peak.anon_kb = std::max(peak.anon_kb, m.anon_kb);
  peak.rss_kb = std::max({peak.rss_kb, m.rss_kb, status_kb("VmHWM")});
  return peak;
}

// The fresh process's part (--rajada): 32 busy-PEC failure lines at once,
// then one more, and its memory before, at the peak and after, on one line
// for the parent: "antes_anon antes_rss pico_anon pico_rss depois_anon depois_rss ms".
int burst_child() {
  constexpr int THREADS = 32;
  app();  // the routes exist before the threads arrive
  const Memory before = memory_now();
  const auto t0 = std::chrono::steady_clock::now();
  const Memory peak = peak_while([] {
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
      threads.emplace_back([&start] {
        start.arrive_and_wait();
        page("/pec");
      });
    for (auto& t : threads) t.join();
    std::thread([] { page("/pec"); }).join();
  });
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const Memory after = memory_now();
  std::printf("%ld %ld %ld %ld %ld %ld %.0f\n", before.anon_kb, before.rss_kb, peak.anon_kb, peak.rss_kb,
              after.anon_kb, after.rss_kb, ms);
  return 0;
}

// Runs this program anew with --rajada and reports its figures against the aims.
void burst_in_fresh_process() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return bench_support::fail("this program's own path could not be read");
  self[n] = 0;
  const std::string command = "'" + std::string(self) + "' --rajada";
  FILE* child = ::popen(command.c_str(), "r");
  if (!child) return bench_support::fail("the fresh process could not be started");
  long v[6] = {};
  double ms = 0;
  const int got = std::fscanf(child, "%ld %ld %ld %ld %ld %ld %lf", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &ms);
  ::pclose(child);
  if (got != 7) return bench_support::fail("Rajada de falhas: o processo novo nao respondeu");
  const auto mb = [](long kb) { return kb / 1024.0; };
  const double anon_growth = mb(std::max(v[2], v[4]) - v[0]);
  std::printf("Rajada de 32 falhas ao mesmo tempo e mais uma, num processo novo (%.0f ms):\n", ms);
  std::printf("  RssAnon antes %7.1f MB  pico %7.1f MB  depois %7.1f MB  (%+.1f MB; meta +60 MB) %s\n", mb(v[0]),
              mb(v[2]), mb(v[4]), anon_growth, anon_growth <= 60 ? "(dentro)" : "(ACIMA)");
  std::printf("  RSS     antes %7.1f MB  pico %7.1f MB  depois %7.1f MB  (meta: nunca acima de 300 MB) %s\n\n",
              mb(v[1]), mb(v[3]), mb(v[5]), mb(v[3]) <= 300 ? "(dentro)" : "(ACIMA)");
  std::fflush(stdout);
}

void first_trace() {
  const long before = rss_kb();
  const auto t0 = std::chrono::steady_clock::now();
  page("/pec");
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("Primeiro trace do processo: %.1f ms, memoria residente %+ld kB\n\n", ms, rss_kb() - before);
  std::fflush(stdout);
}

}  // namespace

int bench_main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--rajada") == 0) return burst_child();
  int rounds = 7;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rodadas") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  burst_in_fresh_process();
  first_trace();
  // The two refusal pages answer as they refuse: 400 for the bad value, 503 for the busy PEC.
  if (const int bad = page("/valor?limit=abc"), busy = page("/pec"); bad != 400 || busy != 503) {
    bench_support::fail("the refusal pages answered %d and %d (400 and 503 expected)", bad, busy);
    return bench_support::finish();
  }
  bench_support::initialize_benchmarks(n, rest.data());
  bench_support::run_benchmarks();
  benchmark::Shutdown();

  std::printf("\nPaginas de recusa (mediana de %d rodadas alternadas de %d pedidos):\n", rounds, N);
  compare(
      "valor de formulario invalido: registro off/on", "/valor?limit=abc",
      [] { qlog::detail::set_throw_recording(false); }, [] { qlog::detail::set_throw_recording(true); }, rounds);
  compare(
      "e-SUS ocupado: linha sem trace / com trace", "/pec", [] { trace_written = false; },
      [] { trace_written = true; }, rounds);
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
