// Throughput of the HTTP server on a trivial route: 64 keep-alive client
// connections (one request in flight each, no pipelining) for ~5 s, then the
// same with 1,000 extra idle keep-alive connections open.
//
//   bench_platform_http [seconds] [connections] [idle]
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

}  // namespace

int main(int argc, char** argv) {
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

  asio::io_context idle_ioc;
  auto idle_connections = open_idle(idle_ioc, server.port(), idle);
  std::printf("open connections on the server: %zu\n", server.open_connections());
  double with_idle = measure(server.port(), connections, seconds, errors);
  std::printf("%d connections + %d idle: %.0f requests/s (%llu errors)\n", connections, idle, with_idle,
              static_cast<unsigned long long>(errors));

  idle_connections.clear();
  server.stop();
  benchmark::Shutdown();
  return 0;
}
