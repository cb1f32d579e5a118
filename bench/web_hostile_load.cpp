// The web program under hostile traffic: the normal page mix (login page,
// panel, session answer, health) measured quietly, then again while a flood
// of wrong logins (54 tries a second from ever new forwarded addresses) runs
// and 5,000 connections trickle request bodies. The pages' p95 should stay
// within 3x of the quiet run (a missed aim is only printed).
//
// The administrator signs in through the sign-in form; every page is to be
// answered 200, and the session and home pages as the signed-in user's (not
// sent to the login page nor refused): a page answered otherwise, or a
// connection that fails, makes the exit status non-zero.
//
//   bench_web_hostile_load [seconds per phase] [page connections] [slow connections]
//
// Needs the test server (QUORVEL_TEST_PG_URI): a database is created,
// installed and dropped again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "installed_web.hpp"
#include "platform/http_router.hpp"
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

struct Shared {
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> errors{0};  // connections that failed
  std::atomic<std::uint64_t> wrong{0};   // answers other than the page asked for
  std::mutex lock;
  std::vector<double> latencies_ms;
  std::string first_wrong;
};

// A page of the mix: the request, and whether it carries the session (its
// answer must then be the signed-in user's page, not a stranger's).
struct Page {
  std::string request;
  bool signed_in = false;
};

// One keep-alive connection asking the page mix in turn, one request at a time.
class PageClient : public std::enable_shared_from_this<PageClient> {
public:
  PageClient(asio::io_context& ioc, std::vector<Page> requests, Shared& s)
      : stream_(ioc), requests_(std::move(requests)), s_(s) {}
  ~PageClient() {
    std::lock_guard<std::mutex> g(s_.lock);
    s_.latencies_ms.insert(s_.latencies_ms.end(), mine_.begin(), mine_.end());
  }
  void start(const tcp::endpoint& ep) {
    stream_.async_connect(ep, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return self->fail();
      self->send();
    });
  }

private:
  void send() {
    const Page& page = requests_[next_++ % requests_.size()];
    sent_ = Clock::now();
    asio::async_write(stream_, asio::buffer(page.request),
                      [self = shared_from_this(), &page](boost::system::error_code ec, std::size_t) {
      if (ec) return self->fail();
      self->parser_.emplace();
      self->parser_->body_limit(16u << 20);
      bhttp::async_read(self->stream_, self->buffer_, *self->parser_,
                        [self, &page](boost::system::error_code rec, std::size_t) {
                          if (rec) return self->fail();
                          self->check(page, self->parser_->get());
                          self->mine_.push_back(
                              std::chrono::duration<double, std::milli>(Clock::now() - self->sent_).count());
                          if (self->s_.running.load()) self->send();
                        });
    });
  }
  // Each page is answered 200 and, with the session, as the signed-in user.
  void check(const Page& page, const bhttp::response<bhttp::string_body>& res) {
    const int status = res.result_int();
    std::string why = status == 200 ? "" : "answered " + std::to_string(status);
    if (page.signed_in) {
      const std::string stranger = bench_support::strangers_answer(status, res[bhttp::field::location], res.body());
      if (!stranger.empty()) why = stranger;
    }
    if (why.empty()) return;
    if (s_.wrong.fetch_add(1) == 0) {
      std::lock_guard<std::mutex> g(s_.lock);
      s_.first_wrong = page.request.substr(0, page.request.find('\r')) + ": " + why;
    }
  }
  void fail() {
    if (s_.running.load()) s_.errors.fetch_add(1);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser_;
  std::vector<Page> requests_;
  Shared& s_;
  std::size_t next_ = 0;
  Clock::time_point sent_{};
  std::vector<double> mine_;
};

struct Phase {
  double p50 = 0, p95 = 0, rate = 0;
  std::uint64_t errors = 0, wrong = 0;
  std::string first_wrong;
};

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

Phase run_pages(std::uint16_t port, const std::vector<Page>& requests, int connections, double seconds) {
  Shared s;
  asio::io_context ioc(1);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < connections; ++i) std::make_shared<PageClient>(ioc, requests, s)->start(ep);
  std::thread runner([&] { ioc.run(); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  s.running = false;
  runner.join();
  Phase p;
  p.rate = static_cast<double>(s.latencies_ms.size()) / seconds;
  p.p50 = percentile(s.latencies_ms, 0.50);
  p.p95 = percentile(s.latencies_ms, 0.95);
  p.errors = s.errors.load();
  p.wrong = s.wrong.load();
  p.first_wrong = s.first_wrong;
  return p;
}

// A phase's failed connections and wrong answers are failures of the benchmark.
void fail_phase(const char* name, const Phase& p) {
  if (p.errors) bench_support::fail("%s: %llu connections failed", name, static_cast<unsigned long long>(p.errors));
  if (p.wrong)
    bench_support::fail("%s: %llu pages answered other than asked (the first %s)", name,
                        static_cast<unsigned long long>(p.wrong), p.first_wrong.c_str());
}

std::string form_post(const std::string& body, const std::string& forwarded) {
  return "POST /login/new_login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "X-Forwarded-For: " + forwarded + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Wrong logins at a steady rate, each from a new forwarded address.
void flood_logins(std::uint16_t port, double per_second, std::atomic<bool>& running, std::atomic<std::uint64_t>& sent) {
  const auto gap = std::chrono::duration<double>(1.0 / per_second);
  auto next = Clock::now();
  std::vector<std::thread> inflight;
  std::uint64_t n = 0;
  while (running.load()) {
    next += std::chrono::duration_cast<Clock::duration>(gap);
    std::this_thread::sleep_until(next);
    ++n;
    const std::string from = "127." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
                             std::to_string(n & 255);
    inflight.emplace_back([port, from, &sent] {
      try {
        asio::io_context ioc;
        beast::tcp_stream s(ioc);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        const std::string req = form_post("cliente=admin&login=admin&senha=errada" + from, from);
        asio::write(s, asio::buffer(req));
        beast::flat_buffer b;
        bhttp::response<bhttp::string_body> res;
        s.expires_after(std::chrono::seconds(30));
        bhttp::read(s, b, res);
        sent.fetch_add(1);
      } catch (const std::exception&) {
      }
    });
    if (inflight.size() > 256) {
      for (auto& t : inflight) t.join();
      inflight.clear();
    }
  }
  for (auto& t : inflight) t.join();
}

}  // namespace

int bench_main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 8;
  const int slow_count = argc > 3 ? std::atoi(argv[3]) : 5000;
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "bench_web_hostile_load: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI\n");
    return 2;
  }
  const auto files = http::raise_open_file_limit();
  std::printf("open-file limit: %llu\n", static_cast<unsigned long long>(files));

  quorvel::testing::TempDir dir;
  quorvel::testing::ScopedEnv secret("QUORVEL_V2_SECRET_KEY", "bench-secret");
  auto own = std::make_unique<quorvel::testing::OwnDatabase>("qbenchhostile");
  bench_support::install_web_folder(dir, *own);

  const auto server = bench_support::serve_web_behind_proxy();
  const std::uint16_t port = server->port();

  // The administrator's session for the panel pages, through the proxy.
  const auto signed_in = bench_support::sign_in(port, "admin", "admin", "segredo1", "X-Forwarded-For: 127.0.0.1\r\n");
  if (!signed_in) return bench_support::finish();
  const std::string cookie = signed_in->cookie();
  auto get = [&](const std::string& target, bool with_session) {
    return Page{"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n" +
                    (with_session ? "Cookie: " + cookie + "\r\n" : std::string()) + "\r\n",
                with_session};
  };
  const std::vector<Page> mix = {get("/login?cliente=admin", false), get("/home?page=home", true),
                                 get("/api/v2/session", true), get("/health-v2", false)};

  fail_phase("warm-up", run_pages(port, mix, connections, 1.0));
  const Phase quiet = run_pages(port, mix, connections, seconds);
  std::printf("quiet:   %.0f pages/s, p50 %.1f ms, p95 %.1f ms, %llu errors, %llu wrong answers\n", quiet.rate,
              quiet.p50, quiet.p95, static_cast<unsigned long long>(quiet.errors),
              static_cast<unsigned long long>(quiet.wrong));
  fail_phase("quiet", quiet);

  // 5,000 connections that send a header and then a body byte now and then.
  asio::io_context slow_ioc(1);
  std::vector<std::unique_ptr<tcp::socket>> slow;
  const std::string slow_head =
      "POST /login/new_login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100000\r\n\r\n";
  for (int i = 0; i < slow_count; ++i) {
    auto sock = std::make_unique<tcp::socket>(slow_ioc);
    boost::system::error_code ec;
    sock->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) asio::write(*sock, asio::buffer(slow_head), ec);
    if (ec) break;
    slow.push_back(std::move(sock));
  }
  std::printf("slow-body connections open: %zu (server sees %zu)\n", slow.size(), server->open_connections());
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling.load()) {
      for (auto& s : slow) {
        boost::system::error_code ec;
        asio::write(*s, asio::buffer("x", 1), ec);
      }
      for (int i = 0; i < 50 && trickling.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::atomic<bool> flooding{true};
  std::atomic<std::uint64_t> tries{0};
  std::thread flood([&] { flood_logins(port, 54.0, flooding, tries); });

  const Phase hostile = run_pages(port, mix, connections, seconds);
  flooding = false;
  flood.join();
  trickling = false;
  trickle.join();
  std::printf("hostile: %.0f pages/s, p50 %.1f ms, p95 %.1f ms, %llu errors, %llu wrong answers; %llu wrong logins "
              "answered\n",
              hostile.rate, hostile.p50, hostile.p95, static_cast<unsigned long long>(hostile.errors),
              static_cast<unsigned long long>(hostile.wrong), static_cast<unsigned long long>(tries.load()));
  fail_phase("hostile", hostile);
  const double ratio = quiet.p95 > 0 ? hostile.p95 / quiet.p95 : 0;
  std::printf("p95 under attack: %.2fx the quiet run (goal: at most 3x) %s\n", ratio,
              ratio <= 3.0 ? "aim met" : "aim missed");

  slow.clear();
  server->stop();
  quorvel::db::fechar_pool();
  own.reset();
  benchmark::Shutdown();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
