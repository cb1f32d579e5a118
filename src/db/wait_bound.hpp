// The deadline of the waits on a database that the current thread makes: a
// connection's open, a statement's answer, a streamed result's next row.
//
// A caller that must end by a time of its own (a request answered within
// seconds, a stop that ends on time) puts a WaitBound on its thread for as
// long as its work runs; bounds nest, and the earliest one holds. A wait
// that reaches the deadline gives up: the connection is dropped and the
// wait fails with a database error, as a connection that broke does.
#pragma once

#include <chrono>
#include <optional>

namespace quorvel::db {

using WaitClock = std::chrono::steady_clock;

class WaitBound {
public:
  explicit WaitBound(WaitClock::time_point deadline);
  explicit WaitBound(WaitClock::duration from_now);
  ~WaitBound();
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;

private:
  std::optional<WaitClock::time_point> outer_;
};

// The deadline the current thread's bounds give, the earliest of them; none
// outside every bound.
std::optional<WaitClock::time_point> wait_deadline();

// The time left until the current thread's deadline (zero once it passed);
// none outside every bound.
std::optional<WaitClock::duration> wait_left();

// A bound in whole seconds read from the environment variable `name`:
// `fallback` when unset or not a whole number of at least 1, at most `most`.
std::chrono::seconds seconds_setting(const char* name, long fallback, long most);

}  // namespace quorvel::db
