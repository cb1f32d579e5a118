// The small pieces of the load tracking board: the catalogue of the five
// load tasks, the status labels and badge classes, the date-time and
// duration texts, the next daily start, the run status from its client
// counters and the effective status a run is shown with. Plain values in
// and out; no database, no state. The labels are HTML fragments (character
// entities) inserted unescaped; every other text is plain and escaped by
// whoever places it in HTML.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "loads/scheduler/clock.hpp"

namespace quorvel::loads {

using json = nlohmann::ordered_json;

struct TrackingTask {
  std::string key, label, icon, state, schedule_time;
};
// The five load tasks in card order.
std::vector<TrackingTask> quorvel_tasks();
// QUORVEL_BUILD_CARGA_SCHEDULER_DAILY_START as "HH:MM", else "00:01".
std::string quorvel_scheduler_daily_start();

std::string quorvel_status_label(const json& status);
std::string quorvel_client_status_label(const json& status);
std::string quorvel_status_class(const json& status);

// A stored date-time read with its UTC offset (a text without one takes
// the clock zone's offset in force now).
struct TrackingTime {
  Instant at;
  int offset_seconds = 0;
};
std::optional<TrackingTime> quorvel_parse_datetime(const json& value, const Clock& clock = system_clock());
// "%d/%m/%Y %H:%M:%S" in the clock's zone; "" for an empty value, "-" for
// an unreadable one.
std::string quorvel_format_datetime(const json& value, const Clock& clock = system_clock());
// "1h 02m 05s", "2m 05s", "9s" (halves to the even second, negatives 0).
std::string quorvel_format_seconds(const json& seconds);
// Up to the finish, or up to now while there is none.
std::optional<long long> quorvel_duration_seconds(const json& started_at, const json& finished_at,
                                                  const Clock& clock = system_clock());
std::string quorvel_format_duration(const json& started_at, const json& finished_at, const Clock& clock = system_clock());
// 0 for a pending row or one without a readable start.
long long quorvel_client_duration_seconds(const json& row, const Clock& clock = system_clock());
std::optional<TrackingTime> quorvel_min_datetime(const std::vector<json>& rows, const std::string& key,
                                                 const Clock& clock = system_clock());
// The latest value of every given field of every row.
std::optional<TrackingTime> quorvel_max_datetime(const std::vector<json>& rows, const std::vector<std::string>& keys,
                                                 const Clock& clock = system_clock());
// The next local wall-clock time at `schedule_time` ("HH:MM") after now,
// as "%d/%m/%Y %H:%M:%S"; none for a missing or unreadable time.
std::optional<std::string> quorvel_next_daily_schedule(const std::string& schedule_time,
                                                       const Clock& clock = system_clock());
std::string quorvel_next_execution_text(const json& row, const TrackingTask& task, const Clock& clock = system_clock());

// "running" with running clients; with errors "partial" or "error"; else
// "success", "ignored" or "".
std::string quorvel_status_from_counts(const json& counts);
// The status a run is shown with. A stored "running" run stays running,
// however long it has been silent (a run whose process has ended is shown
// interrupted before, by the one judgement of its process, never by its
// age). A stored "error" or "partial" is never upgraded by the counts. Any other stored status gives way to the counts when there are any.
std::string quorvel_effective_run_status(const json& run, const json& counts, const Clock& clock = system_clock());

}  // namespace quorvel::loads
