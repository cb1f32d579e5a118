// Time on the load side: instants in UTC, the wall clock of a named zone (the
// host's zone when none is named), and the clock a runner reads. Every time
// rule of the runners takes a Clock so that tests inject both the moment and
// the zone; the programs use the host's clock and zone.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::loads {

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// A wall-clock date-time with the offset in force at it.
struct LocalTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  int offset_seconds = 0;
  long long seconds_of_day() const { return hour * 3600LL + minute * 60LL + second; }
};

struct Clock {
  std::function<Instant()> now;  // empty: the system clock
  std::string zone;              // empty: the host's zone
  // Waits that long (empty: the thread sleeps); a test's clock moves instead.
  std::function<void(std::chrono::microseconds)> wait = {};
  Instant current() const;
  void sleep_for(std::chrono::microseconds span) const;
};

// The host's clock in the host's zone.
const Clock& system_clock();
// A clock fixed at `moment` in `zone`.
Clock fixed_clock(Instant moment, std::string zone);

// The wall clock of `moment` in `zone` (empty: the host's). An unknown zone
// name throws std::invalid_argument.
LocalTime to_local(Instant moment, const std::string& zone);
// The instant of a wall-clock time in `zone`, with the offset in force there
// (an ambiguous or skipped time takes the earlier offset).
Instant from_local(int year, int month, int day, int hour, int minute, int second, const std::string& zone);
// The civil date `days` after the given one.
void add_days(int& year, int& month, int& day, int days);

// UTC ISO 8601 text: 2025-03-11T03:01:00+00:00, with ".ffffff" before the
// offset when the microseconds are not zero.
std::string to_iso(Instant moment);
// The same cut to the whole second (report details).
std::string to_iso_seconds(Instant moment);
// ISO 8601 date or date-time text ('Z' read as +00:00; no offset means UTC);
// none for a missing, empty or unreadable value.
std::optional<Instant> parse_iso(const nlohmann::ordered_json& value);
std::optional<Instant> parse_iso_text(std::string text);
// "%Y-%m-%d %H:%M:%S" of `moment` in `zone`.
std::string local_text(Instant moment, const std::string& zone);
double epoch_seconds(Instant moment);
Instant from_epoch_seconds(double seconds);

}  // namespace quorvel::loads
