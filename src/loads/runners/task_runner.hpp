// The PBF runner (program quorvel-pbf-scheduler) and the production-summary
// runner (program quorvel-producao-scheduler): one start-to-exit frame for
// both. Read the command line and settle the period, take the runner's own
// lock and the global load lock, keep to the run window and the daily start
// anchor, choose the clients, open one run record, load the clients one
// after another through the per-client loader, close the run with an
// aggregated status, write the end into the state file, release both locks.
// Exit 0 (done or nothing due), 1 (errors), 2 (bad command line), 75 (a lock
// was held).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "loads/scheduler/clock.hpp"
#include "loads/service/manual_queue.hpp"

namespace quorvel::loads {

enum class RunnerKind { pbf, producao };

struct RunnerOptions {
  std::vector<std::string> bases;
  std::string vigencia = "auto";  // PBF runner
  long long year = 0;             // production runner
  std::optional<long long> limit;  // none: the option was not given
  double client_sleep = 20.0;
  long long max_clients = 0;
  std::string lock_file;
  double lock_wait = 0;
  std::string state_file;
  double min_start_interval_hours = 0;
  std::string execution_window = "00:00-06:00";
  std::string daily_start_time = "00:01";
  bool force = false;
};

struct RunnerParse {
  std::optional<RunnerOptions> options;
  int status = 0;
  std::string out, err;
};
RunnerParse parse_runner_options(RunnerKind kind, const std::vector<std::string>& args);

// What a run depends on besides its options: the clock, the pause between
// clients and the per-client loader (the period is the vigência text or the
// year's decimal text). Empty members take the system's own.
struct RunnerHooks {
  Clock clock;
  std::function<void(double)> sleep;
  std::function<std::optional<bool>(long long run_id, const ManualClient&, const std::string& period, long long limit)>
      load;
  std::function<std::string()> default_vigencia;
};

// --- eligible clients -------------------------------------------------------------
// Letters, digits and "_" kept, leading underscores removed.
std::string runner_base_name(const std::string& value);
std::vector<std::string> runner_selected_bases(const std::vector<std::string>& values);
// Active clients other than the administration one, restricted to the
// selection, with an active e-SUS APS connection; in name order.
std::vector<nlohmann::ordered_json> runner_client_rows(const std::vector<std::string>& only_bases);
ManualClient runner_client_from_row(const nlohmann::ordered_json& row);
// "skipped" without successes, "partial" with ignored clients or a closed
// window, else "success".
std::string aggregate_runner_status(long long successful, long long ignored, bool window_partial);

// One run; `args` are the words after the program name.
int runner_main(RunnerKind kind, const std::vector<std::string>& args, const RunnerHooks& hooks = {});
// The programs: an error escaping the run is reported and ends with 1.
// SIGTERM and SIGINT (the load worker's stop, which the load service's stop
// makes) stop the load at its next batch or client; the run, its client rows
// and details and its PBF stages then close in the stop's words
// (service_stopped_message), by the run itself or, when its batch has not
// ended within RUNNER_LOAD_STOP_WAIT (one the PEC holds), by the stop, and
// the program ends with 1 within the 4 s its worker gives it.
int pbf_scheduler_program(int argc, char** argv);
int producao_scheduler_program(int argc, char** argv);

}  // namespace quorvel::loads
