// The current thread's deadline on its database waits.
#include "db/wait_bound.hpp"

#include <algorithm>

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

}  // namespace quorvel::db
