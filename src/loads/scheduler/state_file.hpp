// The runner state file: one small JSON object per runner that survives
// between runs (last start and finish, status, message, the next allowed
// start, the clients attempted in the current execution window). Read whole,
// changed in memory and replaced whole through a temporary file; written
// owner-only, ASCII, keys sorted, indented by two.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "loads/scheduler/clock.hpp"

namespace quorvel::loads {

using json = nlohmann::ordered_json;

inline constexpr const char* DEFAULT_DAILY_START_TIME = "00:01";
inline constexpr const char* FUTURE_START_WARNING = "Aviso: ultimo inicio registrado no futuro; ignorado.";

// The record in the file; an empty object when the file is missing, unreadable,
// not JSON or not an object. Never throws.
json load_scheduler_state(const std::string& state_file);
// Replaces the file (through "<file>.tmp") with the record; errors throw.
void save_scheduler_state(const std::string& state_file, const json& state);
// The text written for a record (ASCII, sorted keys, two-space indent, final line end).
std::string state_file_text(const json& state);

// Today's daily start (hour:minute in the clock's zone) as an instant.
// An invalid time throws std::invalid_argument.
Instant current_daily_start_at(const std::string& daily_start_time, const Clock& clock);
// The first daily start after `reference`.
Instant next_daily_start_after(Instant reference, const std::string& daily_start_time, const std::string& zone);
// Next allowed start after `started_at`: the daily anchor when a daily time
// is given, else started_at + the interval when positive, else none.
std::optional<Instant> next_scheduler_start_after(Instant started_at, double min_start_interval_hours,
                                                  const std::string& daily_start_time, const std::string& zone);

struct StartDecision {
  bool allowed = false;
  std::optional<Instant> next;
};
// Whether a runner is due. With `execution_window` given, a `resume_window_key`
// in the state equal to the current occurrence's key lets the rest of an
// interrupted window run (daily mode). A `last_started_at` more than 24 h
// in the future is ignored with FUTURE_START_WARNING printed.
StartDecision should_start_scheduler(const std::string& state_file, double min_start_interval_hours, bool force,
                                     const std::string& daily_start_time, const Clock& clock,
                                     const std::optional<std::string>& execution_window = std::nullopt);
// Records a start ("running"), removes `resume_window_key`, returns the next allowed start.
std::optional<Instant> mark_scheduler_start(const std::string& state_file, double min_start_interval_hours,
                                            const std::string& daily_start_time, const Clock& clock);
void mark_scheduler_finish(const std::string& state_file, const std::string& status, const std::string& message,
                           const Clock& clock);

std::string safe_name(const std::string& name);
std::string default_state_path(const std::string& name);
std::string default_lock_path(const std::string& name);

}  // namespace quorvel::loads
