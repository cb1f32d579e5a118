// Throughput of the HTTP server on a trivial route: 64 keep-alive client
// connections (one request in flight each, no pipelining) for ~5 s, then the
// same with 1,000 extra idle keep-alive connections open. Then the latency of
// a health route (served by a worker) while 40 connections download a 3.7 MB
// streamed export reading 1 byte a second: the health check must not wait
// behind them.
//
//   bench_platform_http [seconds] [connections] [idle] [slow readers] [bytes/s] [slow seconds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench_support.hpp"
#include "platform/http_router.hpp"
#include "platform/http_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = quorvel::http;
using tcp = asio::ip::tcp;

namespace {

struct Counters {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<bool> running{true};
};

class LoadConnection : public std::enable_shared_from_this<LoadConnection> {
public:
  LoadConnection(asio::io_context& ioc, const std::string& request, Counters& c)
      : stream_(ioc), request_(request), c_(c) {}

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

// Requests per second over `seconds`, after a short warm-up.
double measure(std::uint16_t port, int connections, double seconds, std::uint64_t& errors) {
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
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

// Connections that made one request and then stay open, idle. They come from
// several loopback addresses, 256 from each, as the server caps the
// connections of one peer.
std::vector<std::unique_ptr<beast::tcp_stream>> open_idle(asio::io_context& ioc, std::uint16_t port, int count) {
  std::vector<std::unique_ptr<beast::tcp_stream>> out;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < count; ++i) {
    auto s = std::make_unique<beast::tcp_stream>(ioc);
    s->socket().open(tcp::v4());
    s->socket().bind(tcp::endpoint(asio::ip::make_address("127.0.1." + std::to_string(1 + i / 256)), 0));
    s->connect(ep);
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/ping", 11);
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(*s, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(*s, buf, res);
    out.push_back(std::move(s));
  }
  return out;
}

// Connections that ask for `target` and then read `rate` bytes a second
// (0: never), with a small receive buffer, as a slow or stalled client does.
class SlowReaders {
public:
  SlowReaders(std::uint16_t port, const std::string& target, int count, int rate) : rate_(rate) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      auto s = std::make_unique<tcp::socket>(ioc_);
      s->open(tcp::v4());
      s->set_option(asio::socket_base::receive_buffer_size(4096));
      s->connect(ep);
      asio::write(*s, asio::buffer(request));
      s->non_blocking(true);
      sockets_.push_back(std::move(s));
    }
    reader_ = std::thread([this] { run(); });
  }
  ~SlowReaders() {
    running_ = false;
    reader_.join();
  }

private:
  void run() {
    std::vector<char> buf(static_cast<std::size_t>(std::max(rate_, 1)));
    while (running_) {
      for (auto& s : sockets_) {
        boost::system::error_code ec;
        if (rate_ > 0) s->read_some(asio::buffer(buf), ec);
      }
      for (int i = 0; i < 10 && running_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  asio::io_context ioc_;
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
  int rate_;
  std::atomic<bool> running_{true};
  std::thread reader_;
};

// One health request every 100 ms for `seconds`, each on a fresh connection;
// the latency of each in milliseconds (a request taking 60 s counts as 60 s),
// and in `unanswered` how many got no 200.
std::vector<double> probe_health(std::uint16_t port, double seconds, std::size_t& unanswered) {
  unanswered = 0;
  std::vector<double> out;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    asio::io_context ioc;
    beast::tcp_stream s(ioc);
    const auto t0 = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    s.expires_after(std::chrono::seconds(60));
    s.connect(ep, ec);
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/health", 11);
    req.set(bhttp::field::host, "127.0.0.1");
    if (!ec) bhttp::write(s, req, ec);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    if (!ec) bhttp::read(s, buf, res, ec);
    if (ec || res.result_int() != 200) ++unanswered;
    out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A CSV-like export of about 3.7 MB written in 64 KiB pieces.
http::Response export_answer(http::Request&) {
  return http::Response::streamed(
      [](http::BodyWriter& out) {
        std::string piece;
        for (int row = 0; row < 60000; ++row) {
          piece += "2026-01-" + std::to_string(10 + row % 20) + ";visita domiciliar;" + std::to_string(row) +
                   ";equipe 0001;ACS\n";
          if (piece.size() >= 64 * 1024) {
            if (!out.write(piece)) return;
            piece.clear();
          }
        }
        out.write(piece);
      },
      "text/csv; charset=utf-8");
}

// `wait_for_clients`: no temporary files, every body function waits for its
// client (what the server did before it kept slow clients' bytes on disk).
void measure_slow_readers(int readers, int rate, double seconds, bool wait_for_clients) {
  auto app = std::make_shared<http::Application>();
  app->router().get("/health", [](http::Request&) { return http::Response::text("ok"); });
  app->router().get("/export", export_answer);
  http::ServeOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.access_log = false;
  if (wait_for_clients) {
    options.stream_spill_budget = 0;
    options.stream_waiting_workers = options.worker_threads;
  }
  http::Server server(app, options);
  server.start();
  std::size_t unanswered = 0;
  auto quiet = probe_health(server.port(), 1.0, unanswered);
  if (unanswered) bench_support::fail("%zu health checks of a quiet server unanswered", unanswered);
  std::vector<double> loaded;
  std::size_t still_open = 0;
  {
    SlowReaders slow(server.port(), "/export", readers, rate);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    loaded = probe_health(server.port(), seconds, unanswered);
    still_open = server.open_connections();
    std::printf("%s: %d slow readers at %d B/s, %d worker threads: health p50 %.1f ms, p95 %.1f ms, max %.1f ms "
                "(%zu probes; quiet p95 %.1f ms); %zu connections still open, %.1f MB waiting on disk\n",
                wait_for_clients ? "bodies wait for their clients" : "bytes wait on disk", readers, rate,
                options.worker_threads, percentile(loaded, 0.5), percentile(loaded, 0.95),
                percentile(loaded, 1.0), loaded.size(), percentile(quiet, 0.95), still_open,
                static_cast<double>(server.streamed_bytes_on_disk()) / 1e6);
    // Bodies that wait for their clients may hold every worker (what this
    // mode shows); with the bytes waiting on disk the health check is answered.
    if (unanswered) std::printf("  %zu health checks unanswered\n", unanswered);
    if (unanswered && !wait_for_clients) bench_support::fail("%zu health checks unanswered", unanswered);
  }
  server.stop();
}

}  // namespace

int bench_main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  int connections = argc > 2 ? std::atoi(argv[2]) : 64;
  int idle = argc > 3 ? std::atoi(argv[3]) : 1000;

  auto app = std::make_shared<http::Application>();
  app->router().get("/ping", [](http::Request&) { return http::Response::text("pong"); });
  http::ServeOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.access_log = false;
  options.idle_timeout = std::chrono::seconds(120);  // the idle connections must outlive the run
  http::Server server(app, options);
  server.start();
  std::printf("server: %s I/O threads, %d worker threads, %u hardware threads\n",
              options.io_threads > 0 ? std::to_string(options.io_threads).c_str() : "one per core",
              options.worker_threads, std::thread::hardware_concurrency());

  std::uint64_t errors = 0;
  double plain = measure(server.port(), connections, seconds, errors);
  std::printf("%d connections: %.0f requests/s (%llu errors)\n", connections, plain,
              static_cast<unsigned long long>(errors));
  if (errors) bench_support::fail("%llu requests failed", static_cast<unsigned long long>(errors));

  asio::io_context idle_ioc;
  auto idle_connections = open_idle(idle_ioc, server.port(), idle);
  std::printf("open connections on the server: %zu\n", server.open_connections());
  double with_idle = measure(server.port(), connections, seconds, errors);
  std::printf("%d connections + %d idle: %.0f requests/s (%llu errors)\n", connections, idle, with_idle,
              static_cast<unsigned long long>(errors));
  if (errors)
    bench_support::fail("%llu requests failed beside the idle connections", static_cast<unsigned long long>(errors));

  idle_connections.clear();
  server.stop();

  int slow_readers = argc > 4 ? std::atoi(argv[4]) : 40;
  int slow_rate = argc > 5 ? std::atoi(argv[5]) : 1;
  double slow_seconds = argc > 6 ? std::atof(argv[6]) : 10.0;
  if (slow_readers > 0) {
    measure_slow_readers(slow_readers, slow_rate, slow_seconds, true);
    measure_slow_readers(slow_readers, slow_rate, slow_seconds, false);
  }
  benchmark::Shutdown();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
