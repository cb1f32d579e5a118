#include "loads/service/route_bound.hpp"

#include <algorithm>
#include <charconv>

#include "db/wait_bound.hpp"
#include "indicators/engine/guards.hpp"

namespace quorvel::loads {

std::chrono::milliseconds service_route_wait(std::optional<std::string_view> caller_wait_ms) {
  std::chrono::milliseconds wait = SERVICE_ROUTE_WAIT;
  if (!caller_wait_ms) return wait;
  long long ms = 0;
  const auto* end = caller_wait_ms->data() + caller_wait_ms->size();
  const auto r = std::from_chars(caller_wait_ms->data(), end, ms);
  if (r.ec != std::errc() || r.ptr != end || ms < 0) return wait;
  // The answer leaves before the caller stops waiting: a half second, or a
  // quarter of a shorter wait, is left for it.
  const std::chrono::milliseconds told(ms);
  return std::min(wait, told - std::min<std::chrono::milliseconds>(std::chrono::milliseconds(500), told / 4));
}

http::Middleware service_route_bound() {
  return [](http::Request& request, const http::Next& next) {
    if (indicators::is_scheduler_route(request)) return next(request);
    const db::WaitBound bound(service_route_wait(request.header(CALLER_WAIT_HEADER)));
    return next(request);
  };
}

}  // namespace quorvel::loads
