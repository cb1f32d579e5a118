// What the engine benchmarks share: clocks, memory readings, the p95 of a
// series, libpq connection text for a database of the test server, a body
// writer that only counts what a streamed answer sends, a whole load driven
// page by page through the scheduled-load route with the PEC and
// own-database time of each page added up, the fair bare baseline of a load
// (its page statements in a plain libpq loop, the produced rows written into
// a twin of the real table with the same indexes and constraints, upserted
// where the load upserts) and the standard line that sets the two side by
// side, with where the excess goes when the aim is missed.
//
// And what every benchmark shares: how it ends (a failure, reported on
// stderr, makes the exit status non-zero; a missed aim is only printed; a
// stop by SIGINT or SIGTERM removes what it set up first), its smallest form
// (QUORVEL_BENCH_SMOKE, the form the CI runs), the Google Benchmark runner
// that counts a run's error as a failure, the words in which a route
// refuses soundly, and the staff sign-in over HTTP that keeps the session by
// its cookie's name and checks that the signed-in answers are not a
// stranger's.
#pragma once

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <cstdio>
#include <functional>
#include <initializer_list>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "auth/device_token.hpp"
#include "auth/refusal_tally.hpp"
#include "config/session_secret.hpp"
#include "db/db.hpp"
#include "indicators/engine/batch_writer.hpp"
#include "indicators/engine/load_cycle.hpp"
#include "indicators/engine/load_end.hpp"
#include "indicators/engine/named_sql.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "platform/body_memory.hpp"
#include "platform/http_router.hpp"
#include "platform/session_cookie.hpp"
#include "routing/powerbi_embed.hpp"
#include "support/cleanups.hpp"
#include "support/engine_world.hpp"
#include "support/loopback_request.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_municipality.hpp"
#include "web/shell/app.hpp"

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

// ---------------------------------------------------------------------------
// How a benchmark ends.

// The smallest form: QUORVEL_BENCH_SMOKE set (and not "0"). The CI runs every
// benchmark once so, seconds each: it only checks that the benchmark sets up,
// signs in, gets its requests answered and ends with status 0, and asserts no
// speed. A benchmark shrinks what its arguments do not (fixed sizes, rounds,
// Google Benchmark's times and iterations).
inline bool smoke() {
  static const bool on = [] {
    const char* v = std::getenv("QUORVEL_BENCH_SMOKE");
    return v && *v && std::string_view(v) != "0";
  }();
  return on;
}
// `normal`, or `smallest` in the smallest form.
template <typename T>
T sized(T normal, T smallest) {
  return smoke() ? smallest : normal;
}

namespace detail {

// The stop on SIGINT or SIGTERM: the handler hands the signal through a
// pipe to a thread of the benchmark's own, which ends the program once the
// registered cleanups have run. In a child forked from the benchmark (which
// inherits the handler until it runs another program) the signal does what
// it did before.
struct Stop {
  pid_t owner = 0;
  int pipe[2] = {-1, -1};
  std::atomic<bool> stopping{false};
};
inline Stop& stop_state() {
  static Stop s;
  return s;
}

}  // namespace detail

// The failures of this run: steps that could not run or set up, requests
// answered as failures (neither served nor refused in their route's own
// words, or a signed-in request answered as a stranger's).
inline std::atomic<int>& failure_count() {
  static std::atomic<int> n{0};
  return n;
}

// One failure: "<program>: <text>" on stderr (the text printf-formatted; a
// line end is added), counted for the exit status. While a signal's stop
// removes what the benchmark set up, what fails because of it is not told.
[[gnu::format(printf, 1, 2)]] inline void fail(const char* format, ...) {
  if (detail::stop_state().stopping) return;
  static std::mutex lines;  // failures of several threads on lines of their own
  std::lock_guard<std::mutex> g(lines);
  std::fflush(stdout);
  std::fprintf(stderr, "%s: FAILED: ", program_invocation_short_name);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  const std::size_t n = std::strlen(format);
  if (n == 0 || format[n - 1] != '\n') std::fputc('\n', stderr);
  std::fflush(stderr);
  ++failure_count();
}

// The failed answers of a step, one failure per reason: `reasons` holds why
// each answer failed, "" for those that did not.
inline void fail_answers(const std::string& step, const std::vector<std::string>& reasons) {
  std::map<std::string, int> seen;
  for (const auto& why : reasons)
    if (!why.empty()) ++seen[why];
  for (const auto& [why, n] : seen) fail("%s: %d of %zu %s", step.c_str(), n, reasons.size(), why.c_str());
}

// The exit status of the benchmark: 0 when nothing failed (whatever aims were
// missed), otherwise 1 after the count of failures on stderr.
inline int finish() {
  std::fflush(stdout);
  if (failure_count() == 0) return 0;
  std::fprintf(stderr, "%s: %d failure(s); the figures of this run do not count\n", program_invocation_short_name,
               failure_count().load());
  return 1;
}

namespace detail {

inline void on_stop_signal(int signal) {
  Stop& s = stop_state();
  if (::getpid() != s.owner) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  const unsigned char sent = static_cast<unsigned char>(signal);
  const int saved = errno;
  (void)!::write(s.pipe[1], &sent, 1);
  errno = saved;
}

// Whether standard output and standard error are one file (a terminal, or
// both sent to one file).
inline bool one_output() {
  struct stat out {}, err {};
  return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev &&
         out.st_ino == err.st_ino;
}

// Ends the PEC pools' maintenance pass, which writes the connection
// measurements into the own database, and waits until it has left: a
// benchmark ends it as its own database goes (and at a stop, before the
// cleanups), so that no pass writes into a database or folder that is gone.
// The measurements still held are written by the process's exit.
inline void end_passes() { quorvel::pec::detail::_parar_manutencao(); }

// What the benchmark leaves goes (see guarded_main); then the program ends
// with 128 + the signal's number, as a shell tells a program ended by it.
// A stopped run has no figures: no thread starts a request from now on
// (testing::hold_while_stopping), and what is printed on standard output
// after the stop line (a page measured against a database being removed, a
// verdict over the pages so far) goes nowhere. The stop line ends standard
// output too when that is a file of its own.
[[noreturn]] inline void stop_on(int signal) {
  quorvel::testing::begin_stop();
  stop_state().stopping = true;
  char line[200];
  std::snprintf(line, sizeof line, "%s: stopped by signal %d; removing its databases, folders and child processes\n",
                program_invocation_short_name, signal);
  ::flockfile(stdout);
  if (!one_output()) std::fputs(line, stdout);
  std::fflush(stdout);
  const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nowhere >= 0) {
    ::dup2(nowhere, STDOUT_FILENO);
    ::close(nowhere);
  }
  ::funlockfile(stdout);
  std::fputs(line, stderr);
  std::fflush(stderr);
  quorvel::auth::descarregar_e_parar_recusas();
  end_passes();
  quorvel::testing::run_pending_cleanups();
  std::fflush(nullptr);
  std::_Exit(128 + signal);
}

inline void stop_cleanly_on_signals() {
  Stop& s = stop_state();
  s.owner = ::getpid();
  if (::pipe2(s.pipe, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  std::thread([fd = s.pipe[0]] {
    unsigned char signal = 0;
    while (::read(fd, &signal, 1) != 1) {
    }
    stop_on(signal);
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM}) {
    // A signal the benchmark was started ignoring (a background job's
    // SIGINT) stays ignored.
    struct sigaction before {};
    ::sigaction(signal, nullptr, &before);
    if (before.sa_handler != SIG_IGN) ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace detail

// The whole of a benchmark's main, `body`, with a top-level catch: an
// exception that ends it is a failure with its reason on stderr (exit 1),
// and what `body` started is stopped on the way out by the objects that own
// it (servers, databases, child processes, threads that join). Stopped by
// SIGINT or SIGTERM (Ctrl-C, a kill), it ends at once all the same: the
// refusal tally writes what it holds, the databases, folders and child
// processes its guards own (support/cleanups.hpp) go, the newest first, and
// it exits with 128 + the signal's number. Either way the PEC pools'
// maintenance pass ends before the own database and its folder go.
inline int guarded_main(int argc, char** argv, int (*body)(int, char**)) {
  int status = 1;
  // Its databases and folders carry "_bench<pid>_", which only its own carry
  // (bench/stops_clean.sh finds what a stopped benchmark left by it).
  quorvel::testing::mark_names("bench");
  quorvel::testing::end_passes_as_own_database_goes(detail::end_passes);
  try {
    detail::stop_cleanly_on_signals();
    status = body(argc, argv);
  } catch (const std::exception& e) {
    fail("stopped by an exception: %s", e.what());
    status = finish();
  } catch (...) {
    fail("stopped by an exception of unknown type");
    status = finish();
  }
  // A stop under way ends the program itself; returning now would exit
  // while it removes what the benchmark left.
  while (detail::stop_state().stopping) ::pause();
  return status;
}

// In a child process just forked: `signal` is sent to it when the benchmark
// ends in any way, an abort or a kill included, so that nothing it started
// outlives it. A parent already gone by now is taken as such.
inline void end_with_parent(int signal, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, signal);
  if (::getppid() != parent) std::_Exit(1);
}

// Google Benchmark's console table, where a run that ended in an error
// (SkipWithError) is a failure of the benchmark. Benchmarks with a reporter
// of their own derive it from this one.
class Reporter : public benchmark::ConsoleReporter {
public:
  Reporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.error_occurred) fail("%s: %s", r.benchmark_name().c_str(), r.error_message.c_str());
    ConsoleReporter::ReportRuns(runs);
  }
};

// Google Benchmark's flags read from (and taken off) the command line; in
// the smallest form each benchmark runs for its least time (benchmarks with a
// time or an iteration count of their own take `min_time` and `iterations`
// below).
inline void initialize_benchmarks(int& argc, char** argv) {
  static char quick[] = "--benchmark_min_time=0.01";
  std::vector<char*> args(argv, argv + argc);
  if (smoke()) args.insert(args.begin() + 1, quick);  // before the command line's, which wins
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  // What is left is the program's name and the command line's own arguments.
  n = std::min(n, argc);
  std::copy(args.begin(), args.begin() + n, argv);
  argc = n;
}
// Every benchmark registered, in `reporter` (or the plain console table).
inline void run_benchmarks(Reporter* reporter = nullptr) {
  Reporter plain;
  benchmark::RunSpecifiedBenchmarks(reporter ? reporter : &plain);
}
// A benchmark's own least time in seconds and iteration count.
inline double min_time(double seconds) { return smoke() ? 0.01 : seconds; }
inline int iterations(int n) { return smoke() ? 1 : n; }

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

// Sends a CSV answer into `counter`, streamed or whole; an answer that is not
// a 200 with lines is a failure.
inline void send_csv(quorvel::http::Response& res, Counter& counter) {
  if (res.stream) res.stream(counter);
  else counter.write(res.body);
  if (res.status != 200 || counter.lines == 0)
    fail("CSV: status %d, %lld linhas: %s", res.status, counter.lines, res.body.substr(0, 300).c_str());
}

// The last day of the benchmarks' synthetic municipalities: the end of the
// last whole quadrimestre before `today` (YYYY-MM-DD; by default the local
// clock's day): 31 December, 30 April or 31 August. A benchmark then
// measures a whole quadrimestre, the same work on every day until the next
// one ends, instead of the few days a history ending yesterday holds early
// in a quadrimestre.
inline std::string benchmark_end_date(const std::string& today = "") {
  int year = 0, month = 0;
  if (today.empty()) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    year = local.tm_year + 1900;
    month = local.tm_mon + 1;
  } else {
    year = std::stoi(today.substr(0, 4));
    month = std::stoi(today.substr(5, 2));
  }
  if (month <= 4) return std::to_string(year - 1) + "-12-31";
  return std::to_string(year) + (month <= 8 ? "-04-30" : "-08-31");
}

// The last day of the history of the benchmark's municipality (the
// benchmarks' last day until synthetic_municipality() has run).
inline std::string& municipality_end_date() {
  static std::string day;
  return day;
}
// The periods the benchmarks load, taken from that last day: its
// quadrimestre (the last whole one) and the last whole month up to it.
inline quorvel::testing::SyntheticPeriod quad() {
  return quorvel::testing::quadrimestre_of(municipality_end_date().empty() ? benchmark_end_date()
                                                                           : municipality_end_date());
}
inline quorvel::testing::SyntheticPeriod whole_month() {
  return quorvel::testing::last_whole_month(municipality_end_date().empty() ? benchmark_end_date()
                                                                            : municipality_end_date());
}

// The world's PEC database made anew as a copy of `model`, a municipality
// kept by bench_pec_synthetic_generator --manter; its last day is read from
// the day dimension (written up to 400 days past the history).
inline quorvel::testing::SyntheticSummary copied_municipality(const quorvel::testing::EngineWorld& world,
                                                              const std::string& model) {
  namespace t = quorvel::testing;
  if (model.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
    throw std::invalid_argument("--pec-modelo: nome de banco invalido (use a-z, 0-9 e _)");
  const auto t0 = Clock::now();
  t::pg_exec("DROP DATABASE \"" + world.pec.name() + "\" WITH (FORCE)");
  t::pg_exec("CREATE DATABASE \"" + world.pec.name() + "\" TEMPLATE " + model + " STRATEGY FILE_COPY");
  t::SyntheticSummary made;
  made.end_date = world.pec_scalar(
      "SELECT (MAX(dt_registro) - 400)::TEXT FROM tb_dim_tempo WHERE co_seq_dim_tempo < 30001231");
  made.pessoas = std::atol(world.pec_scalar("SELECT COUNT(*) FROM tb_cidadao").c_str());
  made.atendimentos = std::atol(world.pec_scalar("SELECT COUNT(*) FROM tb_fat_atendimento_individual").c_str());
  made.seconds = seconds_since(t0);
  return made;
}

// The benchmark's synthetic municipality, complete (every PEC table the
// system reads), in the world's PEC database, sized by --pessoas (default
// 100,000) and seeded by --seed (default 1); its history ends on the
// benchmarks' last day (benchmark_end_date).
// With --pec-modelo NOME it is a copy of the municipality kept in database
// NOME (bench_pec_synthetic_generator --manter NOME, same --pessoas and
// --seed), so that repeated runs need not build it each time.
// How synthetic_municipality makes the municipality: complete, sized by
// --pessoas (default 100,000), seeded by --seed (default 1), its history
// ending on benchmark_end_date(today).
inline quorvel::testing::SyntheticOptions municipality_options(int argc, char** argv, const std::string& today = "") {
  quorvel::testing::SyntheticOptions options;
  options.pessoas = 100000;
  options.seed = 1;
  options.complete = true;
  options.end_date = benchmark_end_date(today);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--pessoas") options.pessoas = std::stol(argv[i + 1]);
    if (std::string_view(argv[i]) == "--seed") options.seed = std::stoull(argv[i + 1]);
  }
  return options;
}

inline quorvel::testing::SyntheticSummary synthetic_municipality(const quorvel::testing::EngineWorld& world, int argc,
                                                                 char** argv) {
  quorvel::testing::SyntheticOptions options = municipality_options(argc, argv);
  std::string model;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--pec-modelo") model = argv[i + 1];
  }
  if (!model.empty()) {
    auto made = copied_municipality(world, model);
    municipality_end_date() = made.end_date;
    return made;
  }
  options.create_schema = false;
  auto made = quorvel::testing::generate_synthetic_municipality(world.pec.name(), options);
  municipality_end_date() = made.end_date;
  return made;
}

struct LoadFigures {
  int pages = 0;
  long long rows = 0;
  double wall = 0, pec = 0, local = 0;
  // Whether `pec` and `local` were measured: a load timed only as a whole
  // (and by its own parts, ExcessParts) leaves them out of its line.
  bool by_source = true;
  double last_page = 0;  // wall time of the last request (the one that publishes, where a load publishes)
  double caller = 0;     // of the wall, the caller's own parse of the answers (outside the application)
  long rss = 0;
  bool failed = false;
};

// Requests to the scheduled-load route until `done` says the load is over:
// `page_body` gives each body from the page index and the previous answer's
// body (null before the first); `rows_field` is the answer field that counts
// the page's rows. Every page carries the load's own key ("carga_id"), as
// the production drivers send it: the first page writes it on the report's
// control and every later page, under the report's page lock, checks it
// before writing anything, so the load is timed on the production path (a
// later page refused because another load took the report is a failure).
inline LoadFigures run_scheduled_pages(
    const quorvel::http::Application& app,
    const std::function<nlohmann::ordered_json(int, const nlohmann::ordered_json&)>& page_body,
    const std::function<bool(const nlohmann::ordered_json&)>& done, const char* rows_field = "processed_rows") {
  LoadFigures f;
  nlohmann::ordered_json previous;
  const std::string key = quorvel::indicators::new_load_key();
  const auto t0 = Clock::now();
  for (;;) {
    nlohmann::ordered_json body = page_body(f.pages, previous);
    body["carga_id"] = key;
    const auto tp = Clock::now();
    auto a = quorvel::testing::EngineWorld::post(app, "/orvalis360/carga-agendada", body);
    f.last_page = seconds_since(tp);
    f.caller += std::max(0.0, f.last_page - a.handled_seconds);
    ++f.pages;
    if (a.status != 200) {
      fail("pagina %d da carga falhou (%d): %s", f.pages, a.status, a.text.substr(0, 300).c_str());
      f.failed = true;
      break;
    }
    auto times = quorvel::indicators::last_load_page_times();
    f.pec += times.pec;
    f.local += times.local;
    f.rows += a.body.value(rows_field, 0LL);
    previous = a.body;
    if (done(previous)) break;
  }
  f.wall = seconds_since(t0);
  f.rss = peak_rss_kb();
  return f;
}

// Pages until the control says "success"; `page_body` gives the body of a
// page from its resume key and whether it is the first one.
inline LoadFigures run_scheduled_load(const quorvel::http::Application& app,
                                      const std::function<nlohmann::ordered_json(long long, bool)>& page_body) {
  return run_scheduled_pages(
      app,
      [&](int page, const nlohmann::ordered_json& previous) {
        return page_body(previous.is_null() ? 0 : previous["last_id"].get<long long>(), page == 0);
      },
      [](const nlohmann::ordered_json& a) { return a["controle_atualizacao"]["status"] == "success"; });
}

// ---------------------------------------------------------------------------
// The fair bare baseline.

// COPY text: one cell, escaped.
inline void copy_cell(std::string& out, std::string_view cell) {
  for (char c : cell) {
    if (c == '\\' || c == '\t' || c == '\n' || c == '\r') out.push_back('\\');
    out.push_back(c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : c);
  }
}

// COPY text of value tuples as the loads build them for their writers.
inline std::string copy_text(const std::vector<quorvel::indicators::BatchRow>& tuples) {
  std::string data;
  for (const auto& v : tuples) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) data.push_back('\t');
      if (v[i].is_null()) data += "\\N";
      else copy_cell(data, v[i].is_string() ? v[i].get<std::string>() : v[i].dump());
    }
    data.push_back('\n');
  }
  return data;
}

// COPY text of the `columns` of a text result (a missing column is NULL),
// skipping the rows where `skip_if_null` (when given) is NULL; `rows` counts
// the rows written.
inline std::string copy_text(PGresult* res, const std::vector<std::string>& columns, const char* skip_if_null,
                             long long& rows) {
  std::vector<int> fields;
  for (const auto& c : columns) fields.push_back(PQfnumber(res, c.c_str()));
  const int skip = skip_if_null ? PQfnumber(res, skip_if_null) : -1;
  std::string data;
  for (int i = 0; i < PQntuples(res); ++i) {
    if (skip >= 0 && PQgetisnull(res, i, skip)) continue;
    for (std::size_t j = 0; j < fields.size(); ++j) {
      if (j) data.push_back('\t');
      if (fields[j] < 0 || PQgetisnull(res, i, fields[j])) data += "\\N";
      else copy_cell(data, PQgetvalue(res, i, fields[j]));
    }
    data.push_back('\n');
    ++rows;
  }
  return data;
}

// COPY text of the first `columns` columns of a text result, by position.
inline std::string copy_text(PGresult* res, int columns, long long& rows) {
  std::string data;
  for (int i = 0; i < PQntuples(res); ++i) {
    for (int j = 0; j < columns; ++j) {
      if (j) data.push_back('\t');
      if (PQgetisnull(res, i, j)) data += "\\N";
      else copy_cell(data, PQgetvalue(res, i, j));
    }
    data.push_back('\n');
    ++rows;
  }
  return data;
}

// The rows of a text result as records, the way a load reads them: the
// `json` columns parsed, the `integer` columns as numbers, the rest as text.
inline quorvel::db::Rows result_records(PGresult* res, const std::vector<std::string>& json,
                                        const std::vector<std::string>& integer) {
  const auto in = [](const std::vector<std::string>& list, const char* name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  quorvel::db::Rows rows;
  const int n = PQntuples(res), m = PQnfields(res);
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    quorvel::db::Row row = quorvel::db::Row::object();
    for (int j = 0; j < m; ++j) {
      const char* name = PQfname(res, j);
      if (PQgetisnull(res, i, j)) row[name] = nullptr;
      else if (in(json, name)) row[name] = nlohmann::ordered_json::parse(PQgetvalue(res, i, j));
      else if (in(integer, name)) row[name] = std::stoll(PQgetvalue(res, i, j));
      else row[name] = PQgetvalue(res, i, j);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A number from the first row of a result, or `fallback` when there is none.
inline long long first_row_number(PGresult* res, const char* column, long long fallback) {
  const int f = PQfnumber(res, column);
  if (!PQntuples(res) || f < 0 || PQgetisnull(res, 0, f)) return fallback;
  return std::atoll(PQgetvalue(res, 0, f));
}

// How the load writes its rows, which the bare baseline writes the same way.
enum class BareWrite {
  copy,    // new rows: COPY straight into the twin
  ignore,  // INSERT ... ON CONFLICT (key) DO NOTHING: COPY into a staging table, then one INSERT ... SELECT per page
  upsert,  // INSERT ... ON CONFLICT (key) DO UPDATE: the same, updating every other column
};

struct BareTable {
  std::string real;                  // the system's table; the twin is LIKE it INCLUDING ALL
  std::vector<std::string> columns;  // the columns the stored tuples fill, in order
  BareWrite write = BareWrite::copy;
  std::vector<std::string> key;      // the conflict key of ignore/upsert
  // With ignore/upsert: the load COPYs a page straight in when none of its
  // keys is stored yet and merges only otherwise; the bare does the same (a
  // COPY into the twin, merged through the staging table when it meets a
  // stored key).
  bool copy_when_new = false;
};

inline std::vector<std::string> column_names(const std::vector<quorvel::indicators::BatchColumn>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) out.push_back(c.name);
  return out;
}

struct BareStatement {
  std::string sql;
  quorvel::db::Params params;
};

// A statement run with its parameters as text on a plain connection.
inline PGresult* exec_statement(PGconn* conn, const std::string& sql, const BareStatement& st) {
  std::vector<std::string> texts;
  std::vector<const char*> values;
  for (const auto& p : st.params) texts.push_back(p.text().value_or(""));
  for (std::size_t i = 0; i < texts.size(); ++i) values.push_back(st.params[i].is_null() ? nullptr : texts[i].c_str());
  return PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
}
inline PGresult* exec_statement(PGconn* conn, const BareStatement& st) { return exec_statement(conn, st.sql, st); }

inline BareStatement bare_statement(const quorvel::indicators::BoundSql& q) { return {q.sql, q.params}; }

// What the bare loop keeps of one page: the COPY text of the rows to store,
// their number, and the two figures of the resume rule (the page ends the
// load when `scanned` is below the limit or `next` does not move forward).
struct BarePage {
  std::string copy;
  long long rows = 0;
  long long scanned = 0;
  long long next = 0;
};

struct BareFigures {
  double pec = 0, store = 0;
  long long rows = 0;
  int pages = 0, failures = 0;
  double slowest_page = 0;
  long long slowest_key = 0;  // the resume key of the slowest PEC page
  double seconds() const { return pec + store; }
};

// The session setting of a load's PEC session (its statements run without
// JIT, as every own-database session's do), given to the bare baselines of
// the loads so that they pay what the load pays.
inline const std::vector<std::string>& load_page_pec_session() {
  static const std::vector<std::string> setup = {"SET jit = off"};
  return setup;
}

// The two plain connections of a bare baseline and its twin table in the own
// database (created afresh in this run, with the real table's indexes,
// unique and check constraints and defaults).
class Bare {
public:
  Bare(const quorvel::testing::EngineWorld& world, BareTable table, const std::vector<std::string>& pec_setup = {})
      : table_(std::move(table)),
        pec_(PQconnectdb(conninfo(world.pec.name()).c_str())),
        own_(PQconnectdb(conninfo(world.own.name()).c_str())) {
    for (const auto& sql : pec_setup) command(pec_, sql);
    std::string real = table_.real, name = table_.real;
    if (name.rfind("public.", 0) == 0) name = name.substr(7);
    twin_ = "bare_" + name;
    for (const auto& c : table_.columns) list_ += (list_.empty() ? "" : ", ") + quote(c);
    command(own_, "DROP TABLE IF EXISTS " + quote(twin_));
    command(own_, "CREATE TABLE " + quote(twin_) + " (LIKE " + real + " INCLUDING ALL)");
    if (table_.write == BareWrite::copy) return;
    command(own_, "CREATE TEMP TABLE bare_stage AS SELECT " + list_ + " FROM " + real + " LIMIT 0");
    std::string key, set;
    for (const auto& k : table_.key) key += (key.empty() ? "" : ", ") + quote(k);
    for (const auto& c : table_.columns)
      if (std::find(table_.key.begin(), table_.key.end(), c) == table_.key.end())
        set += (set.empty() ? "" : ", ") + quote(c) + " = EXCLUDED." + quote(c);
    merge_ = "INSERT INTO " + quote(twin_) + " (" + list_ + ") SELECT " + list_ + " FROM bare_stage ON CONFLICT (" +
             key + ") DO " + (table_.write == BareWrite::ignore || set.empty() ? "NOTHING" : "UPDATE SET " + set);
  }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;
  ~Bare() {
    PQfinish(pec_);
    PQfinish(own_);
  }

  PGconn* pec() const { return pec_; }
  PGconn* own() const { return own_; }
  const std::string& twin() const { return twin_; }

  // One statement on the PEC, timed; null (and the failure counted) when it fails.
  PGresult* query(const BareStatement& st) {
    const auto t0 = Clock::now();
    PGresult* res = exec_statement(pec_, st);
    last_query_ = seconds_since(t0);
    figures.pec += last_query_;
    if (PQresultStatus(res) == PGRES_TUPLES_OK) return res;
    std::fprintf(stderr, "bare: %s\n", PQresultErrorMessage(res));
    PQclear(res);
    ++figures.failures;
    return nullptr;
  }
  double last_query_seconds() const { return last_query_; }

  // Writes a page's rows the way the load does; timed as store.
  void store(const std::string& data, long long rows) {
    const auto t0 = Clock::now();
    if (rows > 0) {
      if (table_.write == BareWrite::copy) {
        copy_in(quote(twin_), data);
      } else if (table_.copy_when_new && copy_in(quote(twin_), data, false)) {
        // every row was new
      } else {
        command(own_, "TRUNCATE bare_stage");
        copy_in("bare_stage", data);
        command(own_, merge_);
      }
      figures.rows += rows;
    }
    figures.store += seconds_since(t0);
  }
  void store(const std::vector<quorvel::indicators::BatchRow>& tuples) {
    const auto t0 = Clock::now();
    const std::string data = copy_text(tuples);
    figures.store += seconds_since(t0);
    store(data, static_cast<long long>(tuples.size()));
  }

  BareFigures figures;

private:
  static std::string quote(const std::string& name) { return "\"" + name + "\""; }
  void command(PGconn* c, const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "bare: %s\n", PQresultErrorMessage(r));
      ++figures.failures;
    }
    PQclear(r);
  }
  // COPY of `data` into `target`; false when the server refused it (counted
  // as a failure unless `count_failure` is false, a key already stored).
  bool copy_in(const std::string& target, const std::string& data, bool count_failure = true) {
    PQclear(PQexec(own_, ("COPY " + target + " (" + list_ + ") FROM STDIN").c_str()));
    PQputCopyData(own_, data.data(), static_cast<int>(data.size()));
    PQputCopyEnd(own_, nullptr);
    bool ok = true;
    while (PGresult* r = PQgetResult(own_)) {
      if (PQresultStatus(r) != PGRES_COMMAND_OK) {
        ok = false;
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        if (count_failure || !state || std::string_view(state) != "23505") {
          std::fprintf(stderr, "bare COPY: %s\n", PQresultErrorMessage(r));
          ++figures.failures;
        }
      }
      PQclear(r);
    }
    return ok;
  }

  BareTable table_;
  PGconn* pec_;
  PGconn* own_;
  std::string twin_, list_, merge_;
  double last_query_ = 0;
};

// The generic bare page loop: `page` gives the statement of the page that
// resumes after a key, `decode` what to store and how to resume from its
// result (decoding is timed with the store, as the load spends it before its
// writes). Pages until the resume rule ends the load.
inline void bare_pages(Bare& bare, long limit, const std::function<BareStatement(long long)>& page,
                       const std::function<BarePage(PGresult*, long long)>& decode) {
  long long last_id = 0;
  for (;;) {
    PGresult* res = bare.query(page(last_id));
    ++bare.figures.pages;
    if (!res) break;
    if (bare.last_query_seconds() > bare.figures.slowest_page) {
      bare.figures.slowest_page = bare.last_query_seconds();
      bare.figures.slowest_key = last_id;
    }
    const auto t0 = Clock::now();
    BarePage p = decode(res, last_id);
    PQclear(res);
    bare.figures.store += seconds_since(t0);
    bare.store(p.copy, p.rows);
    if (p.scanned < limit || p.next <= last_id) break;
    last_id = p.next;
  }
}

// ---------------------------------------------------------------------------
// Where the time of a load goes, from pg_stat_statements when the server has
// it loaded (the benchmark says so when it has not).

struct StatementCost {
  std::string database, query;
  long long calls = 0;
  double seconds = 0;
};

class StatementLog {
public:
  explicit StatementLog(const quorvel::testing::EngineWorld& world)
      : conn_(PQconnectdb(conninfo(world.own.name()).c_str())), own_(world.own.name()) {
    PGresult* r = PQexec(conn_, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
    PQclear(r);
    r = PQexec(conn_, "SELECT 1 FROM pg_stat_statements LIMIT 1");
    available_ = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
  }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;
  ~StatementLog() { PQfinish(conn_); }

  bool available() const { return available_; }
  void reset() {
    if (available_) PQclear(PQexec(conn_, "SELECT pg_stat_statements_reset()"));
  }
  // The statements run since the last reset, costliest first ("PEC" or
  // "proprio" for the database).
  std::vector<StatementCost> costs() {
    std::vector<StatementCost> out;
    if (!available_) return out;
    const std::string sql =
        "SELECT CASE WHEN d.datname = $1 THEN 'proprio' ELSE 'PEC' END, s.calls, s.total_exec_time / 1000.0, "
        "LEFT(REGEXP_REPLACE(s.query, '\\s+', ' ', 'g'), 110) FROM pg_stat_statements s JOIN pg_database d ON "
        "d.oid = s.dbid WHERE s.query NOT LIKE '%pg_stat_statements%' ORDER BY s.total_exec_time DESC";
    const char* values[] = {own_.c_str()};
    PGresult* r = PQexecParams(conn_, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
    for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
      out.push_back({PQgetvalue(r, i, 0), PQgetvalue(r, i, 3), std::atoll(PQgetvalue(r, i, 1)),
                     std::atof(PQgetvalue(r, i, 2))});
    PQclear(r);
    return out;
  }

private:
  PGconn* conn_;
  std::string own_;
  bool available_ = false;
};

// The server time of the statements whose text holds `needle`.
inline double statements_seconds(const std::vector<StatementCost>& costs, std::string_view needle) {
  double out = 0;
  for (const auto& c : costs)
    if (c.query.find(needle) != std::string::npos) out += c.seconds;
  return out;
}

// How a load makes its rows visible: a swap of tables (or of the published
// generation) timed on its own, or rows written in place.
struct Publication {
  bool swaps = false;
  double seconds = 0;
  std::string how;  // what was timed, or why there is nothing to time
};

constexpr double kLoadAim = 1.25;

// Whether an aim (at most `aim` when `at_most`, at least it otherwise) was
// met, judged on the rounds' spread: beyond the spread when every round (min
// to max) is on the same side of it, else at the median only, within the
// spread.
inline const char* spread_verdict(double min, double median, double max, double aim, bool at_most,
                                  bool portuguese = false) {
  const auto meets = [&](double v) { return at_most ? v <= aim : v >= aim; };
  if (meets(min) && meets(max))
    return portuguese ? "atingida alem da dispersao" : "met beyond the spread";
  if (!meets(min) && !meets(max))
    return portuguese ? "NAO atingida alem da dispersao" : "NOT met beyond the spread";
  if (meets(median))
    return portuguese ? "atingida na mediana, dentro da dispersao" : "met at the median, within the spread";
  return portuguese ? "NAO atingida na mediana, dentro da dispersao" : "NOT met at the median, within the spread";
}

// A load's figures and the statements it ran.
struct LoadRun {
  LoadFigures load;
  std::vector<StatementCost> costs;
  bool costs_available = false;
};

inline LoadRun measured_load(StatementLog& log, const std::function<LoadFigures()>& run) {
  log.reset();
  LoadRun out{run(), {}, log.available()};
  out.costs = log.costs();
  return out;
}

// Where a load's excess over its bare goes, told by the load itself: named
// parts (a stage against the bare's share of it, the bare's own work with a
// minus sign) that add up to the load's wall time less the bare's.
using ExcessParts = std::vector<std::pair<std::string, double>>;

// The standard line of a load against its fair bare baseline and, when the
// ratio misses the aim, where the excess goes: the PEC, own-database and
// in-process shares beyond the bare ones (or the load's own `parts`, for a
// load not timed by source), and the costliest statements the load ran
// (calls per page and time) as measured by the server.
inline void print_load(const std::string& name, const LoadRun& run, const BareFigures& b, const Publication& pub,
                       const ExcessParts& parts = {}) {
  const LoadFigures& f = run.load;
  const auto& costs = run.costs;
  const double ratio = f.wall / std::max(1e-9, b.seconds());
  char sources[120] = "PEC e banco proprio nao separados";
  if (f.by_source) std::snprintf(sources, sizeof sources, "PEC %.2f s, banco proprio %.2f s", f.pec, f.local);
  std::printf("%s: %d paginas, %lld linhas, parede %.2f s (%s), RSS max %ld KiB; bare "
              "%.2f s (PEC %.2f s + gravacao %.2f s, %d paginas, %lld linhas); razao %.2f (meta <= %.2f) %s; ",
              name.c_str(), f.pages, f.rows, f.wall, sources, f.rss, b.seconds(), b.pec, b.store, b.pages,
              b.rows, ratio, kLoadAim, ratio <= kLoadAim ? "atingida" : "NAO atingida");
  if (pub.swaps)
    std::printf("publicacao %.3f s (meta < 1 s) %s [%s]\n", pub.seconds, pub.seconds < 1 ? "atingida" : "NAO atingida",
                pub.how.c_str());
  else
    std::printf("sem troca de tabelas (%s)\n", pub.how.c_str());
  if (f.failed || b.failures)
    fail("%s: %s%d falha(s) no bare; as cifras acima nao valem", name.c_str(), f.failed ? "a carga falhou; " : "",
         b.failures);
  if (ratio <= kLoadAim) return;
  if (!parts.empty()) {
    std::string split;
    for (const auto& [part, seconds] : parts) {
      char one[200];
      std::snprintf(one, sizeof one, "%s%s %+.2f s", split.empty() ? "" : ", ", part.c_str(), seconds);
      split += one;
    }
    std::printf("  excedente %s: %.2f s acima do bare = %s\n", name.c_str(), f.wall - b.seconds(), split.c_str());
  } else {
    const double in_process = f.wall - f.pec - f.local;
    std::printf("  excedente %s: %.2f s acima do bare = PEC %+.2f s, banco proprio %+.2f s (contra a gravacao do "
                "bare), fora do SQL %+.2f s (decodificacao, montagem dos registros, JSON e rota no processo)\n",
                name.c_str(), f.wall - b.seconds(), f.pec - b.pec, f.local - b.store, in_process);
  }
  if (!run.costs_available) {
    std::printf("  (pg_stat_statements nao carregado no servidor: sem contagem de consultas)\n");
    return;
  }
  long long calls[2] = {0, 0};
  double secs[2] = {0, 0};
  for (const auto& c : costs) {
    const int i = c.database == "PEC" ? 0 : 1;
    calls[i] += c.calls;
    secs[i] += c.seconds;
  }
  const double pages = std::max(1, f.pages);
  // The load's own PEC/own split is by phase (a phase may read the PEC inside
  // its own-database step), so the server figures are set against the wall
  // as a whole.
  std::printf("  consultas da carga: PEC %lld (%.1f por pagina, %.2f s no servidor), banco proprio %lld (%.1f por "
              "pagina, %.2f s no servidor); fora do servidor %.2f s da parede (rede, conversao dos resultados, montagem "
              "e envio dos parametros, JSON e rota no processo); as mais caras:\n",
              calls[0], static_cast<double>(calls[0]) / pages, secs[0], calls[1], static_cast<double>(calls[1]) / pages,
              secs[1], f.wall - secs[0] - secs[1]);
  for (std::size_t i = 0; i < costs.size() && i < 6; ++i)
    std::printf("    %-7s %6lld x %8.2f ms = %7.2f s  %s\n", costs[i].database.c_str(), costs[i].calls,
                1000 * costs[i].seconds / std::max(1LL, costs[i].calls), costs[i].seconds, costs[i].query.c_str());
}

// A load and its bare baseline measured in alternating rounds (the load
// first in even rounds, the bare first in odd ones), so that whatever else
// the machine is doing touches both alike. The figures printed are those of
// the round whose ratio is the median; the spread of every round is printed
// beside them.
struct Paired {
  std::vector<LoadRun> loads;
  std::vector<BareFigures> bares;
  std::size_t median = 0;  // the round whose ratio is the median
  double ratio(std::size_t i) const { return loads[i].load.wall / std::max(1e-9, bares[i].seconds()); }
  const LoadRun& load() const { return loads[median]; }
  const BareFigures& bare() const { return bares[median]; }
};

// The whole number after a flag on the command line (`--name N`), or
// `fallback` when the flag is not there.
inline int int_flag(int argc, char** argv, std::string_view flag, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (flag == argv[i]) return std::atoi(argv[i + 1]);
  return fallback;
}

// The number of rounds: --rodadas N (default 3, at least 1).
inline int rounds_flag(int argc, char** argv) { return std::max(1, int_flag(argc, argv, "--rodadas", 3)); }

namespace detail {
inline std::atomic<bool>& warming() {
  static std::atomic<bool> on{false};
  return on;
}
}  // namespace detail

// Whether run_paired is calling the load or the bare for its warm-up (a
// benchmark that keeps figures of its own per round leaves that call out).
inline bool warming_up() { return detail::warming(); }

// Before the rounds, the load and the bare run once each, untimed: the
// first round finds the PEC and the own database as warm as every other
// (else it would time the load on a cold PEC and its bare on the PEC the
// load has just warmed).
inline Paired run_paired(int rounds, StatementLog& log, const std::function<LoadFigures()>& load,
                         const std::function<BareFigures()>& bare) {
  Paired p;
  detail::warming() = true;
  load();
  bare();
  detail::warming() = false;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      p.loads.push_back(measured_load(log, load));
      p.bares.push_back(bare());
    } else {
      p.bares.push_back(bare());
      p.loads.push_back(measured_load(log, load));
    }
  }
  std::vector<std::size_t> order(p.loads.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return p.ratio(a) < p.ratio(b); });
  p.median = order[order.size() / 2];
  return p;
}

// The standard line of the median round (with `parts`, the load's own
// split of that round's excess), then the spread of the rounds.
inline void print_paired(const std::string& name, const Paired& p, const Publication& pub,
                         const ExcessParts& parts = {}) {
  print_load(name, p.load(), p.bare(), pub, parts);
  auto spread = [&](const std::function<double(std::size_t)>& of) {
    std::vector<double> v;
    for (std::size_t i = 0; i < p.loads.size(); ++i) v.push_back(of(i));
    std::sort(v.begin(), v.end());
    return std::array<double, 3>{v.front(), v[v.size() / 2], v.back()};
  };
  const auto r = spread([&](std::size_t i) { return p.ratio(i); });
  const auto w = spread([&](std::size_t i) { return p.loads[i].load.wall; });
  const auto b = spread([&](std::size_t i) { return p.bares[i].seconds(); });
  std::printf("  %s em %zu rodadas alternadas: razao mediana %.2f (min %.2f, max %.2f), meta <= %.2f %s; carga "
              "mediana %.2f s (%.2f a %.2f s); bare mediano %.2f s (%.2f a %.2f s)\n",
              name.c_str(), p.loads.size(), r[1], r[0], r[2], kLoadAim,
              spread_verdict(r[0], r[1], r[2], kLoadAim, true, true), w[1], w[0], w[2], b[1], b[0], b[2]);
  // Each round in the order it ran (after the warm-up), to tell a round
  // that stands out from the others.
  std::string each;
  for (std::size_t i = 0; i < p.loads.size(); ++i) {
    char one[80];
    std::snprintf(one, sizeof one, "%s%zu: %.2f s / %.2f s = %.2f", i ? "; " : "", i + 1, p.loads[i].load.wall,
                  p.bares[i].seconds(), p.ratio(i));
    each += one;
  }
  std::printf("  rodadas (carga / bare): %s\n", each.c_str());
  std::fflush(stdout);
}

// Whether a flag is on the command line.
inline bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i)
    if (flag == argv[i]) return true;
  return false;
}

// The plan (EXPLAIN ANALYZE, BUFFERS) of a statement on a plain connection,
// printed under a title; returns its lines (none when the statement failed).
inline std::vector<std::string> print_explain(PGconn* conn, const std::string& title, const BareStatement& st) {
  PGresult* r = exec_statement(conn, "EXPLAIN (ANALYZE, BUFFERS) " + st.sql, st);
  std::printf("== EXPLAIN %s\n", title.c_str());
  std::vector<std::string> lines;
  if (PQresultStatus(r) != PGRES_TUPLES_OK) std::printf("%s\n", PQresultErrorMessage(r));
  for (int i = 0; i < PQntuples(r); ++i) {
    std::printf("%s\n", PQgetvalue(r, i, 0));
    lines.emplace_back(PQgetvalue(r, i, 0));
  }
  std::fflush(stdout);
  PQclear(r);
  return lines;
}

// The shape of a plan printed by EXPLAIN: one line per node (its depth, type,
// index and relation, without costs, row counts or times) and per CTE,
// InitPlan and SubPlan heading. Two plans with the same shape join and scan
// the same way whatever their sizes.
inline std::vector<std::string> plan_shape(const std::vector<std::string>& plan) {
  std::vector<std::string> out;
  for (const auto& line : plan) {
    const auto text = line.find_first_not_of(' ');
    if (text == std::string::npos) continue;
    std::string node = line.substr(text);
    if (node.rfind("->  ", 0) == 0) node = node.substr(4);
    const auto cost = node.find("  (cost=");
    if (cost != std::string::npos) node = node.substr(0, cost);
    else if (node.rfind("CTE ", 0) != 0 && node.rfind("InitPlan ", 0) != 0 && node.rfind("SubPlan ", 0) != 0)
      continue;
    out.push_back(std::to_string(text) + " " + node);
  }
  return out;
}

// A short fingerprint of some lines (FNV-1a).
inline std::string fingerprint(const std::vector<std::string>& lines) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const auto& line : lines) {
    for (unsigned char c : line) h = (h ^ c) * 1099511628211ULL;
    h = (h ^ '\n') * 1099511628211ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// The fingerprint of a plan's shape.
inline std::string plan_fingerprint(const std::vector<std::string>& plan) { return fingerprint(plan_shape(plan)); }

// How a plan reads the tables that grow with the municipality (all but the
// dimension and code tables): each as "table by index" or "table whole",
// without repeats, sorted. Two plans with the same reads look rows up the
// same way whatever their sizes, even where they join a few hundred rows of
// a CTE by hash at one size and by nested loop at another.
inline std::vector<std::string> plan_reads(const std::vector<std::string>& plan) {
  static const std::vector<std::string> small = {"tb_dim_",    "tb_tipo_equipe ", "tb_equipe ",
                                                 "tb_localidade ", "tb_unidade_saude ", "tb_ciap ", "tb_cid10 "};
  std::vector<std::string> out;
  std::string bitmap_table;
  for (const auto& line : plan_shape(plan)) {
    const std::string node = line.substr(line.find(' ') + 1) + " ";
    std::string table, how;
    auto after = [&](const std::string& word) {
      const auto at = node.find(word);
      if (at == std::string::npos) return std::string();
      const auto from = at + word.size();
      return node.substr(from, node.find(' ', from) - from);
    };
    if (node.find("Bitmap Heap Scan on ") != std::string::npos) {
      bitmap_table = after("Bitmap Heap Scan on ");
      continue;
    }
    if (node.find("Bitmap Index Scan on ") != std::string::npos) {
      table = bitmap_table, how = "por " + after("Bitmap Index Scan on ");
    } else if (node.find("Index Scan using ") != std::string::npos || node.find("Index Only Scan using ") != std::string::npos) {
      table = after(" on "), how = "por " + after(" using ");
    } else if (node.find("Seq Scan on ") != std::string::npos) {
      table = after("Seq Scan on "), how = "inteira";
    } else {
      continue;
    }
    const std::string key = table + " ";
    if (std::any_of(small.begin(), small.end(), [&](const std::string& s) { return key.rfind(s, 0) == 0; })) continue;
    out.push_back(table + " " + how);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// A staff sign-in over HTTP, as a browser keeps it.

// A signed-in staff member: the session cookie and the device cookie the
// sign-in set, sent back together as a browser does, and the session's
// anti-forgery token (X-CSRF-Token, or the forms' csrf_token).
struct Session {
  std::string session;  // "quorvel_aps_v2_session=<value>"
  std::string device;   // "quorvel_aps_v2_device=<value>", when the answer set one
  std::string token;
  // The value of a Cookie header.
  std::string cookie() const { return device.empty() ? session : session + "; " + device; }
};

// The value of the header `name` (case-insensitive) in a head of header
// lines, or "" when it is not there.
inline std::string header_value(std::string_view head, std::string_view name) {
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        !quorvel::http::iequals(line.substr(0, name.size()), name))
      continue;
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return "";
}

// Every cookie an answer sets, by name: the "name=value" pair of each of its
// Set-Cookie headers (the attributes dropped). A cookie the answer clears
// (an empty value or Max-Age=0) is left out.
inline std::map<std::string, std::string> set_cookies(std::string_view head) {
  std::map<std::string, std::string> out;
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string line(head.substr(at, end - at));
    at = end + 2;
    if (line.size() < 11 || !quorvel::http::iequals(std::string_view(line).substr(0, 11), "Set-Cookie:")) continue;
    std::string cookie = line.substr(11);
    cookie.erase(0, cookie.find_first_not_of(' '));
    const std::string pair = cookie.substr(0, cookie.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    if (eq + 1 == pair.size() || cookie.find("Max-Age=0") != std::string::npos) continue;
    out[pair.substr(0, eq)] = pair;
  }
  return out;
}

// The session record a session cookie pair carries (empty when it does not
// verify under this process's session secret).
inline nlohmann::ordered_json session_of(const std::string& pair) {
  const auto value = std::string_view(pair).substr(pair.find('=') + 1);
  auto s = quorvel::session_cookie::decode(value, quorvel::config::session_secret(), 1L << 30, std::time(nullptr));
  return s && s->is_object() ? *s : nlohmann::ordered_json::object();
}

// What an answer's body says, for a failure's line: the message of a JSON
// body, or the start of a plain one ("" for a page).
inline std::string answer_message(std::string_view body) {
  const auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_object()) {
    for (const char* key : {"message", "detail", "error", "erro"})
      if (j.contains(key)) return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
    return std::string(body.substr(0, 160));
  }
  if (body.find('<') != std::string_view::npos) return "";
  return std::string(body.substr(0, 160));
}

// Why an answer to a signed-in request is a stranger's: refused for want of a
// session or of a right (401, 403), sent to the login page, or the login page
// itself; "" when it is none of those.
inline std::string strangers_answer(int status, std::string_view location, std::string_view body) {
  if (status == 401 || status == 403) {
    const std::string message = answer_message(body);
    return "answered " + std::to_string(status) + (message.empty() ? "" : ": " + message);
  }
  if (status >= 300 && status < 400 && location.find("login") != std::string_view::npos)
    return "sent to the login page (" + std::to_string(status) + " to " + std::string(location) + ")";
  if (body.find("id=\"login-form\"") != std::string_view::npos) return "answered with the login page";
  return "";
}

// The legacy Power BI report route's answer to a body that names none of
// its reports (the bodies the memory benchmarks post there): refused 403 in
// its own words, whoever asks; not a stranger's answer.
inline bool refuses_unnamed_report(int status, std::string_view body) {
  return status == 403 && answer_message(body) == quorvel::routing::RELATORIO_NAO_AUTORIZADO;
}

// The words in which a route refuses, soundly, to serve now: the messages
// of its answers for want of room (the server's, or its client's PEC's) or
// of a PEC that cannot answer right now, told in the route's own text. An
// answer in one of its route's words is refused, not failed; a server error
// (5xx) in none of them is a failure.
using RouteWords = std::vector<std::string>;

// What any route may answer: the server busy (the room for request bodies
// taken) and the client's PEC busy (its sessions, or the server's share of
// them, taken).
inline const RouteWords& busy_words() {
  static const RouteWords words = {quorvel::http::MemoryRefusal(false).what(),
                                   std::string(quorvel::pec::MENSAGEM_OCUPADO),
                                   std::string(quorvel::pec::MENSAGEM_SERVIDOR_OCUPADO)};
  return words;
}
// The busy words and a route's own.
inline RouteWords busy_words_and(std::initializer_list<std::string> own) {
  RouteWords words = busy_words();
  words.insert(words.end(), own);
  return words;
}

// Whether an answer's message is one of `words`.
inline bool refused_in(std::string_view body, const RouteWords& words) {
  const std::string message = answer_message(body);
  return !message.empty() && std::find(words.begin(), words.end(), message) != words.end();
}

// Why an answer of a step failed: no answer at all, a server error not in
// its route's words (`words`, the busy words by default), or, for a
// signed-in request, a stranger's answer; "" when it did not fail (served,
// or refused as the route refuses).
inline std::string failed_answer(int status, std::string_view head, std::string_view body, bool signed_in,
                                 const RouteWords& words = busy_words()) {
  if (status == 0) return "no answer";
  if (status >= 500 && !refused_in(body, words)) {
    const std::string message = answer_message(body);
    return "answered " + std::to_string(status) + (message.empty() ? "" : ": " + message);
  }
  return signed_in ? strangers_answer(status, header_value(head, "Location"), body) : std::string();
}

// Signs `login` of client `alias` in through the sign-in form on loopback
// `port` (`extra_headers`: whole header lines, e.g. an X-Forwarded-For the
// server believes), as a browser does: the answer must send it to the home
// page with a session cookie, found by its name among every Set-Cookie of
// the answer (the device cookie comes first). A sign-in that fails is a
// failure of the benchmark, with the reason (the login page's error when the
// answer carries one) on stderr; nothing is returned then.
inline std::optional<Session> sign_in(std::uint16_t port, const std::string& alias, const std::string& login,
                                      const std::string& password, const std::string& extra_headers = "") {
  const std::string form = "cliente=" + alias + "&login=" + login + "&senha=" + password;
  const auto reply = quorvel::testing::loopback_request(
      port, "POST /login/new_login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n" + extra_headers +
                "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
  const auto cookies = set_cookies(reply.head);
  const auto session = cookies.find(quorvel::web::SESSION_COOKIE_NAME);
  const auto device = cookies.find(quorvel::auth::DEVICE_COOKIE_NAME);
  const std::string location = header_value(reply.head, "Location");
  Session out;
  if (session != cookies.end()) out.session = session->second;
  if (device != cookies.end()) out.device = device->second;
  const nlohmann::ordered_json record =
      out.session.empty() ? nlohmann::ordered_json::object() : session_of(out.session);
  const bool home = reply.status == 303 && location.find("home") != std::string::npos &&
                    location.find("login") == std::string::npos;
  if (home && !out.session.empty() && record.contains("login")) {
    out.token = record.value("token", "");
    return out;
  }
  std::string why = reply.status == 0 ? std::string("no answer") : "answered " + std::to_string(reply.status);
  if (!location.empty()) why += " to " + location;
  if (out.session.empty()) why += ", no session cookie (" + std::string(quorvel::web::SESSION_COOKIE_NAME) + ")";
  if (record.contains("erro_login")) why += ": " + record["erro_login"].get<std::string>();
  fail("could not sign in as %s of %s: %s", login.c_str(), alias.c_str(), why.c_str());
  return std::nullopt;
}

}  // namespace bench_support
