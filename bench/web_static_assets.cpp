// Cost of the web shell's static answers and of its login page beside nginx
// serving the same 24 KB stylesheet, with wrk (4 threads, keep-alive
// connections) against each in alternating rounds, in two modes: an idle
// machine, and every core kept busy by a spinning process per core (normal
// priority) that the benchmark starts for those rounds and stops after them.
//
// For each target it prints requests/s, the p99 latency (wrk --latency) and
// the CPU per request: the server's user+system CPU over the run (this
// process's own, for ours; nginx's master and workers from /proc) divided by
// the requests answered. Ours runs as many I/O threads as nginx has workers
// (--io, default 4). Aims:
//   - the stylesheet at most 1.5x nginx's CPU per request and 2x its p99
//     (idle rounds), and at least 0.8x its throughput with every core busy;
//   - the login page (installation complete, no connection of its own) at
//     most 2x the stylesheet's CPU per request, with no failing file-system
//     call per request. With its brand kept it is answered on the I/O thread
//     as the stylesheet is, adding the session and header middleware, a
//     remembered page and two image stamps (about 1.4x); a page that goes
//     back to a worker (a hand-over and a wake-up each way, about 2x the
//     stylesheet's whole cost more) misses the aim.
// Round figures are compared within the round; medians and min-max follow.
// When strace is installed, one short run per target under `strace -f -c`
// gives the system calls per request (file-system ones and failing ones).
//
//   bench_web_static_assets [--segundos S] [--conexoes N] [--rodadas N] [--io N] [--sem-ocupado]
//   bench_web_static_assets --servir S   (only serves for S seconds, for a profiler)
//
// Without wrk or nginx it fails, except in the smallest form
// (QUORVEL_BENCH_SMOKE), which then only checks that the stylesheet and the
// login page are served. A run with errors (non-2xx answers, socket errors)
// or that answered nothing makes the exit status non-zero.
//
// The login page needs the test server (QUORVEL_TEST_PG_URI): a database is
// created, installed and dropped again; without it only the stylesheet runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include "auth/server_sessions.hpp"
#include "bench_support.hpp"
#include "config/installation.hpp"
#include "config/version.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "entry/schema_plan.hpp"
#include "entry/web_app.hpp"
#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "setup/install.hpp"
#include "support/cleanups.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"
#include "web/shell/app.hpp"

namespace asio = boost::asio;
namespace http = quorvel::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

using bench_support::has_flag;
using bench_support::int_flag;

namespace {

bool have_program(const char* name) {
  const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

std::uint16_t free_loopback_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool listening(std::uint16_t port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

struct CpuSplit {
  double user = 0, sys = 0;
  double total() const { return user + sys; }
};

// user+system CPU of this process (its threads, not its children).
CpuSplit own_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return {static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6,
          static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6};
}

// utime and stime of a process from /proc (seconds); its parent's pid in
// `ppid`. False for a process that is gone (it may end between the listing
// of /proc and the read of its file): read with plain calls, whose failure
// is only an answer, never an exception.
bool proc_cpu(pid_t pid, CpuSplit& cpu, pid_t& ppid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  const std::string text(buf, static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  long long fields[13] = {};
  rest >> state;
  for (auto& f : fields) rest >> f;  // ppid .. stime
  if (!rest) return false;
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  ppid = static_cast<pid_t>(fields[0]);
  cpu.user = static_cast<double>(fields[10]) / tick;
  cpu.sys = static_cast<double>(fields[11]) / tick;
  return true;
}

// A child process, ended (`signal`) and waited for with the object or by the
// benchmark's stop on a signal (before the folders it works in go), and by
// the kernel should the benchmark end without unwinding.
class Child {
public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }
  // Forks; in the child, runs `body` (which does not return). A stop waits
  // until the child's end is registered, and once a stop has begun no child
  // is made: none is left running when the benchmark ends.
  template <typename Body>
  void start(int signal, Body body) {
    signal_ = signal;
    const pid_t parent = ::getpid();
    quorvel::testing::Making making;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      bench_support::end_with_parent(signal, parent);
      body();
      std::_Exit(127);
    }
    if (pid_ > 0) ended_.emplace([this, pid = pid_] { end(pid); });
  }
  pid_t pid() const { return pid_; }
  // Sends `signal` (the one given at the start by default) and waits.
  void stop(int signal = 0) {
    if (pid_ <= 0) return;
    if (signal) signal_ = signal;
    ended_->run();
    pid_ = -1;
  }
  // Waits for it to end by itself (a stop meanwhile ends it all the same).
  void wait() {
    if (pid_ <= 0) return;
    signal_ = 0;
    ended_->run();
    pid_ = -1;
  }

private:
  void end(pid_t pid) {
    if (const int signal = signal_.load()) ::kill(pid, signal);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid_ = -1;
  // Read by a stop on a signal too, while the benchmark's thread may be waiting.
  std::atomic<int> signal_ = SIGTERM;
  std::optional<quorvel::testing::Cleanup> ended_;
};

// nginx with 4 workers serving `root` on a loopback port, stopped with the object.
class Nginx {
public:
  Nginx(const fs::path& dir, const fs::path& root) : port_(free_loopback_port()) {
    const fs::path conf = dir / "nginx.conf";
    {
      std::ofstream c(conf);
      c << "user root;\nworker_processes 4;\ndaemon off;\nmaster_process on;\npid " << (dir / "nginx.pid").string()
        << ";\nerror_log " << (dir / "nginx-error.log").string()
        << " warn;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
           "  keepalive_requests 1000000;\n  types { text/css css; }\n"
           "  client_body_temp_path " << (dir / "nginx-tmp").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root.string()
        << ";\n    location / { add_header Cache-Control \"public, max-age=3600\"; }\n  }\n}\n";
    }
    fs::create_directories(dir / "nginx-tmp");
    // SIGTERM, its fast shutdown: the master ends its workers, then itself.
    master_.start(SIGTERM, [&] {
      ::execlp("nginx", "nginx", "-p", dir.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    });
    for (int i = 0; i < 100 && !listening(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bool up() const { return listening(port_); }
  std::uint16_t port() const { return port_; }
  // CPU of the master and its workers so far.
  CpuSplit cpu() const {
    CpuSplit sum;
    pid_t ppid = 0;
    CpuSplit c;
    const pid_t master = master_.pid();
    if (proc_cpu(master, c, ppid)) sum = c;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (proc_cpu(static_cast<pid_t>(std::stol(name)), c, ppid) && ppid == master) {
        sum.user += c.user;
        sum.sys += c.sys;
      }
    }
    return sum;
  }

private:
  std::uint16_t port_;
  Child master_;
};

// One spinning process per hardware thread, at normal priority, while the object lives.
class BusyCores {
public:
  BusyCores() : spinners_(std::max(1u, std::thread::hardware_concurrency())) {
    for (auto& s : spinners_) {
      s.start(SIGKILL, [] {
        volatile unsigned long long x = 0;
        for (;;) x = x + 1;
      });
    }
  }
  std::size_t size() const {
    return static_cast<std::size_t>(
        std::count_if(spinners_.begin(), spinners_.end(), [](const Child& c) { return c.pid() > 0; }));
  }

private:
  std::vector<Child> spinners_;
};

struct Run {
  double rate = 0;          // requests/s
  double requests = 0;      // answered in the run
  double p99_ms = 0;
  std::uint64_t errors = 0;  // non-2xx answers and socket errors
  CpuSplit cpu;             // the server's CPU over the run
  double cpu_us() const { return requests > 0 ? 1e6 * cpu.total() / requests : 0; }
  double user_us() const { return requests > 0 ? 1e6 * cpu.user / requests : 0; }
  double sys_us() const { return requests > 0 ? 1e6 * cpu.sys / requests : 0; }
};

double to_ms(double v, const char* unit) {
  if (std::strcmp(unit, "us") == 0) return v / 1000;
  if (std::strcmp(unit, "s") == 0) return v * 1000;
  return v;  // ms
}

// wrk (4 threads) for `seconds` against the URL; `cpu` reads the server's
// CPU. wrk is a child of this process itself (no shell between), its output
// read through a pipe: a stop on a signal ends it with the benchmark.
Run wrk(std::uint16_t port, const std::string& target, int connections, int seconds,
        const std::function<CpuSplit()>& cpu) {
  std::vector<std::string> args = {"wrk", "-t4", "-c" + std::to_string(connections),
                                   "-d" + std::to_string(seconds) + "s", "--latency",
                                   "http://127.0.0.1:" + std::to_string(port) + target};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Run run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  const CpuSplit before = cpu();
  Child client;
  client.start(SIGTERM, [&] {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::execvp("wrk", argv.data());
  });
  ::close(fds[1]);
  FILE* out = ::fdopen(fds[0], "r");
  if (!out) {
    ::close(fds[0]);
    client.stop();
    return run;
  }
  char line[512];
  while (std::fgets(line, sizeof line, out)) {
    unsigned long long n = 0;
    double v = 0;
    char unit[8] = {};
    if (std::sscanf(line, "Requests/sec: %lf", &run.rate) == 1) continue;
    if (std::sscanf(line, " %llu requests in", &n) == 1) run.requests = static_cast<double>(n);
    if (std::sscanf(line, " 99%% %lf%7s", &v, unit) == 2) run.p99_ms = to_ms(v, unit);
    if (std::sscanf(line, "  Non-2xx or 3xx responses: %llu", &n) == 1) run.errors += n;
    if (const char* e = std::strstr(line, "Socket errors:")) {
      unsigned long long c = 0, r = 0, w = 0, t = 0;
      if (std::sscanf(e, "Socket errors: connect %llu, read %llu, write %llu, timeout %llu", &c, &r, &w, &t) == 4)
        run.errors += c + r + w + t;
    }
  }
  std::fclose(out);
  client.wait();
  const CpuSplit after = cpu();
  run.cpu = {after.user - before.user, after.sys - before.sys};
  return run;
}

// System calls of this process per request during a short wrk run under strace.
struct Calls {
  double total = 0, file = 0, file_failed = 0;
  std::string top;  // the most frequent calls per request
  bool measured = false;
};

bool is_file_call(const std::string& name) {
  static const std::set<std::string> names = {
      "open",      "openat",    "openat2",  "creat",      "stat",       "lstat",      "newfstatat", "statx",
      "access",    "faccessat", "faccessat2", "readlink", "readlinkat", "getcwd",     "chdir",      "mkdir",
      "mkdirat",   "unlink",    "unlinkat", "rename",     "renameat",   "renameat2",  "truncate",   "statfs",
      "utimensat", "chmod",     "fchmodat", "chown",      "fchownat",   "link",       "linkat",     "symlink",
      "symlinkat", "rmdir",     "getxattr", "lgetxattr",  "listxattr",  "inotify_add_watch"};
  return names.count(name) > 0;
}

Calls strace_calls(std::uint16_t port, const std::string& target, int connections, const fs::path& dir) {
  Calls calls;
  const fs::path out = dir / "strace.txt";
  std::fflush(nullptr);
  // Every thread of this process by its id, without -f: wrk, started by
  // this process, is not followed.
  std::vector<std::string> args = {"strace", "-c", "-o", out.string()};
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    args.push_back("-p");
    args.push_back(task.path().filename().string());
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child tracer;  // SIGINT: it detaches and writes its summary
  tracer.start(SIGINT, [&] { ::execvp("strace", argv.data()); });
  // Attached to every thread once the summary file's tracer has settled.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Run run = wrk(port, target, connections, 2, [] { return CpuSplit{}; });
  tracer.stop();
  if (run.requests <= 0) return calls;
  std::ifstream in(out);
  std::string line;
  std::vector<std::pair<double, std::string>> rows;
  while (std::getline(in, line)) {
    // "% time  seconds  usecs/call  calls  errors  syscall", errors may be blank.
    std::istringstream cols(line);
    std::vector<std::string> f;
    for (std::string w; cols >> w;) f.push_back(w);
    if (f.size() < 5 || f[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    const std::string name = f.back();
    if (name == "total") continue;
    const double n = std::atof(f[3].c_str());
    const double errors = f.size() >= 6 ? std::atof(f[4].c_str()) : 0;
    calls.total += n;
    if (is_file_call(name)) {
      calls.file += n;
      calls.file_failed += errors;
    }
    rows.emplace_back(n, name);
  }
  std::sort(rows.rbegin(), rows.rend());
  for (std::size_t i = 0; i < rows.size() && i < 8; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%s %.2f", i ? ", " : "", rows[i].second.c_str(), rows[i].first / run.requests);
    calls.top += buf;
  }
  calls.total /= run.requests;
  calls.file /= run.requests;
  calls.file_failed /= run.requests;
  calls.measured = true;
  return calls;
}

// What one request costs in the application itself (no socket), run as the
// server runs it: tried as on the I/O thread, and again in the whole
// pipeline when the application hands it to a worker.
struct InProcess {
  double micros = 0;
  int handed_over = 0;  // of `runs`
  int runs = 0;
};

InProcess in_process(const http::Application& app, const std::string& target) {
  const int n = 20000;
  InProcess out;
  auto once = [&] {
    http::Request r;
    r.method = "GET";
    r.target = target;
    r.headers.add("Host", "127.0.0.1");
    r.peer_address = "127.0.0.1";
    r.parse_target_and_cookies();
    if (app.handle_on_io(r)) return false;
    (void)app.handle(r);
    return true;
  };
  for (int i = 0; i < 200; ++i) once();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) out.handed_over += once();
  out.micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
  out.runs = n;
  return out;
}

struct Spread {
  double median = 0, min = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

std::string show(const Spread& s, const char* fmt) {
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, fmt, s.median);
  std::snprintf(b, sizeof b, fmt, s.min);
  std::snprintf(c, sizeof c, fmt, s.max);
  return std::string(a) + " (" + b + "-" + c + ")";
}

// One target's runs over the rounds of a mode.
struct Series {
  std::vector<double> rate, p99, cpu_us, user_us, sys_us;
  std::uint64_t errors = 0;
  void add(const Run& r) {
    rate.push_back(r.rate);
    p99.push_back(r.p99_ms);
    cpu_us.push_back(r.cpu_us());
    user_us.push_back(r.user_us());
    sys_us.push_back(r.sys_us());
    errors += r.errors;
  }
  void print(const char* label) const {
    std::printf("  %-34s %s requests/s, p99 %s ms, CPU %s us/request (user %s, system %s), %llu errors\n", label,
                show(spread(rate), "%.0f").c_str(), show(spread(p99), "%.2f").c_str(),
                show(spread(cpu_us), "%.1f").c_str(), show(spread(user_us), "%.1f").c_str(),
                show(spread(sys_us), "%.1f").c_str(), static_cast<unsigned long long>(errors));
    // A run that answered nothing, or answered with errors, measured nothing.
    if (errors || std::count(rate.begin(), rate.end(), 0.0))
      bench_support::fail("%s %llu errors over the runs, %zu of %zu runs answered nothing", label,
                          static_cast<unsigned long long>(errors),
                          static_cast<std::size_t>(std::count(rate.begin(), rate.end(), 0.0)), rate.size());
  }
};

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(b[i] > 0 ? a[i] / b[i] : 0);
  return out;
}

double load_average() {
  double one = 0;
  std::ifstream in("/proc/loadavg");
  in >> one;
  return one;
}

http::ServeOptions serve_options(int io_threads) {
  http::ServeOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.access_log = false;
  o.io_threads = io_threads;
  return o;
}

// The login page's CPU per request against the stylesheet's (see the top).
constexpr double LOGIN_COST_AIM = 2.0;

const char* verdict(bool met) { return met ? "- met" : "- NOT met"; }

// The aim judged on the rounds' spread (see bench_support::spread_verdict).
std::string verdict(const Spread& s, double aim, bool at_most) {
  return std::string("- ") + bench_support::spread_verdict(s.min, s.median, s.max, aim, at_most);
}

// The stylesheet and (with the test server) the login page answered by our
// server on loopback as wrk asks for them: each a 200 with its content.
void check_answers(std::uint16_t port, const std::string& asset, std::size_t asset_bytes, const std::string& login_page,
                   bool with_db, int times) {
  const auto get = [&](const std::string& target) {
    return quorvel::testing::loopback_request(
        port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  };
  for (int i = 0; i < times; ++i) {
    const auto css = get(asset);
    if (css.status != 200 || css.body.size() != asset_bytes)
      return bench_support::fail("the stylesheet answered %d with %zu bytes (%zu expected)", css.status,
                                 css.body.size(), asset_bytes);
    if (!with_db) continue;
    const auto login = get(login_page);
    if (login.status != 200 || login.body.find("id=\"login-form\"") == std::string::npos)
      return bench_support::fail("the login page answered %d without its form", login.status);
  }
}

}  // namespace

int bench_main(int argc, char** argv) {
  const int seconds = std::max(1, int_flag(argc, argv, "--segundos", 3));
  const int connections = std::max(1, int_flag(argc, argv, "--conexoes", 64));
  const int rounds = std::max(1, int_flag(argc, argv, "--rodadas", 5));
  const int io_threads = std::max(1, int_flag(argc, argv, "--io", 4));
  const bool busy_mode = !has_flag(argc, argv, "--sem-ocupado");
  const bool with_db = std::getenv("QUORVEL_TEST_PG_URI") != nullptr;
  // Without wrk and nginx nothing is measured: the smallest form then only
  // checks that the two answers are served; otherwise the benchmark fails.
  const bool tools = have_program("wrk") && have_program("nginx");
  if (!tools && !bench_support::smoke()) {
    bench_support::fail("wrk and nginx are needed (scripts/install-deps --bench installs them); nothing measured");
    return bench_support::finish();
  }

  // An installation folder of its own: the repository's templates, a 24 KB style sheet.
  quorvel::testing::TempDir dir;
  quorvel::testing::ScopedEnv secret("QUORVEL_V2_SECRET_KEY", "bench-secret");
  fs::create_directories(dir.path() / "public" / "css");
  fs::create_directories(dir.path() / "runtime");
  fs::copy(fs::path(QUORVEL_SOURCE_DIR) / "templates", dir.path() / "templates", fs::copy_options::recursive);
  {
    std::ofstream css(dir.path() / "public" / "css" / "bench.css");
    for (int i = 0; css.tellp() < 24 * 1024; ++i) {
      css << ".regra-" << i << " { color: #0f766e; margin: " << i % 40 << "px; padding: 0 " << i % 7 << "px; }\n";
    }
  }
  std::unique_ptr<quorvel::testing::OwnDatabase> own;
  if (with_db) own = std::make_unique<quorvel::testing::OwnDatabase>("qbench");
  quorvel::config::Paths p = quorvel::config::paths();
  p.base_dir = dir.path();
  p.public_dir = dir.path() / "public";
  p.templates_dir = dir.path() / "templates";
  p.runtime_dir = dir.path() / "runtime";
  if (with_db) p.db_config_path = quorvel::testing::OwnDatabase::config_path();
  quorvel::config::override_paths(p);
  if (with_db) {
    quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                      quorvel::setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
    // The installation as the setup leaves it: the schema migrated, so that
    // the background jobs of the web program find their tables.
    quorvel::entry::use_schema_plan();
    quorvel::db::run_schema_migrations();
    quorvel::auth::ensure_server_sessions_schema();
  }

  // The floor: a route that never blocks, answered on the I/O thread as the
  // stylesheet is, so that its cost is only the parse, the write and the socket.
  auto trivial = std::make_shared<http::Application>();
  {
    http::Route ping({"GET"}, "/ping", [](http::Request&) { return http::Response::text("pong"); });
    ping.never_blocks = true;
    trivial->router().add(std::move(ping));
  }
  http::Server trivial_server(trivial, serve_options(io_threads));
  trivial_server.start();

  quorvel::entry::register_subsystems();
  quorvel::web::BuildOptions build;
  if (!with_db) build.setup_required = [] { return false; };
  auto web_app = quorvel::web::build_app(build);
  http::Server web_server(web_app, serve_options(io_threads));
  web_server.start();
  const std::string asset = std::string(quorvel::config::ASSET_BASE_PATH) + "/css/bench.css";
  const std::size_t asset_bytes = static_cast<std::size_t>(fs::file_size(dir.path() / "public" / "css" / "bench.css"));
  const std::string login_page = "/login?cliente=admin";
  check_answers(web_server.port(), asset, asset_bytes, login_page, with_db, tools ? 1 : 20);
  if (!tools || bench_support::failure_count()) {
    if (!tools) std::printf("wrk and nginx missing (scripts/install-deps --bench): the stylesheet%s answered; nothing "
                            "measured\n", with_db ? " and the login page" : "");
    web_server.stop();
    trivial_server.stop();
    quorvel::db::fechar_pool();
    return bench_support::finish();
  }
  Nginx nginx(dir.path(), dir.path() / "public");
  if (!nginx.up()) {
    bench_support::fail("nginx did not start (see %s); nothing measured", (dir.path() / "nginx-error.log").c_str());
    return bench_support::finish();
  }

  const double asset_app_us = in_process(*web_app, asset).micros;
  const InProcess login_app = with_db ? in_process(*web_app, login_page) : InProcess{};
  std::printf("wrk 4 threads x %d connections, %d s per run, %d rounds; ours %d I/O threads, nginx 4 workers; %u "
              "hardware threads; stylesheet %zu bytes\n",
              connections, seconds, rounds, io_threads, std::thread::hardware_concurrency(), asset_bytes);

  if (const int hold = int_flag(argc, argv, "--servir", 0); hold > 0) {
    // Only serve, for a profiler or a client run by hand.
    std::printf("serving for %d s: ours http://127.0.0.1:%u%s (login %s), trivial http://127.0.0.1:%u/ping, nginx "
                "http://127.0.0.1:%u/css/bench.css; pid %d\n",
                hold, web_server.port(), asset.c_str(), login_page.c_str(), trivial_server.port(), nginx.port(),
                static_cast<int>(::getpid()));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(hold));
    web_server.stop();
    trivial_server.stop();
    quorvel::db::fechar_pool();
    return 0;
  }
  auto ours_cpu = [] { return own_cpu(); };
  auto nginx_cpu = [&nginx] { return nginx.cpu(); };
  Series css_idle, nginx_idle, login_idle, ping_idle, css_busy, nginx_busy;
  std::vector<double> load_idle, load_busy;
  for (int round = 0; round < rounds; ++round) {
    // Who goes first alternates between rounds.
    const bool ours_first = round % 2 == 0;
    load_idle.push_back(load_average());
    Run a, n;
    if (ours_first) a = wrk(web_server.port(), asset, connections, seconds, ours_cpu);
    n = wrk(nginx.port(), "/css/bench.css", connections, seconds, nginx_cpu);
    if (!ours_first) a = wrk(web_server.port(), asset, connections, seconds, ours_cpu);
    css_idle.add(a);
    nginx_idle.add(n);
    std::printf("round %d idle: stylesheet %.0f/s %.1f us p99 %.2f ms; nginx %.0f/s %.1f us p99 %.2f ms", round + 1,
                a.rate, a.cpu_us(), a.p99_ms, n.rate, n.cpu_us(), n.p99_ms);
    Run t = wrk(trivial_server.port(), "/ping", connections, seconds, ours_cpu);
    ping_idle.add(t);
    std::printf("; trivial route %.1f us", t.cpu_us());
    if (with_db) {
      Run l = wrk(web_server.port(), login_page, connections, seconds, ours_cpu);
      login_idle.add(l);
      std::printf("; login %.0f/s %.1f us (%.1fx)", l.rate, l.cpu_us(), a.cpu_us() > 0 ? l.cpu_us() / a.cpu_us() : 0);
    }
    std::printf("\n");
    if (busy_mode) {
      BusyCores busy;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (ours_first) a = wrk(web_server.port(), asset, connections, seconds, ours_cpu);
      n = wrk(nginx.port(), "/css/bench.css", connections, seconds, nginx_cpu);
      if (!ours_first) a = wrk(web_server.port(), asset, connections, seconds, ours_cpu);
      load_busy.push_back(load_average());
      css_busy.add(a);
      nginx_busy.add(n);
      std::printf("round %d busy (%zu spinning): stylesheet %.0f/s p99 %.2f ms; nginx %.0f/s p99 %.2f ms (%.2fx)\n",
                  round + 1, busy.size(), a.rate, a.p99_ms, n.rate, n.p99_ms, n.rate > 0 ? a.rate / n.rate : 0);
    }
  }

  Calls css_calls, nginx_calls, login_calls;
  if (have_program("strace")) {
    css_calls = strace_calls(web_server.port(), asset, connections, dir.path());
    if (with_db) login_calls = strace_calls(web_server.port(), login_page, connections, dir.path());
  }

  std::printf("\nidle machine (load average at the rounds' start %s):\n", show(spread(load_idle), "%.1f").c_str());
  css_idle.print("stylesheet, ours:");
  nginx_idle.print("stylesheet, nginx:");
  ping_idle.print("trivial route /ping, ours:");
  if (with_db) login_idle.print("login page, ours:");
  const Spread cpu_ratio = spread(ratios(css_idle.cpu_us, nginx_idle.cpu_us));
  const Spread p99_ratio = spread(ratios(css_idle.p99, nginx_idle.p99));
  const Spread idle_rate = spread(ratios(css_idle.rate, nginx_idle.rate));
  std::printf("stylesheet: CPU per request %s x nginx's (aim: at most 1.5x) %s\n", show(cpu_ratio, "%.2f").c_str(),
              verdict(cpu_ratio, 1.5, true).c_str());
  std::printf("stylesheet: p99 %s x nginx's (aim: at most 2x) %s\n", show(p99_ratio, "%.2f").c_str(),
              verdict(p99_ratio, 2.0, true).c_str());
  std::printf("stylesheet: throughput %s x nginx's\n", show(idle_rate, "%.2f").c_str());
  Spread busy_rate;
  if (busy_mode) {
    std::printf("every core busy (load average at the rounds' end %s):\n", show(spread(load_busy), "%.1f").c_str());
    css_busy.print("stylesheet, ours:");
    nginx_busy.print("stylesheet, nginx:");
    busy_rate = spread(ratios(css_busy.rate, nginx_busy.rate));
    std::printf("stylesheet with every core busy: throughput %s x nginx's (aim: at least 0.8x) %s\n",
                show(busy_rate, "%.2f").c_str(), verdict(busy_rate, 0.8, false).c_str());
  }
  if (css_calls.measured) {
    std::printf("stylesheet: %.2f system calls per request (%.2f file-system, %.2f of them failing): %s\n",
                css_calls.total, css_calls.file, css_calls.file_failed, css_calls.top.c_str());
  }
  Spread login_cost;
  if (with_db) {
    login_cost = spread(ratios(login_idle.cpu_us, css_idle.cpu_us));
    std::printf("login page: CPU per request %s x the stylesheet's (aim: at most %.0fx) %s\n",
                show(login_cost, "%.2f").c_str(), LOGIN_COST_AIM, verdict(login_cost, LOGIN_COST_AIM, true).c_str());
    if (login_calls.measured) {
      std::printf("login page: %.2f system calls per request (%.2f file-system, %.2f of them failing; aim: none "
                  "failing) %s: %s\n",
                  login_calls.total, login_calls.file, login_calls.file_failed, verdict(login_calls.file_failed < 0.01),
                  login_calls.top.c_str());
    }
  } else {
    std::printf("login page: skipped (QUORVEL_TEST_PG_URI not set)\n");
  }

  // Where the time goes, for the aims missed.
  const Spread ours_user = spread(css_idle.user_us), ours_sys = spread(css_idle.sys_us);
  const Spread ng_user = spread(nginx_idle.user_us), ng_sys = spread(nginx_idle.sys_us);
  if (cpu_ratio.median > 1.5 || p99_ratio.median > 2.0 || (busy_mode && busy_rate.median < 0.8)) {
    std::printf("  where the time goes: ours %.1f us user + %.1f us system per request against nginx's %.1f + %.1f; "
                "of ours, %.1f us is the application in-process (route, middleware, answer) and %.1f us the "
                "trivial route's whole cost (parse, write, socket)",
                ours_user.median, ours_sys.median, ng_user.median, ng_sys.median, asset_app_us,
                spread(ping_idle.cpu_us).median);
    if (css_calls.measured) std::printf("; %.2f system calls per request", css_calls.total);
    std::printf("\n");
  }
  if (with_db && login_cost.median > LOGIN_COST_AIM) {
    std::printf("  where the time goes: the login page takes %.1f us in-process (middleware, session, page template) "
                "against %.1f us for the stylesheet; %d of %d in-process requests went to a worker (a hand-over and "
                "a wake-up each way) where the stylesheet is answered on the I/O thread\n",
                login_app.micros, asset_app_us, login_app.handed_over, login_app.runs);
  }
  web_server.stop();
  trivial_server.stop();
  quorvel::db::fechar_pool();
  own.reset();
  benchmark::Shutdown();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
