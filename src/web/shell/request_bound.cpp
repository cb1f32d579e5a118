/*
 * Gives each request a time limit for its database waits, with a shorter one for a few pages that
 * must answer quickly.
 */
#include "web/shell/request_bound.hpp"

#include <algorithm>
#include <string_view>

#include "db/wait_bound.hpp"

namespace quorvel::web {

namespace {

bool quick(const http::Request& request) {
  const std::string_view path = request.path;
  if (request.method != "GET" && request.method != "HEAD") return false;
  // Whole paths are compared, so /login/logout gets the ordinary bound.
  return path == "/health" || path == "/health-selvan" || path == "/health-v2" || path == "/login";
}

}  // namespace

std::chrono::seconds request_wait() { return db::seconds_setting("QUORVEL_V2_REQUEST_WAIT_S", 20, 25); }

http::Middleware request_wait_bound() {
  // The setting is read once, as the application is built.
  const std::chrono::seconds wait = request_wait();
  // With a wait of 20 s this gives 5 s; with 3 s it stays 3 s.
  const std::chrono::seconds quick_wait = std::min(QUICK_REQUEST_WAIT, wait);
  return [wait, quick_wait](http::Request& request, const http::Next& next) {
    const db::WaitBound bound(quick(request) ? quick_wait : wait);
    return next(request);
  };
}

}  // namespace quorvel::web
