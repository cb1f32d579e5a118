// The current thread's deadline on its database waits.
#include "db/wait_bound.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

#include "platform/ascii.hpp"
#include "platform/stop_watch.hpp"

namespace quorvel::db {

namespace {

// Each scope object below copies this whole record on entry and writes it back on exit, so scopes
// must end in reverse order on the thread that made them.
thread_local WaitBounds t_bounds;

// An empty side means no bound, so the other side wins; two empty sides stay empty.
std::optional<WaitClock::time_point> sooner(std::optional<WaitClock::time_point> a,
                                            std::optional<WaitClock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The PEC waits' deadline the bounds give.
std::optional<WaitClock::time_point> pec_deadline(const WaitBounds& b) { return b.pec ? b.pec : b.every; }

// The own database's, for a wait that starts now.
std::optional<WaitClock::time_point> own_deadline(const WaitBounds& b) {
  // With `own_each` the result moves with the clock: an own deadline 60 s away and 20 s for each
  // wait gives 20 s from now, but with 5 s left it gives 5 s.
  if (!b.own) return b.every;
  if (!b.own_each) return b.own;
  return std::min(*b.own, WaitClock::now() + *b.own_each);
}

// An unset `lifted` must stay unset so that it still falls back to `every`. Filled in, a 20 s
// bound set under an `every` of 5 s would let those waits run past the 5 s.
std::optional<WaitClock::time_point> tightened(std::optional<WaitClock::time_point> lifted,
                                               std::optional<WaitClock::time_point> by) {
  return lifted ? sooner(lifted, by) : std::nullopt;
}

}  // namespace

// A bound set this way can only shorten: under an `every` of 10 s a new 30 s changes nothing
// there, while a PEC deadline lifted to 90 s comes down to 30 s. `own_each` needs no change, as
// own_deadline() also caps each wait by `own`.
WaitBound::WaitBound(WaitClock::time_point deadline) : outer_(t_bounds) {
  t_bounds.every = sooner(outer_.every, deadline);
  t_bounds.pec = tightened(outer_.pec, deadline);
  t_bounds.own = tightened(outer_.own, deadline);
  t_bounds.outside = tightened(outer_.outside, deadline);
}

WaitBound::WaitBound(WaitClock::duration from_now) : WaitBound(WaitClock::now() + from_now) {}

WaitBound::WaitBound(const WaitBounds& carried) : outer_(t_bounds) {
  // `own_each` is not tested because the scopes here set it only together with `own`.
  if (!outer_.every && !outer_.pec && !outer_.own && !outer_.outside) {
    t_bounds = carried;
    return;
  }
  // On a thread with bounds of its own, the earlier of each holds.
  t_bounds.every = sooner(outer_.every, carried.every);
  // The side without a PEC deadline takes part with its `every`: 90 s lifted on one side against a
  // plain 20 s on the other gives 20 s.
  t_bounds.pec = outer_.pec || carried.pec ? sooner(pec_deadline(outer_), pec_deadline(carried)) : std::nullopt;
  // Uses the stored `own` and not own_deadline(), which would freeze the limit of a single wait
  // into the deadline of them all.
  t_bounds.own = outer_.own || carried.own ? sooner(outer_.own ? outer_.own : outer_.every,
                                                    carried.own ? carried.own : carried.every)
                                           : std::nullopt;
  t_bounds.outside = outer_.outside || carried.outside
                         ? sooner(outer_.outside ? outer_.outside : outer_.every,
                                  carried.outside ? carried.outside : carried.every)
                         : std::nullopt;
  t_bounds.own_each = outer_.own_each && carried.own_each ? std::min(*outer_.own_each, *carried.own_each)
                                                          : (outer_.own_each ? outer_.own_each : carried.own_each);
}

WaitBound::~WaitBound() { t_bounds = outer_; }

PecWaitBound::PecWaitBound(WaitClock::duration from_now, std::optional<WaitClock::duration> own_each)
    : outer_(t_bounds) {
  // Replaces the PEC deadline instead of taking the sooner one, so it can also move it later. One
  // clock reading serves both fields, which keeps them equal.
  const auto deadline = WaitClock::now() + from_now;
  t_bounds.pec = deadline;
  if (own_each) {
    t_bounds.own = deadline;
    t_bounds.own_each = own_each;
  }
}

PecWaitBound::~PecWaitBound() { t_bounds = outer_; }

namespace {

// A deadline within the end of the stop's step the process is in, if any.
std::optional<WaitClock::time_point> within_stop(std::optional<WaitClock::time_point> deadline) {
  // The stop's time is applied when a deadline is asked for and is not stored in the thread's
  // bounds, so a stop announced after a scope began still counts at the next question.
  return sooner(deadline, platform::waits_bound_by_stop());
}

}  // namespace

OutsideWaitBound::OutsideWaitBound(WaitClock::duration work) : outer_(t_bounds) {
  // With 20 s left to the thread and 60 s of work, outside calls end at 63 s, and own database
  // waits get 20 s each and 83 s as a whole.
  const auto now = WaitClock::now();
  const auto deadline = now + work + OUTSIDE_BOUND_MARGIN;
  t_bounds.outside = deadline;
  // The own database's waits: within the work's bound, each within what the
  // thread's own bound left it.
  const auto own = own_deadline(outer_);
  // Own database waits that had no bound keep none.
  if (!own) return;
  // A deadline already passed gives zero, not a negative length.
  const auto each = std::max(WaitClock::duration::zero(), *own - now);
  t_bounds.own = std::max(*own, deadline + each);
  t_bounds.own_each = each;
}

OutsideWaitBound::~OutsideWaitBound() { t_bounds = outer_; }

std::optional<WaitClock::time_point> outside_wait_deadline() {
  return within_stop(t_bounds.outside ? t_bounds.outside : t_bounds.every);
}

std::optional<WaitClock::time_point> wait_deadline() { return within_stop(t_bounds.every); }

std::optional<WaitClock::time_point> wait_deadline(Origin origin) {
  return within_stop(origin == Origin::pec ? pec_deadline(t_bounds) : own_deadline(t_bounds));
}

namespace {

// Zero means the deadline has passed, an empty result that there is none; callers must keep the
// two apart.
std::optional<WaitClock::duration> left_until(std::optional<WaitClock::time_point> deadline) {
  if (!deadline) return std::nullopt;
  return std::max(WaitClock::duration::zero(), *deadline - WaitClock::now());
}

}  // namespace

std::optional<WaitClock::duration> wait_left() { return left_until(wait_deadline()); }

std::optional<WaitClock::duration> wait_left(Origin origin) { return left_until(wait_deadline(origin)); }

WaitBounds wait_bounds() { return t_bounds; }

std::optional<WaitClock::time_point> latest_wait_deadline() {
  const auto pec = pec_deadline(t_bounds);
  // The stored `own` is used without `own_each`, since a further wait may start at any time before
  // it.
  const auto own = t_bounds.own ? t_bounds.own : t_bounds.every;
  if (!pec || !own) return within_stop(std::nullopt);  // a database whose waits have no bound
  // the outside calls, where a bound of their own lifted them
  return within_stop(t_bounds.outside ? std::max({*pec, *own, *t_bounds.outside}) : std::max(*pec, *own));
}

namespace {

// It only grows and belongs to one thread, so compare two readings taken on the same thread.
thread_local std::uint64_t t_ended_at_deadline = 0;

}  // namespace

std::uint64_t statements_ended_at_deadline() { return t_ended_at_deadline; }

void count_statement_ended_at_deadline() { ++t_ended_at_deadline; }

std::chrono::seconds seconds_setting(const char* name, long fallback, long most) {
  const char* v = std::getenv(name);
  if (!v) return std::chrono::seconds(fallback);
  const std::string s = ascii::trim(v);
  long seconds = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), seconds);
  // The whole trimmed text must be a number: with `most` 600, "45" gives 45 and "900" gives 600,
  // while "0", "1.5" and a number too large for a long give the fallback, which is not capped.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || seconds < 1)
    return std::chrono::seconds(fallback);
  return std::chrono::seconds(std::min(seconds, most));
}

}  // namespace quorvel::db
