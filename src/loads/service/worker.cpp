/*
 * Runs the load worker: it takes a single-instance lock, settles what interrupted loads left, then
 * polls and starts the runner programs one after another as child processes, with the
 * active-allocation pass run inside this process at the end of a cycle. Settings come from
 * environment variables and are turned into the runners' command lines. A stop signal only sets
 * flags, which the sleeps, the waits on a child and the loops look at. When a child ends, the
 * database runs it left open are closed, and pids that could not be settled are kept for the next
 * child's end. The load service shares the run closing and the runner's pid file, so it can finish
 * that work when the worker itself dies.
 */
#include "loads/service/worker.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/paths.hpp"
#include "db/error.hpp"
#include "db/error_text.hpp"
#include "db/query.hpp"
#include "db/wait_bound.hpp"
#include "indicators/engine/load_end.hpp"
#include "loads/scheduler/console.hpp"
#include "loads/scheduler/locks.hpp"
#include "loads/scheduler/state_file.hpp"
#include "loads/service/stop.hpp"
#include "loads/tracking/recovery.hpp"
#include "loads/tracking/runs.hpp"
#include "settings/run_recovery.hpp"
#include "settings/store.hpp"

namespace quorvel::loads {

namespace fs = std::filesystem;

namespace {

// Nothing here clears it: once a stop came, later pauses, child waits and cycles end at their
// first look.
std::atomic<bool> g_stopping{false};
std::atomic<pid_t> g_child{0};

// The worker leaves, and the active-allocation pass it may be running stops
// at its next client.
void on_stop_signal(int) {
  // Only flags are set, because a handler can interrupt any other code. Ending the child is left
  // to run_child, which sees the flag in its wait.
  g_stopping.store(true);
  request_loads_stop();
}

// An unset variable gives nullopt and one set to empty gives an empty string, so a value_or at the
// callers replaces only the unset one.
std::optional<std::string> env_of(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Writes a number so that it still reads as a decimal: 20.0 prints as "20" and becomes "20.0",
// while 0.5 stays. The 'e' and 'n' in the search keep exponents, inf and nan from getting a ".0".
std::string decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  std::string s = buf;
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Sleeps in short slices; false when `keep_going` said no.
bool pause_while(double seconds, const std::function<bool()>& keep_going) {
  // Zero or negative seconds skip the loop and leave just the final look at `keep_going`. The 100
  // ms slices bound how late a stop is noticed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (!keep_going()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Asked once more, so a stop that came during the last slice is still reported.
  return keep_going();
}

// Sleeps in short slices; false when a stop came.
bool pause_for(double seconds) {
  return pause_while(seconds, [] { return !g_stopping.load(); });
}

const std::string kBusyTail = ": outra carga esta ativa; ciclo automatico aguardara a proxima checagem.";

}  // namespace

bool worker_stopping() { return g_stopping.load(); }

std::string line_stamp() { return "[" + local_text(system_clock().current(), "") + "] "; }

// Anything but the listed words counts as on, after trimming and lowercasing: " Off " is off, "2"
// is on, and so is a variable set to empty. The fallback applies only when the variable is unset.
bool env_enabled(const std::string& name, const std::string& fallback) {
  std::string v = trim(env_of(name).value_or(fallback));
  // The cast matters for accented bytes: tolower on a negative char is undefined.
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(v == "0" || v == "false" || v == "no" || v == "n" || v == "nao" || v == "off");
}

namespace {

// A number setting: unset, empty or unreadable gives the fallback, silently.
template <class T, class Parse>
T number_setting(const std::string& name, T fallback, Parse parse) {
  const std::string t = trim(env_of(name).value_or(""));
  if (t.empty()) return fallback;
  try {
    size_t used = 0;
    const T n = parse(t, &used);
    // The whole text must be the number: "5000x" parses as 5000 with 4 of 5 characters used, so
    // the fallback is taken. Text that is no number, or one out of range, throws in `parse` and
    // ends in the same fallback.
    return used == t.size() ? n : fallback;
  } catch (...) {
    return fallback;
  }
}

}  // namespace

long long env_int(const std::string& name, long long fallback) {
  return number_setting<long long>(name, fallback, [](const std::string& t, size_t* used) { return std::stoll(t, used); });
}

double env_float(const std::string& name, double fallback) {
  return number_setting<double>(name, fallback, [](const std::string& t, size_t* used) { return std::stod(t, used); });
}

// Splits on commas and drops blank pieces: "a, ,b" gives a and b, and an unset or empty variable
// gives an empty list.
std::vector<std::string> env_bases(const std::string& name) {
  std::vector<std::string> out;
  const std::string v = env_of(name).value_or("");
  size_t start = 0;
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    const std::string piece = trim(v.substr(start, comma - start));
    if (!piece.empty()) out.push_back(piece);
    // When no comma was left this is size + 1, which ends the loop.
    start = comma + 1;
  }
  return out;
}

// Makes the folder on the way, so callers can open the file at once. Throws when the folder cannot
// be created; narrowing its mode to the owner is only attempted.
std::string runtime_path(const std::string& filename) {
  const fs::path folder = config::paths().base_dir / "runtime" / "scheduler";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  return (folder / filename).string();
}

std::string runtime_file_setting(const std::string& name, const std::string& filename) {
  // Built even when the variable is set, so the default folder exists after the call in both
  // cases.
  const std::string fallback = runtime_path(filename);
  auto v = env_of(name);
  return v && !trim(*v).empty() ? *v : fallback;
}

// --- runner command lines ---------------------------------------------------------

namespace {

// The ways to find one runner program: `dist` and `exe` inside a package, otherwise the variable
// `override_var`, otherwise the program `sibling` beside this one.
struct Runner {
  const char* label;
  const char* dist;
  const char* exe;
  const char* override_var;
  const char* sibling;
};

const Runner kSaude{"saude-fiscal", "quorvel-orvalis-scheduler.dist", "quorvel-orvalis-scheduler.exe",
                    "QUORVEL_SAUDE_FISCAL_SCHEDULER_BIN", "quorvel-orvalis-scheduler"};
const Runner kPbf{"pbf-saude", "quorvel-pbf-scheduler.dist", "quorvel-pbf-scheduler.exe", "QUORVEL_PBF_SCHEDULER_BIN",
                  "quorvel-pbf-scheduler"};
const Runner kProducao{"producao", "quorvel-producao-scheduler.dist", "quorvel-producao-scheduler.exe",
                       "QUORVEL_PRODUCAO_SCHEDULER_BIN", "quorvel-producao-scheduler"};

std::vector<std::string> executable_part(const Runner& r) {
  // In a package the override variable is not looked at. A missing binary throws, which
  // scheduler_cycle catches for that row alone, so the other runners still get their turn.
  if (config::paths().packaged_app_dir) {
    if (auto p = config::packaged_executable(r.dist, r.exe)) return {p->string()};
    throw std::runtime_error(std::string("Binario assinado ausente no pacote: ") + r.dist + "/" + r.exe);
  }
  const std::string override_bin = trim(env_of(r.override_var).value_or(""));
  if (!override_bin.empty()) return {override_bin};
  // Outside the packaged layout the runners are the worker's sibling programs.
  return {(config::program_file().parent_path() / r.sibling).string()};
}

// The default window holds only while the variable is unset; one set to empty is passed on as
// empty.
std::string window_setting() { return env_of("QUORVEL_BUILD_CARGA_SCHEDULER_WINDOW").value_or("00:00-06:00"); }
std::string daily_setting() { return env_of("QUORVEL_BUILD_CARGA_SCHEDULER_DAILY_START").value_or("00:01"); }

// Options that are left out rather than passed with a neutral value: a limit of 0 or less adds no
// --max-clients. With prefix PBF, QUORVEL_BUILD_PBF_BASES="a,b" adds --base a --base b.
void append_tail(std::vector<std::string>& cmd, const std::string& prefix) {
  const long long max_clients = env_int("QUORVEL_BUILD_" + prefix + "_MAX_CLIENTS", 0);
  if (max_clients > 0) {
    cmd.push_back("--max-clients");
    cmd.push_back(std::to_string(max_clients));
  }
  if (env_enabled("QUORVEL_BUILD_" + prefix + "_FORCE", "0")) cmd.push_back("--force");
  for (const auto& b : env_bases("QUORVEL_BUILD_" + prefix + "_BASES")) {
    cmd.push_back("--base");
    cmd.push_back(b);
  }
}

// `automatic` is called only for an unset, blank or "auto" setting in any letter case. A fixed
// period is returned trimmed but with its own case.
std::string period_setting(const char* name, const std::function<std::string()>& automatic) {
  std::string v = trim(env_of(name).value_or(""));
  if (v.empty()) v = "auto";
  std::string lower = v;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "auto" ? automatic() : v;
}

}  // namespace

std::string carga_api_url() {
  const std::string v = trim(env_of("ORVALIS_CARGA_API_URL").value_or(""));
  return v.empty() ? "http://127.0.0.1:8201/orvalis360/carga-agendada" : v;
}

std::vector<std::string> saude_fiscal_command() {
  const std::string url = carga_api_url();
  // Worked out each time the command is built, once per cycle, so a worker that runs for months
  // follows a change of period.
  const std::string quad = period_setting("QUORVEL_BUILD_SAUDE_QUAD", [] { return settings::current_quad(); });
  std::vector<std::string> cmd = executable_part(kSaude);
  const std::vector<std::string> options = {
      "--quad", quad,
      "--reports", env_of("QUORVEL_BUILD_SAUDE_REPORTS").value_or("all"),
      "--api-url", url,
      "--execution-window", window_setting(),
      "--daily-start-time", daily_setting(),
      "--state-file", runtime_file_setting("QUORVEL_BUILD_SAUDE_SCHEDULER_STATE_FILE", "orvalis_scheduler.state.json"),
      "--lock-file", runtime_file_setting("QUORVEL_BUILD_SAUDE_SCHEDULER_LOCK_FILE", "orvalis_scheduler.lock"),
      "--limit-cad", std::to_string(env_int("QUORVEL_BUILD_SAUDE_LIMIT_CAD", 5000)),
      "--limit-fiscal", std::to_string(env_int("QUORVEL_BUILD_FISCAL_LIMIT", 5000)),
      "--timeout", std::to_string(env_int("QUORVEL_BUILD_SAUDE_TIMEOUT", 1800)),
      "--sleep", decimal(env_float("QUORVEL_BUILD_SAUDE_SLEEP", 1.0)),
      "--client-sleep", decimal(env_float("QUORVEL_BUILD_SAUDE_CLIENT_SLEEP", 20.0))};
  cmd.insert(cmd.end(), options.begin(), options.end());
  append_tail(cmd, "SAUDE");
  return cmd;
}

namespace {

// The options the PBF and production runners share, from their
// QUORVEL_BUILD_<prefix>_ settings.
void append_task_runner_options(std::vector<std::string>& cmd, const std::string& prefix, const std::string& files,
                                long long limit) {
  // With prefix "PBF" the limit is read from QUORVEL_BUILD_PBF_LIMIT, and `files` gives the
  // default names of the state and lock files.
  const std::string v = "QUORVEL_BUILD_" + prefix + "_";
  const std::vector<std::string> options = {
      "--execution-window", window_setting(),
      "--daily-start-time", daily_setting(),
      "--state-file", runtime_file_setting(v + "SCHEDULER_STATE_FILE", files + ".state.json"),
      "--lock-file", runtime_file_setting(v + "SCHEDULER_LOCK_FILE", files + ".lock"),
      "--limit", std::to_string(env_int(v + "LIMIT", limit)),
      "--client-sleep", decimal(env_float(v + "CLIENT_SLEEP", 20.0))};
  cmd.insert(cmd.end(), options.begin(), options.end());
  append_tail(cmd, prefix);
}

}  // namespace

std::vector<std::string> pbf_command() {
  const std::string vigencia = period_setting("QUORVEL_BUILD_PBF_VIGENCIA", [] { return settings::current_vigencia(); });
  std::vector<std::string> cmd = executable_part(kPbf);
  cmd.push_back("--vigencia");
  cmd.push_back(vigencia);
  append_task_runner_options(cmd, "PBF", "pbf_saude_scheduler", 50000);
  return cmd;
}

std::vector<std::string> producao_command() {
  std::string year = trim(env_of("QUORVEL_BUILD_PRODUCAO_YEAR").value_or(""));
  if (year.empty()) year = "auto";
  std::string lower = year;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> cmd = executable_part(kProducao);
  // Unlike the other two runners' periods, an automatic year is not resolved here: --year is
  // simply left out.
  if (lower != "auto") {
    cmd.push_back("--year");
    cmd.push_back(year);
  }
  append_task_runner_options(cmd, "PRODUCAO", "producao_scheduler", 5000);
  return cmd;
}

// The worker's own environment with both names set to one address, so a child that reads either of
// them posts to the same service.
Environment worker_child_environment() {
  Environment env = current_environment();
  const std::string url = carga_api_url();
  env["ORVALIS_CARGA_API_URL"] = url;
  env["QUORVEL_V2_CARGA_API_URL"] = url;
  return env;
}

// --- recovery ---------------------------------------------------------------------

int finalize_interrupted_scheduler_states() {
  // These variables and default names must stay the same as those the command builders and the
  // allocation pass use; otherwise an interrupted state would keep saying "running".
  const std::vector<std::string> files = {
      runtime_file_setting("QUORVEL_BUILD_SAUDE_SCHEDULER_STATE_FILE", "orvalis_scheduler.state.json"),
      runtime_file_setting("QUORVEL_BUILD_PBF_SCHEDULER_STATE_FILE", "pbf_saude_scheduler.state.json"),
      runtime_file_setting("QUORVEL_BUILD_LOTACOES_SCHEDULER_STATE_FILE", "lotacoes_ativas_scheduler.state.json"),
      runtime_file_setting("QUORVEL_BUILD_PRODUCAO_SCHEDULER_STATE_FILE", "producao_scheduler.state.json"),
  };
  const std::string now = to_iso(system_clock().current());
  const std::string message = settings::INTERRUPTED_ERROR_MESSAGE;
  int count = 0;
  // A status that is not text counts as empty, so it matches none of the running words.
  auto lower = [](const json& v) {
    std::string s = v.is_string() ? v.get<std::string>() : "";
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& file : files) {
    json state = load_scheduler_state(file);
    if (state.empty()) continue;
    bool changed = false;
    if (lower(state.value("last_status", json(""))) == "running") {
      state["last_finished_at"] = now;
      state["last_status"] = "error";
      state["last_message"] = message;
      state["updated_at"] = now;
      // The rest of that window's clients still load in it.
      if (state.contains("window_key") && state["window_key"].is_string())
        state["resume_window_key"] = state["window_key"];
      changed = true;
    }
    // The clients are judged apart from the file's own status: a file that already says "error"
    // can still hold entries left as started, pending or running.
    if (state.contains("window_clients") && state["window_clients"].is_object()) {
      for (auto& [base, entry] : state["window_clients"].items()) {
        if (!entry.is_object()) continue;
        const std::string s = lower(entry.value("status", json("")));
        if (s == "started" || s == "pending" || s == "running") {
          entry["status"] = "error";
          entry["message"] = message;
          entry["updated_at"] = now;
          changed = true;
        }
      }
    }
    // Only changed files are written back, and the count is of files, not of clients.
    if (changed) {
      save_scheduler_state(file, state);
      ++count;
    }
  }
  return count;
}

// True when the pass was completed, false when it should be tried again. It does no waiting
// between tries: `retry_seconds` only goes into the messages, and the caller does the pause.
bool recovery_pass(int retry_seconds) {
  // Each wait on the own database within RECOVERY_PASS_WAITS; the pass as a
  // whole may also wait out the judgement's grace for a silent process.
  const db::PecWaitBound waits(
      2 * RECOVERY_PASS_WAITS + std::chrono::seconds(settings::PROCESS_SILENT_SECONDS + 1), RECOVERY_PASS_WAITS);
  try {
    // Held until the try block ends. When a load holds it, the exception leaves before anything is
    // marked, since that load's "running" states are true ones.
    LockHandle lock = acquire_carga_execution_lock(config::paths().base_dir, 0);
    // The runs come before the state files: if closing them throws, the files stay as they were
    // for the next pass.
    const json counts = finalize_interrupted_runs();
    const int states = finalize_interrupted_scheduler_states();
    long long total = 0;
    for (const auto& [k, v] : counts.items()) total += v.is_number() ? v.get<long long>() : 0;
    if (total != 0 || states != 0) {
      // Spells the counts like {'a': 1, 'b': 0}; a value that is not a number shows as 0, as in
      // the total.
      std::string record = "{";
      bool first = true;
      for (const auto& [k, v] : counts.items()) {
        record += (first ? "'" : ", '") + k + "': " + std::to_string(v.is_number() ? v.get<long long>() : 0);
        first = false;
      }
      record += "}";
      say("Recuperacao de cargas interrompidas concluida: " + record + ", scheduler_states=" + std::to_string(states) +
          ".");
    }
    return true;
  } catch (const SchedulerAlreadyRunning& e) {
    say(std::string(e.what()) + ". Recuperacao aguardando a carga ativa terminar; nova checagem em " +
        std::to_string(retry_seconds) + "s.");
  } catch (const std::exception& e) {
    // An outage of the own database is told by its own notice, so the retries do not each write
    // this line.
    if (!db::put_off_by_outage(e))
      say(std::string("Falha ao finalizar cargas interrompidas antes do reinicio do agendador: ") + e.what() +
          ". Nova tentativa em " + std::to_string(retry_seconds) + "s.");
  }
  return false;
}

namespace {

// The longest one look at the runs of ended children waits on the database.
constexpr std::chrono::seconds CLOSE_LOOK_WAITS{10};

// The children whose runs are still to be looked at (the database was away).
std::vector<long>& children_to_settle() {
  // Kept between children, so a pid given up during an outage is looked at again after the next
  // runner. It has no lock: only the worker's one-pid close uses it, and the service's supervisor
  // passes a list of its own.
  static std::vector<long> pids;
  return pids;
}

// One look at the runs of `pid`; true when it is done with (a run whose key
// is still held right after the child ended gets one more look: the server
// may take a moment to end the sessions of a process that has just ended).
bool settle_child(long pid, bool last_look) {
  const EndedProcessRuns runs = close_runs_of_ended_process(pid);
  if (!runs.closed.empty())
    say("Execucoes deixadas abertas pelo processo " + std::to_string(pid) + " encerradas: " +
        std::to_string(runs.closed.size()) + ".");
  return runs.live.empty() || last_look;
}

}  // namespace

// Settled pids are erased from the caller's list, so what remains is what is still owed. True
// means the list is empty; false means the wait ran out or `keep_going` said no. Without a `wait`
// there is no time limit.
bool close_runs_left_by(std::vector<long>& pids, std::optional<std::chrono::seconds> wait,
                        const std::function<bool()>& keep_going) {
  const auto until = std::chrono::steady_clock::now() + wait.value_or(std::chrono::seconds(0));
  bool waiting_told = false;
  for (int look = 0; !pids.empty() && keep_going(); ++look) {
    try {
      // A look the database does not answer gives up (the caller's own bound holds when earlier).
      const db::WaitBound bounded(CLOSE_LOOK_WAITS);
      // A pid whose runs are still live on look 0 stays for look 1, about a second later, and is
      // then dropped either way.
      for (auto it = pids.begin(); it != pids.end();) it = settle_child(*it, look > 0) ? pids.erase(it) : it + 1;
      if (pids.empty()) return true;
    } catch (const std::exception& e) {
      // An error other than an outage is not retried: the whole list is dropped and reported as
      // done, so one bad query cannot hold up the worker.
      if (!db::own_database_unavailable(e)) {
        // No own database configured tells nothing here: the runners say it themselves.
        if (dynamic_cast<const db::DbError*>(&e))
          say(std::string("Falha ao encerrar as execucoes deixadas abertas por um processo encerrado: ") + e.what());
        pids.clear();
        return true;
      }
      // The own database away or refusing the configuration's login: told
      // once by the process's outage notice, which counts the close put off;
      // closed once it answers, or after the next runner.
      if (!waiting_told) db::put_off_by_outage(e);
      waiting_told = true;
      // Tested only after a failed look, so even a wait of zero gets one try.
      if (wait && std::chrono::steady_clock::now() >= until) return false;
      // The loop's ++look turns this into 0, so tries during the outage do not use up the second
      // look.
      look = -1;  // its first look once the database answers
    }
    if (!pause_while(1.0, keep_going)) break;
  }
  return pids.empty();
}

void close_runs_left_by(long pid) {
  auto& pids = children_to_settle();
  // A pid still waiting from an earlier outage is not listed twice.
  if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  close_runs_left_by(pids, indicators::end_wait(), [] { return !g_stopping.load(); });
}

// Holds back the first cycle until one pass is completed, for as long as another load is active or
// the database is away; only a stop ends the wait earlier.
void recover_interrupted_loads_before_start(int retry_seconds) {
  while (!g_stopping.load()) {
    if (recovery_pass(retry_seconds)) return;
    if (!pause_for(retry_seconds)) return;
  }
}

// --- the worker ---------------------------------------------------------------------

std::string worker_runner_file() {
  // Lies beside the worker's lock file. Service and worker each derive the path from the same
  // variable, so both must see the same value, which the service ensures by handing its
  // environment down.
  return runtime_file_setting("QUORVEL_BUILD_CARGA_WORKER_LOCK_FILE", "quorvel_build_carga_scheduler_worker.lock") +
         ".runner";
}

// A missing, empty or unreadable file, or a pid that is not positive, gives 0: no runner known.
long read_worker_runner() {
  std::ifstream in(worker_runner_file());
  long pid = 0;
  return in >> pid && pid > 0 ? pid : 0;
}

namespace {

// The runner this worker runs now, for whoever outlives the worker.
void note_runner(pid_t pid) {
  // Errors are dropped on removal, as the file may well not exist.
  std::error_code ec;
  const std::string file = worker_runner_file();
  if (pid <= 0) {
    fs::remove(file, ec);
    return;
  }
  std::ofstream(file, std::ios::trunc) << pid << "\n";
}

}  // namespace

// The program that wants the allocation pass assigns its function through this reference. While it
// is empty, scheduler_cycle skips the pass.
std::function<int(const LotacoesPass&)>& lotacoes_run_once() {
  static std::function<int(const LotacoesPass&)> hook;
  return hook;
}

// Runs one child to its end and settles what it left. A failed start throws to scheduler_cycle; an
// end by time limit or stop comes back with `timed_out` set.
ExitStatus run_child(const std::string& name, const std::vector<std::string>& command, const std::string& cwd,
                     const Environment& env) {
  say(line_stamp() + name + ": verificando agenda.");
  SpawnOptions o;
  o.argv = command;
  o.cwd = cwd;
  o.env = env;
  o.parent_death_signal = SIGKILL;  // the worker ends its child gracefully itself
  const pid_t pid = spawn_process(o);
  g_child.store(pid);
  // Written right after the start: if the worker is killed, the service's supervisor reads this
  // pid to close the runner's runs too.
  note_runner(pid);
  const long long limit_s = std::max(1LL, env_int("QUORVEL_BUILD_CARGA_CHILD_MAX_SECONDS", 86400));
  const bool ended = wait_for_end(pid, std::chrono::seconds(limit_s), [] { return !g_stopping.load(); });
  if (!ended) {
    ExitStatus st;
    st.timed_out = true;
    // The pid file is left in place and no runs are closed on this path: the service's stop reads
    // the file once the worker has ended and returns both pids for closing. The 4 s and 1 s here
    // fit within its default grace of 8 s.
    if (g_stopping.load()) {
      // within the load service's stop, which waits for this worker (stop_carga_scheduler_services)
      end_process_group(pid, std::chrono::milliseconds(4000), std::chrono::milliseconds(1000));
      g_child.store(0);
      return st;
    }
    // Past the limit nobody is waiting for the worker, so the child gets longer to leave by
    // itself: 8 s, then 5 s after the kill.
    end_process_group(pid, std::chrono::milliseconds(8000), std::chrono::milliseconds(5000));
    g_child.store(0);
    note_runner(0);
    say(line_stamp() + name + ": tempo limite excedido; processo encerrado.");
    close_runs_left_by(pid);
    return st;
  }
  signal_group(pid, SIGKILL);  // nothing of the child's tree outlives it (the child still unreaped)
  const ExitStatus st = reap(pid);
  g_child.store(0);
  note_runner(0);
  say(line_stamp() + name + ": retorno " + std::to_string(st.code) + ".");
  close_runs_left_by(pid);
  return st;
}

// One round over the runners, strictly in turn. Returns the busy code when a load elsewhere is
// active, which ends the round early, and 0 otherwise, failures included.
int scheduler_cycle(const Environment& env) {
  struct Row {
    const char* name;
    const char* switch_var;
    std::function<std::vector<std::string>()> factory;
    fs::path cwd;
  };
  const auto& p = config::paths();
  const std::vector<Row> rows = {
      {"saude-fiscal", "QUORVEL_BUILD_AUTOSTART_SAUDE_FISCAL_SCHEDULER", saude_fiscal_command, p.base_dir},
      {"pbf-saude", "QUORVEL_BUILD_AUTOSTART_PBF_SCHEDULER", pbf_command, p.base_dir},
      {"producao", "QUORVEL_BUILD_AUTOSTART_PRODUCAO_SCHEDULER", producao_command, p.base_dir},
  };
  for (const auto& row : rows) {
    if (g_stopping.load()) return 0;
    if (!env_enabled(row.switch_var)) continue;
    try {
      const auto command = row.factory();
      const ExitStatus st = run_child(row.name, command, row.cwd.string(), env);
      if (g_stopping.load()) return 0;
      // The remaining rows are left for the next poll. A child that was killed or timed out is
      // excluded first, as its code is no answer.
      if (!st.signaled && !st.timed_out && st.code == CARGA_BUSY_EXIT_CODE) {
        say(std::string(row.name) + kBusyTail);
        return CARGA_BUSY_EXIT_CODE;
      }
      // Codes 0, 1 and 2 are a runner's own ways to end. Another code, a signal or the time limit
      // means it may have left states marked as running, so a recovery pass follows at once.
      const bool crashed = st.signaled || st.timed_out || !(st.code == 0 || st.code == 1 || st.code == 2);
      if (crashed) {
        // The poll setting held between 30 and 60: 10 gives 30, 300 gives 60.
        const int retry = static_cast<int>(
            std::max<long long>(5, std::min<long long>(std::max(30LL, env_int("QUORVEL_BUILD_CARGA_SCHEDULER_POLL_SECONDS", 60)), 60)));
        recovery_pass(retry);
      }
    } catch (const std::exception& e) {
      // Told and passed over, so one runner that cannot start does not keep the next ones from
      // running.
      say_failure(line_stamp() + row.name + ": falha ao iniciar/verificar agenda: ", e);
    }
  }
  if (!env_enabled("QUORVEL_BUILD_AUTOSTART_LOTACOES_SCHEDULER") || !lotacoes_run_once()) return 0;
  try {
    // This pass runs on the worker's own thread, with no child to signal or pid to note; a stop
    // reaches it through request_loads_stop.
    LotacoesPass pass;
    pass.bases = env_bases("QUORVEL_BUILD_LOTACOES_BASES");
    pass.state_file = runtime_file_setting("QUORVEL_BUILD_LOTACOES_SCHEDULER_STATE_FILE", "lotacoes_ativas_scheduler.state.json");
    pass.lock_file = runtime_file_setting("QUORVEL_BUILD_LOTACOES_SCHEDULER_LOCK_FILE", "lotacoes_ativas_scheduler.lock");
    pass.execution_window = window_setting();
    pass.daily_start_time = daily_setting();
    pass.client_sleep = env_float("QUORVEL_BUILD_LOTACOES_CLIENT_SLEEP", 20.0);
    pass.max_clients = env_int("QUORVEL_BUILD_LOTACOES_MAX_CLIENTS", 0);
    pass.force = env_enabled("QUORVEL_BUILD_LOTACOES_FORCE", "0");
    const int result = lotacoes_run_once()(pass);
    if (result == CARGA_BUSY_EXIT_CODE) {
      say(std::string("lotacoes-ativas") + kBusyTail);
      return CARGA_BUSY_EXIT_CODE;
    }
    if (result != 0) say("Carga automatica de lotacoes ativas terminou com erro(s).");
  } catch (const std::exception& e) {
    say_failure("Falha na carga automatica de lotacoes ativas: ", e);
  }
  return 0;
}

// The order matters: the handlers come first so a stop during recovery is noticed, and the lock
// comes before recovery so two workers never settle the same states. Exit 0 is kept for a lock
// held elsewhere, which the service's supervisor reads that way.
int worker_main() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  // A poll below 30 s is raised to 30; a negative start delay becomes 0.
  const long long poll = std::max(30LL, env_int("QUORVEL_BUILD_CARGA_SCHEDULER_POLL_SECONDS", 60));
  const long long delay = std::max(0LL, env_int("QUORVEL_BUILD_CARGA_SCHEDULER_STARTUP_DELAY_SECONDS", 5));
  const std::string lock_file = runtime_file_setting("QUORVEL_BUILD_CARGA_WORKER_LOCK_FILE",
                                                     "quorvel_build_carga_scheduler_worker.lock");
  LockHandle lock;
  try {
    lock = acquire_single_instance_lock(lock_file, 0);
  } catch (const SchedulerAlreadyRunning& e) {
    say(std::string(e.what()) + ". Worker automatico ja ativo em outro processo.");
    return 0;
  }
  recover_interrupted_loads_before_start(static_cast<int>(std::max(5LL, std::min(poll, 60LL))));
  const Environment env = worker_child_environment();
  say("Worker automatico de cargas iniciado (poll=" + std::to_string(poll) + "s, window=" + window_setting() + ").");
  if (delay != 0) {
    // The pause's answer is not needed, since the loop below tests the stop flag before its first
    // cycle.
    say("Aguardando " + std::to_string(delay) + "s antes da primeira verificacao.");
    pause_for(static_cast<double>(delay));
  }
  while (!g_stopping.load()) {
    // While the own database cannot be used a poll starts no runner and writes no line of its own.
    if (db::ready_for_a_pass()) scheduler_cycle(env);
    // Counted from the end of a cycle, so a long load is followed by a full pause.
    if (!pause_for(static_cast<double>(poll))) break;
  }
  // Given up only after the last cycle, because others take this held lock to mean that the worker
  // is running.
  lock.close();
  // 143, after SIGINT as well: not 0, so a stop is not mistaken for a lock held by another worker.
  return 128 + SIGTERM;
}

}  // namespace quorvel::loads
