// The load worker (program quorvel-carga-scheduler): the one long-running
// process that gives the automatic loads their turn. It holds its
// single-instance lock for its whole life, closes the loads a restart left
// open, then every poll interval runs the runners one after the other as
// child programs (each in its own process group, with a time limit) and the
// in-process active-allocation pass.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "loads/service/process.hpp"

namespace quorvel::loads {

// --- environment readers --------------------------------------------------------
// Off exactly for "0", "false", "no", "n", "nao", "off" (trimmed, lower case).
bool env_enabled(const std::string& name, const std::string& fallback = "1");
long long env_int(const std::string& name, long long fallback);
double env_float(const std::string& name, double fallback);
std::vector<std::string> env_bases(const std::string& name);
// BASE_DIR/runtime/scheduler/<filename> (the folder is created).
std::string runtime_path(const std::string& filename);
// The value of `name` when set, else runtime_path(filename) (computed either way).
std::string runtime_file_setting(const std::string& name, const std::string& filename);

// --- runner command lines -------------------------------------------------------
// The URL the runners post to: the load service's effective address handed
// to the worker in ORVALIS_CARGA_API_URL (default loopback 8201).
std::string carga_api_url();
std::vector<std::string> saude_fiscal_command();
std::vector<std::string> pbf_command();
std::vector<std::string> producao_command();
// The environment every child gets (both load-service URL names set).
Environment worker_child_environment();

// --- recovery ---------------------------------------------------------------------
// Closes "running" runner state files (indicator, PBF, active allocations,
// production); returns how many were rewritten.
int finalize_interrupted_scheduler_states();
// One pass under the global load lock: true when it ran (false: busy or failed,
// its line printed). The runs of live processes stay (the load service's
// queued loads, another installation's loads on the same own database). Each
// of its waits on the own database ends within RECOVERY_PASS_WAITS (a table
// another session holds, a server that does not answer); the pass may also
// wait out the judgement's grace for a process that fell silent, so a stop
// that finds it under way bounds its join and says it left it.
inline constexpr std::chrono::seconds RECOVERY_PASS_WAITS{4};
bool recovery_pass(int retry_seconds);
// The runs a child that has ended left open (close_runs_of_ended_process),
// closed as soon as the own database answers: while it does not (away, or
// refusing the configuration's login: told by the process's outage notice),
// tried again every second for up to the end wait, then again after the next
// child.
void close_runs_left_by(long pid);
// The same for the ended processes `pids` (those done with leave the list)
// while `keep_going`: with the own database away or refusing its login,
// tried again every second for up to `wait` (none: until it answers). True
// when none is left.
bool close_runs_left_by(std::vector<long>& pids, std::optional<std::chrono::seconds> wait,
                        const std::function<bool()>& keep_going);
// Repeats passes every `retry_seconds` until one ran.
void recover_interrupted_loads_before_start(int retry_seconds);

// --- the worker -------------------------------------------------------------------
struct LotacoesPass {
  std::vector<std::string> bases;
  std::string state_file, lock_file, execution_window, daily_start_time;
  double client_sleep = 20.0;
  long long max_clients = 0;
  bool force = false;
};
// The in-process active-allocation pass (exit code), filled by the system's
// composition; while empty the step is left out of the cycle.
std::function<int(const LotacoesPass&)>& lotacoes_run_once();

// The file that holds the pid of the runner the worker runs now (none while
// no runner runs): beside the worker's lock file, with ".runner" added. The
// load service reads it when its worker died, to close what the runner left.
std::string worker_runner_file();
long read_worker_runner();  // 0 when none is written
// One child: "verificando agenda.", the run with the child time limit, "retorno N.".
ExitStatus run_child(const std::string& name, const std::vector<std::string>& command, const std::string& cwd,
                     const Environment& env);
// One cycle; 75 when it ended early because a load was busy.
int scheduler_cycle(const Environment& env);
// The worker's entry: 0 when another worker holds the lock; otherwise runs
// until it is terminated.
int worker_main();

// Set by SIGTERM/SIGINT (and the parent-death signal): the worker ends its
// child's group and leaves.
bool worker_stopping();

// "[<local date and time>] ", the start of a timed line of the load side's logs.
std::string line_stamp();

}  // namespace quorvel::loads
