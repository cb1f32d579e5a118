// Staff sign-in during a flood of wrong logins of unknown users: 32 senders
// behind the reverse proxy, each try from a new forwarded address with a new
// unknown login, while one user signs in with her right password from her
// one address, a try every quarter second. Goal: she gets in on at least 90%
// of her tries, each within 3 s.
//
// The flood takes three shapes in turn (each its own address space):
//   faixas     addresses in order through 10.0.0.0/8 (many in each /24, /16)
//   v6         addresses in order through one IPv6 /64
//   espalhado  each try from another /16 (outside what range counting separates)
//   aparelho   the espalhado flood, the user holding the device cookie of a
//              sign-in she made before it began
//
//   bench_auth_login_flood [seconds per shape] [senders] [taxa=N] [shape ...]
//
// The senders go as fast as they are answered, or together at N tries a
// second with taxa=N.
//
// Needs the test server (QUORVEL_TEST_PG_URI): a database is created,
// installed and dropped again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "auth/device_token.hpp"
#include "db/db.hpp"
#include "installed_web.hpp"
#include "platform/http_server.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = quorvel::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* USER_ADDRESS = "198.51.100.23";

std::string form_post(const std::string& body, const std::string& forwarded, const std::string& cookie = "") {
  return "POST /login/new_login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "X-Forwarded-For: " +
         forwarded + (cookie.empty() ? "" : "\r\nCookie: " + cookie) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One keep-alive connection to the server (reopened after a failure).
class Connection {
public:
  explicit Connection(std::uint16_t port) : port_(port) {}

  // The Location of the answer; nothing when the exchange failed. The
  // device cookie the answer sets ("name=value") goes to `device_cookie`.
  std::optional<std::string> post(const std::string& request, std::string* device_cookie = nullptr) {
    try {
      if (!stream_) {
        stream_.emplace(ioc_);
        stream_->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      }
      stream_->expires_after(std::chrono::seconds(60));
      asio::write(*stream_, asio::buffer(request));
      bhttp::response<bhttp::string_body> res;
      bhttp::read(*stream_, buffer_, res);
      std::string location(res[bhttp::field::location]);
      if (device_cookie) {
        const std::string name = std::string(quorvel::auth::DEVICE_COOKIE_NAME) + "=";
        const auto [from, to] = res.base().equal_range(bhttp::field::set_cookie);
        for (auto it = from; it != to; ++it) {
          const std::string value(it->value());
          if (value.rfind(name, 0) == 0) *device_cookie = value.substr(0, value.find(';'));
        }
      }
      if (!res.keep_alive()) stream_.reset();
      return location;
    } catch (const std::exception&) {
      stream_.reset();
      buffer_.clear();
      return std::nullopt;
    }
  }

private:
  std::uint16_t port_;
  asio::io_context ioc_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

// The n-th flood address of a shape.
std::string flood_address(const std::string& shape, std::uint64_t n) {
  char buf[64];
  if (shape == "v6") {
    std::snprintf(buf, sizeof buf, "2001:db8:7:9:%x:%x:%x:%x", unsigned((n >> 48) & 0xffff),
                  unsigned((n >> 32) & 0xffff), unsigned((n >> 16) & 0xffff), unsigned(n & 0xffff));
  } else if (shape == "espalhado") {
    // A different /16 on every try: the two upper bytes step through 20.0 to 99.255.
    const std::uint64_t net = n % (80 * 256);
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(20 + net / 256), unsigned(net % 256),
                  unsigned((n / 20480) % 256), unsigned(1 + (n / 20480 / 256) % 254));
  } else {
    std::snprintf(buf, sizeof buf, "10.%u.%u.%u", unsigned((n >> 16) & 255), unsigned((n >> 8) & 255),
                  unsigned(n & 255));
  }
  return buf;
}

struct Result {
  double flood_rate = 0;
  int tries = 0;
  int in = 0;          // signed in
  int in_time = 0;     // signed in within 3 s
  int refused = 0;     // sent back to the login page
  int failed = 0;      // no answer
  double p50 = 0, p95 = 0, max = 0;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

Result run_shape(std::uint16_t port, const std::string& shape, int senders, double seconds, double rate) {
  const std::string body_ok = "cliente=admin&login=admin&senha=segredo1";
  // With her device cookie: from a sign-in of hers before the flood.
  std::string device_cookie;
  if (shape == "aparelho") {
    Connection first(port);
    const auto location = first.post(form_post(body_ok, USER_ADDRESS), &device_cookie);
    if (!location || location->find("home") == std::string::npos || device_cookie.empty()) {
      std::fprintf(stderr, "bench_auth_login_flood: the first sign-in left no device cookie\n");
    }
  }
  const std::string flood_shape = shape == "aparelho" ? "espalhado" : shape;
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> next{0}, answered{0};
  std::vector<std::thread> flood;
  const auto begun = Clock::now();
  for (int i = 0; i < (shape == "nenhum" ? 0 : senders); ++i) {
    flood.emplace_back([&] {
      Connection c(port);
      while (running.load()) {
        const std::uint64_t n = next.fetch_add(1);
        if (rate > 0) {  // try n goes out at n / rate seconds
          std::this_thread::sleep_until(begun + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(static_cast<double>(n) / rate)));
        }
        const std::string body = "cliente=admin&login=desconhecido" + std::to_string(n) + "&senha=errada";
        if (c.post(form_post(body, flood_address(flood_shape, n)))) answered.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the flood in full swing first

  Result r;
  std::vector<double> ms;
  Connection user(port);
  const std::string sign_in = form_post(body_ok, USER_ADDRESS, device_cookie);
  const auto started = Clock::now();
  const std::uint64_t answered_before = answered.load();
  while (Clock::now() - started < std::chrono::duration<double>(seconds)) {
    const auto t0 = Clock::now();
    const auto location = user.post(sign_in);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ++r.tries;
    if (!location) {
      ++r.failed;
    } else if (location->find("home") != std::string::npos) {
      ++r.in;
      if (took <= 3000) ++r.in_time;
      ms.push_back(took);
    } else {
      ++r.refused;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  r.flood_rate = static_cast<double>(answered.load() - answered_before) / elapsed;
  running = false;
  for (auto& t : flood) t.join();
  r.p50 = percentile(ms, 0.5);
  r.p95 = percentile(ms, 0.95);
  r.max = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  const int senders = argc > 2 ? std::atoi(argv[2]) : 32;
  double rate = 0;
  std::vector<std::string> shapes;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("taxa=", 0) == 0) {
      rate = std::atof(arg.c_str() + 5);
    } else {
      shapes.push_back(arg);
    }
  }
  if (shapes.empty()) shapes = {"nenhum", "faixas", "v6", "espalhado", "aparelho"};
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "bench_auth_login_flood: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI\n");
    return 2;
  }
  (void)http::raise_open_file_limit();

  quorvel::testing::TempDir dir;
  quorvel::testing::ScopedEnv secret("QUORVEL_V2_SECRET_KEY", "bench-secret");
  auto own = std::make_unique<quorvel::testing::OwnDatabase>("qbenchloginflood");
  bench_support::install_web_folder(dir, *own);

  const auto server = bench_support::serve_web_behind_proxy();

  bool goal = true;
  for (const auto& shape : shapes) {
    const Result r = run_shape(server->port(), shape, senders, seconds, rate);
    const double share = r.tries ? static_cast<double>(r.in_time) / r.tries : 0;
    const bool ok = share >= 0.90;
    if (shape == "faixas" || shape == "v6" || shape == "aparelho") goal = goal && ok;
    std::printf(
        "%-10s flood %5.0f tries/s | user: %d tries, %d in (%d within 3 s: %.0f%%), %d refused, %d no answer; "
        "p50 %.0f ms, p95 %.0f ms, max %.0f ms %s\n",
        shape.c_str(), r.flood_rate, r.tries, r.in, r.in_time, share * 100, r.refused, r.failed, r.p50, r.p95, r.max,
        ok ? "ok" : "MISSED");
    std::fflush(stdout);
  }

  server->stop();
  quorvel::db::fechar_pool();
  own.reset();
  benchmark::Shutdown();
  return goal ? 0 : 1;
}
