// The deadline of the waits on a database that the current thread makes: a
// connection's open, a statement's answer, a streamed result's next row.
//
// A caller that must end by a time of its own (a request answered within
// seconds, a stop that ends on time) puts a WaitBound on its thread for as
// long as its work runs; bounds nest, and the earliest one holds. A wait
// that reaches the deadline gives up: the connection is dropped and the
// wait fails with a database error, as a connection that broke does.
//
// The waits on a client's PEC may have a deadline of their own (PecWaitBound):
// work whose PEC statements are allowed longer than its caller's bound for
// the rest (a web route whose PEC reads have a statement timeout of 90 s
// inside a request bound of 20 s) lifts the PEC's deadline alone, while its
// waits on the own database keep the thread's. Bounds set inside it hold for
// both as ever.
//
// The calls to outside services a thread makes (db's neighbours over HTTP:
// the release server, the model service, SISREG, Power BI, DATASUS) end by
// the thread's deadline too (web/shell/task_deadlines.hpp), except within an
// OutsideWaitBound: work whose outside calls have limits of their own longer
// than its caller's bound (an update download that keeps receiving, a
// catalogue's 600-s fetch) holds them to its own bound instead.
//
// A stop whose process ends after it (platform::bound_waits_by) gives every
// wait of the process the end of the step it is in, whatever the thread's
// bounds: the deadlines below are never later than it, and a wait already
// under way when it is set ends by it too.
//
// A connection tells its server the deadline (db/connection.hpp): a statement
// runs under a server-side statement timeout no longer than what is left of
// its wait, so that the server ends it before the client gives up on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "db/error.hpp"

namespace quorvel::db {

using WaitClock = std::chrono::steady_clock;

// The bounds of a thread at one moment, as a thread that does part of its
// work carries them (WaitBound(const WaitBounds&)).
struct WaitBounds {
  std::optional<WaitClock::time_point> every;  // every wait's deadline
  std::optional<WaitClock::time_point> pec;    // the PEC waits' own deadline, when one was set
  std::optional<WaitClock::time_point> own;    // the own database's, when a PecWaitBound lifted it
  std::optional<WaitClock::duration> own_each;  // and the bound of each of its waits then
  std::optional<WaitClock::time_point> outside;  // the outside calls' own deadline, when one was set
};

class WaitBound {
public:
  explicit WaitBound(WaitClock::time_point deadline);
  explicit WaitBound(WaitClock::duration from_now);
  // The bounds of another thread (its wait_bounds()), on this one.
  explicit WaitBound(const WaitBounds& carried);
  ~WaitBound();
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;

private:
  WaitBounds outer_;
};

// The deadline of the PEC waits within its scope, in place of the thread's
// deadline: for work whose PEC statements may run longer than its caller's
// bound (a route's, the statement timeout its PEC reads are given plus a
// margin). The waits on the own database keep the thread's deadline. A caller
// that must end sooner than such a bound (a stop) cuts the PEC statements
// itself (pec::interromper_consultas_em_andamento).
//
// Work that also writes to the own database after its long PEC reads (a
// stage batch that stores what it read) gives `own_each`: its waits on the
// own database are then held to the same deadline, each within `own_each` of
// its own (the request's bound), so that a silent own database is still
// told within that.
class PecWaitBound {
public:
  explicit PecWaitBound(WaitClock::duration from_now,
                        std::optional<WaitClock::duration> own_each = std::nullopt);
  ~PecWaitBound();
  PecWaitBound(const PecWaitBound&) = delete;
  PecWaitBound& operator=(const PecWaitBound&) = delete;

private:
  WaitBounds outer_;
};

// The bound of the calls to outside services within its scope, in place of
// the thread's deadline: for work whose outside calls keep limits of their
// own past its caller's bound (an update download, 60 s to each read of a
// transfer never cut while it receives; a model's analysis, 90 s to each
// wait). `work` is the longest the work's own limits let its calls take
// together; the bound is that plus OUTSIDE_BOUND_MARGIN, so each call ends
// by its own limit, in its own words, first. The work's waits on the own
// database are then held each to what was left of the thread's deadline as
// the scope began (the request's bound), and as a whole to the work's bound
// and that once more, so that what the work writes after its last call
// keeps a bound of its own and a silent own database is still told within
// it. Its PEC waits keep
// the thread's deadline. A bound set inside it holds for its calls as ever;
// a caller that must end sooner (a stop) cuts the calls itself
// (http_client::cut_calls_under_way).
class OutsideWaitBound {
public:
  explicit OutsideWaitBound(WaitClock::duration work);
  ~OutsideWaitBound();
  OutsideWaitBound(const OutsideWaitBound&) = delete;
  OutsideWaitBound& operator=(const OutsideWaitBound&) = delete;

private:
  WaitBounds outer_;
};

inline constexpr std::chrono::seconds OUTSIDE_BOUND_MARGIN{3};

// The deadline of the current thread's calls to outside services: their
// own where an OutsideWaitBound set one, the thread's otherwise; none
// outside every bound.
std::optional<WaitClock::time_point> outside_wait_deadline();

// The deadline the current thread's bounds give, the earliest of them; none
// outside every bound.
std::optional<WaitClock::time_point> wait_deadline();
// The deadline of a wait on a database of `origin`: for the PEC, its own
// deadline where a PecWaitBound set one.
std::optional<WaitClock::time_point> wait_deadline(Origin origin);

// The time left until the current thread's deadline (zero once it passed);
// none outside every bound.
std::optional<WaitClock::duration> wait_left();
std::optional<WaitClock::duration> wait_left(Origin origin);

// The current thread's bounds, to carry to a thread that does part of its work.
WaitBounds wait_bounds();

// The latest deadline of the current thread's waits, whichever database or
// outside service they are on (the one who waits for the whole of its work
// waits until then);
// none outside every bound.
std::optional<WaitClock::time_point> latest_wait_deadline();

// How many statements of the current thread's connections the server ended
// (57014) under a statement timeout the connection set from the thread's
// deadline: a wait its bound cut, the server told (db/connection.hpp). A
// caller tells such a cut by the count changing over its work.
std::uint64_t statements_ended_at_deadline();
void count_statement_ended_at_deadline();

// A bound in whole seconds read from the environment variable `name`:
// `fallback` when unset or not a whole number of at least 1, at most `most`.
std::chrono::seconds seconds_setting(const char* name, long fallback, long most);

}  // namespace quorvel::db
