// HTTP server over Boost.Beast: I/O threads accept and parse, handlers run
// on a worker pool. No module outside src/platform includes Beast.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorvel::http {

class Application;  // router + middleware chain (http_router.hpp)

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 8000;
  std::string log_level = "info";
  int workers = 1;        // processes sharing the port, each building its own application
  bool access_log = true;

  int io_threads = 4;       // accept, parse and write; never run handlers
  int worker_threads = 32;  // run handlers (which may block)
  std::size_t max_header_bytes = 16 * 1024;      // request line + fields; over it: 431
  std::uint64_t max_body_bytes = 64ull << 20;    // over it: 413
  std::chrono::milliseconds idle_timeout{5000};  // keep-alive connection waiting for its next request
  std::chrono::milliseconds read_timeout{30000};   // no progress while a request body arrives
  std::chrono::milliseconds write_timeout{30000};  // no progress while an answer goes out
  std::chrono::milliseconds shutdown_timeout{30000};  // in-flight requests may finish within it
  std::size_t stream_buffer_bytes = 256 * 1024;  // streamed body bytes queued before the writer waits
};

// Builds the application once in each worker process.
using AppFactory = std::function<std::shared_ptr<Application>()>;

// Serves until SIGINT/SIGTERM; returns the exit status (0 after a clean stop,
// 1 when the server could not start, with the reason on standard error).
// With `workers` > 1 the parent binds the port and forks that many worker
// processes, each calling `factory`; the parent forwards SIGINT/SIGTERM to
// them and returns once they have stopped (worker processes never return).
int serve(const ServeOptions& options, const AppFactory& factory);

// One server in this process (what `serve` runs; tests use it directly).
// `workers`, `log_level` are not read here.
class Server {
public:
  Server(std::shared_ptr<Application> app, ServeOptions options);
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the application's start hooks, binds host:port (port 0 picks a
  // free one) and starts serving. Throws std::runtime_error with the reason.
  void start();
  // Same, on a listening socket bound elsewhere (the socket is adopted).
  void start_on(int listening_fd);

  std::uint16_t port() const;

  // Graceful stop: no new connections, idle ones closed, in-flight requests
  // finish within `shutdown_timeout` (then their connections are closed),
  // handlers still running are waited for, then the application's stop
  // hooks run. Idempotent. Call it from outside the server's own threads.
  void stop();

  std::size_t open_connections() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::http
