#include "web/shell/request_bound.hpp"

#include <algorithm>
#include <string_view>

#include "db/wait_bound.hpp"

namespace quorvel::web {

namespace {

bool quick(const http::Request& request) {
  const std::string_view path = request.path;
  if (request.method != "GET" && request.method != "HEAD") return false;
  return path == "/health" || path == "/health-selvan" || path == "/health-v2" || path == "/login";
}

}  // namespace

std::chrono::seconds request_wait() { return db::seconds_setting("QUORVEL_V2_REQUEST_WAIT_S", 20, 25); }

http::Middleware request_wait_bound() {
  return [](http::Request& request, const http::Next& next) {
    const db::WaitBound bound(quick(request) ? std::min(QUICK_REQUEST_WAIT, request_wait()) : request_wait());
    return next(request);
  };
}

}  // namespace quorvel::web
