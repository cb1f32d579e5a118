// Loopback helpers for the HTTP tests: a live server on a free port and a
// raw HTTP/1.1 connection that keeps its socket between requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/http_router.hpp"
#include "platform/http_server.hpp"

namespace quorvel::testing {

inline http::ServeOptions quick_options() {
  http::ServeOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.access_log = false;
  o.io_threads = 2;
  o.worker_threads = 4;
  o.shutdown_timeout = std::chrono::seconds(5);
  return o;
}

// Whether `pred` holds within `within`, looked at every 10 ms.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = std::chrono::minutes(1)) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A count of events that a test waits on: each `add` wakes whoever waits
// for the count to reach a figure. The bound of `reaches` only keeps a
// server that never signals from holding up the run; a working one signals
// long before it.
class EventCount {
public:
  void add() {
    {
      std::lock_guard<std::mutex> g(lock_);
      ++n_;
    }
    changed_.notify_all();
  }
  int value() const {
    std::lock_guard<std::mutex> g(lock_);
    return n_;
  }
  bool reaches(int n, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, bound, [&] { return n_ >= n; });
  }

private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  int n_ = 0;
};

class LiveServer {
public:
  explicit LiveServer(std::shared_ptr<http::Application> app, http::ServeOptions options = quick_options())
      : app_(std::move(app)), server_(std::make_unique<http::Server>(app_, options)) {
    server_->start();
  }
  std::uint16_t port() const { return server_->port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  http::Server& server() { return *server_; }
  http::Application& app() { return *app_; }

private:
  std::shared_ptr<http::Application> app_;
  std::unique_ptr<http::Server> server_;
};

using RawResponse = boost::beast::http::response<boost::beast::http::string_body>;

class RawConnection {
public:
  // `from`: the loopback source address to connect from (127.0.0.2, ...);
  // `receive_buffer`: the socket's receive buffer in bytes (0: the system's),
  // small for a client that reads slowly or not at all.
  explicit RawConnection(std::uint16_t port, const std::string& from = {}, int receive_buffer = 0) : stream_(ioc_) {
    namespace asio = boost::asio;
    if (!from.empty() || receive_buffer > 0) stream_.socket().open(asio::ip::tcp::v4());
    if (receive_buffer > 0) stream_.socket().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    if (!from.empty()) stream_.socket().bind(asio::ip::tcp::endpoint(asio::ip::make_address(from), 0));
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  RawResponse request(const std::string& method, const std::string& target, const std::string& body = {},
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    namespace bhttp = boost::beast::http;
    bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    if (!body.empty() || method == "POST") req.prepare_payload();
    bhttp::write(stream_, req);
    return read(method == "HEAD");
  }

  void send_raw(const std::string& bytes) { boost::asio::write(stream_, boost::asio::buffer(bytes)); }

  RawResponse read(bool head = false) {
    namespace bhttp = boost::beast::http;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(1ull << 30);
    parser.skip(head);
    stream_.expires_after(std::chrono::seconds(10));
    bhttp::read(stream_, buffer_, parser);
    return parser.release();
  }

  // True when the server closes the connection within `within`.
  bool closed_by_peer(std::chrono::milliseconds within) {
    char c;
    boost::system::error_code ec;
    stream_.expires_after(within);
    stream_.read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  boost::beast::tcp_stream& stream() { return stream_; }
  void close() { stream_.socket().close(); }

private:
  boost::asio::io_context ioc_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
};

// Asks GET `target` on a connection of its own, on a thread of its own; a
// connection the server closes under it (a stop) ends it too.
inline std::thread ask_on_own_thread(std::uint16_t port, std::string target) {
  return std::thread([port, target = std::move(target)] {
    try {
      (void)RawConnection(port).request("GET", target);
    } catch (const std::exception&) {
      // closed by the server
    }
  });
}

}  // namespace quorvel::testing
