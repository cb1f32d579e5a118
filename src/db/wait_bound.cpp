// The current thread's deadline on its database waits.
#include "db/wait_bound.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

#include "platform/ascii.hpp"

namespace quorvel::db {

namespace {

thread_local std::optional<WaitClock::time_point> t_deadline;

}  // namespace

WaitBound::WaitBound(WaitClock::time_point deadline) : outer_(t_deadline) {
  t_deadline = outer_ ? std::min(*outer_, deadline) : deadline;
}

WaitBound::WaitBound(WaitClock::duration from_now) : WaitBound(WaitClock::now() + from_now) {}

WaitBound::~WaitBound() { t_deadline = outer_; }

std::optional<WaitClock::time_point> wait_deadline() { return t_deadline; }

std::optional<WaitClock::duration> wait_left() {
  if (!t_deadline) return std::nullopt;
  return std::max(WaitClock::duration::zero(), *t_deadline - WaitClock::now());
}

std::chrono::seconds seconds_setting(const char* name, long fallback, long most) {
  const char* v = std::getenv(name);
  if (!v) return std::chrono::seconds(fallback);
  const std::string s = ascii::trim(v);
  long seconds = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), seconds);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || seconds < 1)
    return std::chrono::seconds(fallback);
  return std::chrono::seconds(std::min(seconds, most));
}

}  // namespace quorvel::db
