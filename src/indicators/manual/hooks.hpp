// What a manual generation needs of the load scheduling side, which the
// engine cannot reach itself: the run records of the load tracking and the
// installation's global load lock. The program entry installs them at
// start-up; without them runs are not recorded and no lock is taken.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorvel::indicators {

using RunId = std::optional<long long>;

struct ManualLoadHooks {
  // (task, clear_previous_log, periodo, clear_previous_base) -> run id or none.
  std::function<RunId(const std::string&, bool, const std::string&, const std::string&)> start_execution;
  // (run id, status, message).
  std::function<void(const RunId&, const std::string&, const std::string&)> finish_execution;
  // (run id, task, base, nome, message).
  std::function<void(const RunId&, const std::string&, const std::string&, const std::string&, const std::string&)>
      client_start;
  // (run id, task, base, nome, report, status, message).
  std::function<void(const RunId&, const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, const std::string&)>
      client_report;
  // (run id, task, base, nome, status, message).
  std::function<void(const RunId&, const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&)>
      client_finish;
  // Runs the job holding the global load lock; false when the lock was not
  // had (the run was then closed by the hook).
  std::function<bool(long long run_id, const std::function<void()>& job)> with_execution_lock;
  // Writes the ends of earlier runs that the database did not take when
  // their workers closed them.
  std::function<void()> settle_unrecorded_ends;
  // Closes the runs and client rows that went silent for too long (a load
  // service killed mid-load), as the other manual starts do.
  std::function<void()> close_stale_runs;
  // Whether this process's stop was asked: its loads end at their next page,
  // and the stop closes what they leave (the run, its rows, a full load's
  // team-profile freeze) in its own words.
  std::function<bool()> stop_requested;
};

// Installed once at start-up, before requests are served.
void install_manual_load_hooks(ManualLoadHooks hooks);
ManualLoadHooks manual_load_hooks();

// The tracking calls; each does nothing without its hook or a run id and
// never throws.
RunId manual_start_execution(const std::string& task, bool clear_previous_log, const std::string& periodo,
                             const std::string& clear_previous_base);
void manual_finish_execution(const RunId& id, const std::string& status, const std::string& message);
void manual_client_start(const RunId& id, const std::string& task, const std::string& base, const std::string& nome,
                         const std::string& message);
void manual_client_report(const RunId& id, const std::string& task, const std::string& base, const std::string& nome,
                          const std::string& report, const std::string& status, const std::string& message);
void manual_client_finish(const RunId& id, const std::string& task, const std::string& base, const std::string& nome,
                          const std::string& status, const std::string& message);
void manual_settle_unrecorded_ends();
void manual_close_stale_runs();
// False without its hook.
bool manual_load_stop_requested();

}  // namespace quorvel::indicators
