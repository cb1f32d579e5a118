/*
 * Fills one set of hooks with lambdas that forward to the load side, then hands it to the
 * indicator engine, which can so record runs and take the load lock without naming those functions
 * itself. The lambdas capture nothing, so they stay valid after the installing function returns.
 * The client hooks and the finishing one take the run's id, which ties their records to one run.
 */
#include "entry/manual_load_hooks.hpp"

#include "indicators/manual/hooks.hpp"
#include "loads/service/manual_queue.hpp"
#include "loads/service/stop.hpp"
#include "loads/tracking/runs.hpp"
#include "loads/tracking/stale.hpp"

namespace quorvel::entry {

void install_manual_load_hooks() {
  indicators::ManualLoadHooks h;
  h.start_execution = [](const std::string& task, bool clear_log, const std::string& periodo,
                         const std::string& clear_base) {
    // The second and third arguments are fixed here at 0 and none; the engine cannot choose them.
    return loads::quorvel_start_execution(task, 0, std::nullopt, clear_log, periodo, clear_base);
  };
  h.finish_execution = [](const indicators::RunId& id, const std::string& status, const std::string& message) {
    loads::quorvel_finish_execution(id, status, message);
  };
  h.client_start = [](const indicators::RunId& id, const std::string& task, const std::string& base,
                      const std::string& nome, const std::string& message) {
    loads::quorvel_client_start(id, task, base, nome, message);
  };
  h.client_report = [](const indicators::RunId& id, const std::string& task, const std::string& base,
                       const std::string& nome, const std::string& report, const std::string& status,
                       const std::string& message) {
    loads::quorvel_client_report(id, task, base, nome, report, status, message);
  };
  h.client_finish = [](const indicators::RunId& id, const std::string& task, const std::string& base,
                       const std::string& nome, const std::string& status, const std::string& message) {
    loads::quorvel_client_finish(id, task, base, nome, status, message);
  };
  // Two loads never run at once in an installation: a manual generation
  // waits for the global load lock like the other manual loads.
  h.with_execution_lock = [](long long run_id, const std::function<void()>& job) {
    // On false the run is closed as an error before the engine hears of it, so a caller that gets
    // false finds the run already ended.
    if (loads::run_with_execution_lock(run_id, job)) return true;
    // The run was closed; its client row and pending reports close with it.
    loads::quorvel_close_open_runs({run_id}, "error", loads::MANUAL_LOCK_GAVE_UP);
    return false;
  };
  h.settle_unrecorded_ends = [] { loads::settle_unrecorded_ends(); };
  // The age at which a running record counts as stale is the load side's constant.
  h.close_stale_runs = [] { loads::quorvel_mark_stale_running(loads::QUORVEL_RUNNING_STALE_AFTER_SECONDS, true); };
  h.stop_requested = [] { return loads::loads_stop_requested(); };
  // Handed over last, once every hook above is filled in.
  indicators::install_manual_load_hooks(std::move(h));
}

}  // namespace quorvel::entry
