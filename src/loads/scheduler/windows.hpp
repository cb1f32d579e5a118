// Execution windows: a daily span of wall-clock time in the clock's zone,
// written "HH:MM-HH:MM" (start inclusive, end exclusive, an end before the
// start crossing midnight), the occurrence a moment belongs to and its key,
// and the clients attempted in the current occurrence (kept in the runner
// state file).
#pragma once

#include <string>
#include <utility>

#include "loads/scheduler/clock.hpp"
#include "loads/scheduler/state_file.hpp"

namespace quorvel::loads {

inline constexpr const char* DEFAULT_EXECUTION_WINDOW = "00:00-06:00";

struct TimeOfDay {
  int hour = 0, minute = 0;
  int minutes() const { return hour * 60 + minute; }
};
struct Window {
  TimeOfDay start, end;
};
// A wall-clock date-time without zone.
struct NaiveDateTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0;
};

// Malformed texts throw std::invalid_argument.
TimeOfDay parse_window_time(const std::string& value);
// An empty text is the default window.
Window parse_execution_window(const std::string& window);
// An empty text is never restricted.
bool is_within_execution_window(const std::string& window, const Clock& clock);
std::string execution_window_label(const std::string& window);
std::pair<NaiveDateTime, NaiveDateTime> current_execution_window_bounds(const std::string& window, const Clock& clock);
std::string current_execution_window_key(const std::string& window, const Clock& clock);

// The attempts of the current occurrence held in `state` (reset in memory
// when the record belongs to another occurrence).
json& window_clients_for_state(json& state, const std::string& window, const Clock& clock);
bool was_client_attempted_in_window(const std::string& state_file, const std::string& base, const std::string& window,
                                    const Clock& clock);
void mark_client_attempted_in_window(const std::string& state_file, const std::string& base, const std::string& window,
                                     const std::string& status, const std::string& message, const Clock& clock);
// "%Y-%m-%d %H:%M:%S" in the clock's zone; empty for none.
std::string format_utc_local_hint(const std::optional<Instant>& value, const Clock& clock);

// The window occurrence a run fixes once at its start; every attempt check and
// mark of that run uses it, so a run that crosses the key change keeps its
// own occurrence.
struct WindowOccurrence {
  std::string window;
  std::string key;
};
WindowOccurrence fix_window_occurrence(const std::string& window, const Clock& clock);
bool was_client_attempted(const std::string& state_file, const std::string& base, const WindowOccurrence& occurrence);
void mark_client_attempted(const std::string& state_file, const std::string& base, const WindowOccurrence& occurrence,
                           const std::string& status, const std::string& message, const Clock& clock);

}  // namespace quorvel::loads
