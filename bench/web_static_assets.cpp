// Throughput of the web shell: a versioned static asset answered from the
// memo and the login page, beside the platform's trivial route, each with 64
// keep-alive client connections (one request in flight each). The trivial
// route and the asset are measured in alternating rounds and compared round
// by round (the median ratio is reported), so that load from elsewhere on the
// machine touches both alike. The login page is measured in the same rounds
// against the asset: once the installation is remembered as complete it opens
// no connection of its own, and the aim is at most 5 times the asset's cost.
//
//   bench_web_static_assets [seconds per round] [connections] [rounds]
//
// The login page needs the test server (QUORVEL_TEST_PG_URI): a database is
// created, installed and dropped again; without it only the first two run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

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

// Requests per second for one target over `seconds`, after a short warm-up.
double measure(std::uint16_t port, const std::string& target, int connections, double seconds, std::uint64_t& errors) {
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
    for (int i = 0; i < 60; ++i) css << ".regra-" << i << " { color: #0f766e; margin: " << i << "px; }\n";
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
  http::Server web_server(quorvel::web::build_app(build), serve_options());
  web_server.start();

  const std::string asset = std::string(quorvel::config::ASSET_BASE_PATH) + "/css/bench.css";
  const std::size_t asset_bytes = static_cast<std::size_t>(fs::file_size(dir.path() / "public" / "css" / "bench.css"));
  const std::string login_page = "/login?cliente=admin";
  std::uint64_t errors = 0, login_errors = 0;
  std::vector<double> ratios, login_costs;
  double ping = 0, css = 0, login = 0;
  for (int round = 0; round < rounds; ++round) {
    const double p1 = measure(trivial_server.port(), "/ping", connections, seconds, errors);
    std::uint64_t e2 = 0;
    const double a1 = measure(web_server.port(), asset, connections, seconds, e2);
    errors += e2;
    ratios.push_back(a1 / p1);
    ping += p1 / rounds;
    css += a1 / rounds;
    std::printf("round %d: trivial route %.0f requests/s, versioned asset %.0f requests/s (%.0f%%)", round + 1, p1,
                a1, 100.0 * a1 / p1);
    if (with_db) {
      std::uint64_t e3 = 0;
      const double l1 = measure(web_server.port(), login_page, connections, seconds, e3);
      login_errors += e3;
      login_costs.push_back(a1 / l1);
      login += l1 / rounds;
      std::printf(", login page %.0f requests/s (%.1fx the asset's cost)", l1, a1 / l1);
    }
    std::printf("\n");
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("trivial route /ping: %.0f requests/s\n", ping);
  std::printf("versioned asset (memo, %zu bytes): %.0f requests/s (%llu errors); median %.0f%% of the trivial route\n",
              asset_bytes, css, static_cast<unsigned long long>(errors), 100.0 * ratios[ratios.size() / 2]);
  if (with_db) {
    std::sort(login_costs.begin(), login_costs.end());
    const double cost = login_costs[login_costs.size() / 2];
    std::printf("login page: %.0f requests/s (%llu errors) = %.0f%% of the trivial route; median cost %.1fx the "
                "versioned asset (aim: at most 5x) %s\n",
                login, static_cast<unsigned long long>(login_errors), 100.0 * login / ping, cost,
                cost <= 5.0 ? "- met" : "- NOT met");
  } else {
    std::printf("login page: skipped (QUORVEL_TEST_PG_URI not set)\n");
  }
  web_server.stop();
  trivial_server.stop();
  quorvel::db::fechar_pool();
  own.reset();
  benchmark::Shutdown();
  return 0;
}
