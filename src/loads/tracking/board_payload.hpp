// The payload of the load tracking board: the latest run of every load
// task with its client counts and total time, the newest client row of
// every task and client (eligible clients only), both rendered as HTML, the
// time of the reading, a reading failure, whether a running load blocks
// manual loads and which runs still report. Built afresh on every read; nothing is written.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "loads/scheduler/clock.hpp"
#include "settings/run_recovery.hpp"

namespace quorvel::loads {

using json = nlohmann::ordered_json;

// What a run whose process has ended (settings::ended_run_sql) shows while
// its close is not written yet, with its client rows and report details.
inline constexpr const char* ENDED_PROCESS_DISPLAY_MESSAGE = settings::ENDED_PROCESS_DISPLAY_MESSAGE;
// The field a row read for the board carries while its run's process has
// ended (true); it is taken off the row once the row is shown so.
inline constexpr const char* ENDED_PROCESS_FIELD = "processo_encerrado";
inline constexpr size_t BOARD_CLIENT_ROWS = 500;

// The eligible clients' base suffixes with and without their leading
// underscores, and how many eligible clients there are.
std::pair<std::set<std::string>, long long> quorvel_active_esus_client_bases();

struct ManualBlock {
  bool blocked = false;
  std::string message;
  // Every run still reporting, latest first; none when they could not be read.
  std::optional<std::vector<long long>> open_runs;
};
// A run still open (running, or with a client row running or pending)
// blocks manual loads until its process is judged ended
// (settings::ended_run_sql), however long it has been silent.
ManualBlock quorvel_manual_block_state(const Clock& clock = system_clock());

// Rows still running or pending whose run's process has ended
// (ENDED_PROCESS_FIELD) are shown as interrupted (in memory only); a row's
// age tells nothing of its load's life.
void quorvel_normalize_stale_rows(std::vector<json>& rows, const Clock& clock = system_clock());

// The bucket a status counts in ("success", "error", "ignored", "running").
std::string quorvel_count_bucket(const json& status);
// Brings each task's latest run into agreement with the board's client
// rows: a stored run with counts gets the status it is shown with; a task
// whose client rows are newer than its run (or that has none) gets a
// summary run under minus its catalogue position, its counts beside it.
// `latest`: task key -> run or null; `counts`: run id as text -> counts.
void quorvel_reconcile_latest_from_client_rows(json& latest, json& counts, const std::vector<json>& client_rows,
                                               const Clock& clock = system_clock());
// The PBF task without a stored latest run is rebuilt from its client rows.
void quorvel_apply_pbf_summary_from_rows(json& latest, json& counts, const std::vector<json>& client_rows,
                                         const Clock& clock = system_clock());

json quorvel_payload(const Clock& clock = system_clock());

// Character references of the catalogue labels decoded and tags removed.
std::string plain_label(const std::string& html);

namespace detail {
// The board's statement of the latest client row of each task and base: $1
// the JSON array of the task keys, $2 that of the bases (with and without
// their leading underscores).
std::string latest_client_rows_sql();
// One read of the board, run as the board runs it (no JIT compile).
db::Rows board_read(const std::string& sql, const db::Params& params = {});
}  // namespace detail

}  // namespace quorvel::loads
