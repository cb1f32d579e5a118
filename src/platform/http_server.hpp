// HTTP server over Boost.Beast: I/O threads accept and parse, handlers run
// on a worker pool. No module outside src/platform includes Beast.
#pragma once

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
};

// Builds the application once in each worker process.
using AppFactory = std::function<std::shared_ptr<Application>()>;

// Serves until SIGINT/SIGTERM; returns the exit status (0 after a clean stop,
// 1 when the server could not start, with the reason on standard error).
int serve(const ServeOptions& options, const AppFactory& factory);

}  // namespace quorvel::http
