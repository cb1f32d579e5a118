// Throughput of the web shell: a 24 KB versioned stylesheet answered from the
// memo and the login page, beside the platform's trivial route and nginx (4
// workers) serving the same file, with wrk (4 threads x 64 keep-alive
// connections) when it is installed (else a built-in client of 4 threads).
// The targets are measured in alternating rounds and compared round by round
// (the median ratio is reported), so that load from elsewhere on the machine
// touches all alike. Aims: the stylesheet at least 0.9x nginx; the login page
// (the installation remembered as complete, no connection of its own) at most
// 3x the stylesheet's cost. nginx is skipped with a notice when it is absent.
//
//   bench_web_static_assets [seconds per round] [connections] [rounds]
//
// The login page needs the test server (QUORVEL_TEST_PG_URI): a database is
// created, installed and dropped again; without it only the others run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <string>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "auth/server_sessions.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "setup/install.hpp"
#include "web/shell/app.hpp"
#include "config/version.hpp"
#include "entry/web_app.hpp"
#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = quorvel::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

struct Counters {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<bool> running{true};
};

class LoadConnection : public std::enable_shared_from_this<LoadConnection> {
public:
  LoadConnection(asio::io_context& ioc, const std::string& request, Counters& c) : stream_(ioc), request_(request), c_(c) {}

  void start(const tcp::endpoint& ep) {
    stream_.async_connect(ep, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return self->fail();
      self->stream_.socket().set_option(tcp::no_delay(true));
      self->send();
    });
  }

private:
  void send() {
    asio::async_write(stream_, asio::buffer(request_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec) return self->fail();
      self->receive();
    });
  }
  void receive() {
    parser_.emplace();
    parser_->body_limit(16 * 1024 * 1024);
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec) return self->fail();
      if (self->parser_->get().result_int() != 200) self->c_.errors.fetch_add(1, std::memory_order_relaxed);
      self->c_.done.fetch_add(1, std::memory_order_relaxed);
      if (self->c_.running.load(std::memory_order_relaxed)) self->send();
    });
  }
  void fail() {
    if (c_.running.load()) c_.errors.fetch_add(1);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser_;
  const std::string& request_;
  Counters& c_;
};

// Requests per second for one target over `seconds`, after a short warm-up,
// with the built-in client.
double measure_builtin(std::uint16_t port, const std::string& target, int connections, double seconds,
                       std::uint64_t& errors) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";
  Counters counters;
  const int threads = 4;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < connections; ++i) {
    std::make_shared<LoadConnection>(*contexts[i % threads], request, counters)->start(ep);
  }
  std::vector<std::thread> runners;
  for (auto& ioc : contexts) runners.emplace_back([&ioc] { ioc->run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto from = counters.done.load();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  auto to = counters.done.load();
  auto t1 = std::chrono::steady_clock::now();
  counters.running = false;
  for (auto& r : runners) r.join();
  errors = counters.errors.load();
  return static_cast<double>(to - from) / std::chrono::duration<double>(t1 - t0).count();
}

bool have_program(const char* name) {
  const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

// The same with wrk (4 threads); errors are its non-2xx answers and socket errors.
double measure_wrk(std::uint16_t port, const std::string& target, int connections, double seconds,
                   std::uint64_t& errors) {
  const std::string command = "wrk -t4 -c" + std::to_string(connections) + " -d" +
                              std::to_string(std::max(1, static_cast<int>(seconds + 0.5))) +
                              "s http://127.0.0.1:" + std::to_string(port) + target + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return 0;
  double rate = 0;
  errors = 0;
  char line[512];
  while (std::fgets(line, sizeof line, out)) {
    unsigned long long n = 0;
    if (std::sscanf(line, "Requests/sec: %lf", &rate) == 1) continue;
    if (std::sscanf(line, "  Non-2xx or 3xx responses: %llu", &n) == 1) errors += n;
    if (const char* e = std::strstr(line, "Socket errors:")) {
      unsigned long long c = 0, r = 0, w = 0, t = 0;
      if (std::sscanf(e, "Socket errors: connect %llu, read %llu, write %llu, timeout %llu", &c, &r, &w, &t) == 4)
        errors += c + r + w + t;
    }
  }
  ::pclose(out);
  return rate;
}

bool use_wrk = false;

double measure(std::uint16_t port, const std::string& target, int connections, double seconds, std::uint64_t& errors) {
  return use_wrk ? measure_wrk(port, target, connections, seconds, errors)
                 : measure_builtin(port, target, connections, seconds, errors);
}

std::uint16_t free_loopback_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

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
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("nginx", "nginx", "-p", dir.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    for (int i = 0; i < 100 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool listening() const {
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    return !ec;
  }
  std::uint16_t port() const { return port_; }

private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// Microseconds one request spends in the application itself (no socket), as
// the server runs it: on the I/O thread or on a worker.
double in_process_micros(const http::Application& app, const std::string& target, bool on_io) {
  const int n = 20000;
  bool handed = false;
  auto once = [&] {
    http::Request r;
    r.method = "GET";
    r.target = target;
    r.headers.add("Host", "127.0.0.1");
    r.peer_address = "127.0.0.1";
    r.parse_target_and_cookies();
    if (on_io) {
      handed = handed || !app.handle_on_io(r);
    } else {
      (void)app.handle(r);
    }
  };
  for (int i = 0; i < 200; ++i) once();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) once();
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
  if (handed) std::printf("note: %s was handed to a worker thread\n", target.c_str());
  return us;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

http::ServeOptions serve_options() {
  http::ServeOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.access_log = false;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 64;
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);
  const bool with_db = std::getenv("QUORVEL_TEST_PG_URI") != nullptr;

  // An installation folder of its own: the repository's templates, a small style sheet.
  quorvel::testing::TempDir dir;
  quorvel::testing::ScopedEnv secret("QUORVEL_V2_SECRET_KEY", "bench-secret");
  fs::create_directories(dir.path() / "public" / "css");
  fs::create_directories(dir.path() / "runtime");
  fs::copy(fs::path(__FILE__).parent_path().parent_path() / "templates", dir.path() / "templates", fs::copy_options::recursive);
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
    own->set_schema_version();
    quorvel::auth::ensure_server_sessions_schema();
  }

  auto trivial = std::make_shared<http::Application>();
  trivial->router().get("/ping", [](http::Request&) { return http::Response::text("pong"); });
  http::Server trivial_server(trivial, serve_options());
  trivial_server.start();

  quorvel::entry::register_subsystems();
  quorvel::web::BuildOptions build;
  if (!with_db) build.setup_required = [] { return false; };
  auto web_app = quorvel::web::build_app(build);
  http::Server web_server(web_app, serve_options());
  web_server.start();
  // The former arrangement, for comparison in the same run: 4 I/O threads and
  // every request handed to a worker thread and back.
  http::ServeOptions former = serve_options();
  former.io_threads = 4;
  former.answer_on_io_threads = false;
  http::Server former_server(quorvel::web::build_app(build), former);
  former_server.start();

  const std::string asset = std::string(quorvel::config::ASSET_BASE_PATH) + "/css/bench.css";
  const std::size_t asset_bytes = static_cast<std::size_t>(fs::file_size(dir.path() / "public" / "css" / "bench.css"));
  const std::string login_page = "/login?cliente=admin";
  use_wrk = have_program("wrk");
  std::printf("client: %s, %d connections; server: %u hardware threads\n",
              use_wrk ? "wrk, 4 threads" : "built-in, 4 threads (wrk not installed)", connections,
              std::thread::hardware_concurrency());
  const double asset_app_us = in_process_micros(*web_app, asset, true);
  const double login_app_us = with_db ? in_process_micros(*web_app, login_page, false) : 0;
  std::unique_ptr<Nginx> nginx;
  if (have_program("nginx")) {
    nginx = std::make_unique<Nginx>(dir.path(), dir.path() / "public");
    if (!nginx->listening()) {
      std::printf("nginx: did not start (see %s); skipped\n", (dir.path() / "nginx-error.log").c_str());
      nginx.reset();
    }
  } else {
    std::printf("nginx: not installed; the comparison with nginx is skipped\n");
  }

  std::uint64_t errors = 0, login_errors = 0, nginx_errors = 0;
  std::vector<double> vs_ping, vs_nginx, vs_former, former_vs_nginx, login_costs;
  double ping = 0, css = 0, login = 0, plain = 0, before = 0;
  for (int round = 0; round < rounds; ++round) {
    std::uint64_t e = 0;
    const double p1 = measure(trivial_server.port(), "/ping", connections, seconds, e);
    errors += e;
    const double a1 = measure(web_server.port(), asset, connections, seconds, e);
    errors += e;
    vs_ping.push_back(a1 / p1);
    ping += p1 / rounds;
    css += a1 / rounds;
    const double f1 = measure(former_server.port(), asset, connections, seconds, e);
    errors += e;
    vs_former.push_back(a1 / f1);
    before += f1 / rounds;
    std::printf("round %d: trivial route %.0f requests/s, stylesheet %.0f requests/s (formerly %.0f)", round + 1, p1,
                a1, f1);
    if (nginx) {
      const double n1 = measure(nginx->port(), "/css/bench.css", connections, seconds, e);
      nginx_errors += e;
      vs_nginx.push_back(a1 / n1);
      former_vs_nginx.push_back(f1 / n1);
      plain += n1 / rounds;
      std::printf(", nginx %.0f requests/s (%.2fx, formerly %.2fx)", n1, a1 / n1, f1 / n1);
    }
    if (with_db) {
      const double l1 = measure(web_server.port(), login_page, connections, seconds, e);
      login_errors += e;
      login_costs.push_back(a1 / l1);
      login += l1 / rounds;
      std::printf(", login page %.0f requests/s (%.1fx the stylesheet's cost)", l1, a1 / l1);
    }
    std::printf("\n");
  }
  std::printf("trivial route /ping: %.0f requests/s\n", ping);
  std::printf("versioned stylesheet (memo, %zu bytes): %.0f requests/s (%llu errors); median %.0f%% of the trivial "
              "route\n",
              asset_bytes, css, static_cast<unsigned long long>(errors), 100.0 * median(vs_ping));
  std::printf("the same, every request handed to a worker on 4 I/O threads (the former arrangement): %.0f "
              "requests/s; now median %.2fx that\n",
              before, median(vs_former));
  if (nginx) {
    const double ratio = median(vs_nginx);
    std::printf("nginx, 4 workers, same file: %.0f requests/s (%llu errors); the stylesheet at median %.2fx nginx "
                "(aim: at least 0.9x; formerly %.2fx) %s\n",
                plain, static_cast<unsigned long long>(nginx_errors), ratio, median(former_vs_nginx),
                ratio >= 0.9 ? "- met" : "- NOT met");
    if (ratio < 0.9) {
      const double machine_us = 1e6 * std::thread::hardware_concurrency() / css;
      std::printf("  where the time goes: the application (route lookup, middleware, stat and copy of the file) "
                  "takes %.1f us per request in-process; at %.0f requests/s a request costs about %.1f us of "
                  "machine time (all %u hardware threads, the client's included), the rest being socket reads and "
                  "writes in the kernel and the HTTP parse and write\n",
                  asset_app_us, css, machine_us, std::thread::hardware_concurrency());
    }
  } else {
    std::printf("nginx comparison: skipped (nginx not installed)\n");
  }
  if (with_db) {
    const double cost = median(login_costs);
    std::printf("login page: %.0f requests/s (%llu errors) = %.0f%% of the trivial route; median cost %.1fx the "
                "stylesheet (aim: at most 3x) %s\n",
                login, static_cast<unsigned long long>(login_errors), 100.0 * login / ping, cost,
                cost <= 3.0 ? "- met" : "- NOT met");
    if (cost > 3.0) {
      std::printf("  where the time goes: in-process the login page takes %.1f us (middleware, session, page "
                  "template) against %.1f us for the stylesheet; besides, it is run on a worker thread (a hand-over "
                  "and a wake-up each way) where the stylesheet is answered on the I/O thread\n",
                  login_app_us, asset_app_us);
    }
  } else {
    std::printf("login page: skipped (QUORVEL_TEST_PG_URI not set)\n");
  }
  nginx.reset();
  former_server.stop();
  web_server.stop();
  trivial_server.stop();
  quorvel::db::fechar_pool();
  own.reset();
  benchmark::Shutdown();
  return 0;
}
