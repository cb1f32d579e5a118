#include "loads/service/route_bound.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>

#include <spdlog/spdlog.h>

#include "db/wait_bound.hpp"
#include "indicators/engine/guards.hpp"
#include "platform/log.hpp"

namespace quorvel::loads {

namespace {

using Clock = std::chrono::steady_clock;

// The machine's boot id (the kernel's, one per boot); empty when unreadable.
const std::string& boot_id() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(in, line);
    return line;
  }();
  return id;
}

std::optional<long long> whole_number(std::string_view text) {
  long long n = 0;
  const auto* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, n);
  if (r.ec != std::errc() || r.ptr != end || text.empty()) return std::nullopt;
  return n;
}

// The answer leaves before the caller stops waiting: a half second, or a
// quarter of a shorter wait, is left for it.
std::chrono::milliseconds less_margin(std::chrono::milliseconds told) {
  return told - std::min<std::chrono::milliseconds>(std::chrono::milliseconds(500), told / 4);
}

}  // namespace

std::string caller_deadline_value(Clock::time_point until) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  return boot_id() + " " + std::to_string(ns);
}

std::optional<Clock::time_point> caller_deadline(std::optional<std::string_view> value) {
  if (!value || boot_id().empty()) return std::nullopt;
  const std::size_t space = value->find(' ');
  if (space == std::string_view::npos || value->substr(0, space) != boot_id()) return std::nullopt;
  const auto ns = whole_number(value->substr(space + 1));
  if (!ns || *ns < 0) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(*ns)));
}

std::chrono::milliseconds service_route_wait(std::optional<std::string_view> caller_wait_ms,
                                             std::optional<std::string_view> caller_deadline_value) {
  std::chrono::milliseconds wait = SERVICE_ROUTE_WAIT;
  if (caller_wait_ms) {
    const auto ms = whole_number(*caller_wait_ms);
    if (ms && *ms >= 0) wait = std::min(wait, less_margin(std::chrono::milliseconds(*ms)));
  }
  if (const auto until = caller_deadline(caller_deadline_value)) {
    const auto left = std::chrono::floor<std::chrono::milliseconds>(*until - Clock::now());
    wait = std::min(wait, left <= std::chrono::milliseconds::zero() ? left : less_margin(left));
  }
  return wait;
}

http::Middleware service_route_bound() {
  return [](http::Request& request, const http::Next& next) {
    // A request read once its caller had stopped waiting begins nothing: a
    // load page (the web's start of a manual indicator load comes that way)
    // as much as any other route.
    const auto until = caller_deadline(request.header(CALLER_DEADLINE_HEADER));
    if (until && *until <= Clock::now()) {
      const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *until);
      spdlog::warn("Pedido {} lido {} ms depois do prazo de quem o fez; recusado sem iniciar nada",
                   log::safe(request.path), late.count());
      return http::Response::json({{"status", false}, {"message", CALLER_GAVE_UP}}, 503);
    }
    if (indicators::is_scheduler_route(request)) return next(request);
    const db::WaitBound bound(
        service_route_wait(request.header(CALLER_WAIT_HEADER), request.header(CALLER_DEADLINE_HEADER)));
    return next(request);
  };
}

}  // namespace quorvel::loads
