#include "loads/service/status.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "config/paths.hpp"
#include "loads/scheduler/clock.hpp"
#include "loads/scheduler/console.hpp"
#include "loads/scheduler/locks.hpp"
#include "loads/service/process.hpp"
#include "loads/service/worker.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/worker_pool.hpp"

namespace quorvel::loads {

namespace fs = std::filesystem;

namespace {

std::string first_env(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return "";
}

// The worker as this process's child. Only the supervisor reaps it (under
// `lock`, after its group's leftovers were signalled) while it supervises;
// after it stopped, only the service's stop does. A status read never
// reaps: the worker's pid stays this process's until it is reaped, so no
// signal ever reaches a number another process got since.
struct State {
  std::mutex lock;  // guards what follows
  std::condition_variable wake;
  pid_t child = 0;  // the worker, not yet reaped (0: none)
  std::chrono::steady_clock::time_point child_started;
  bool owned = false;
  json last_status;
  json last_scheduler;
  // the supervision
  std::atomic<bool> supervising{false};
  std::thread supervisor;
  CargaEndpoint endpoint;
  int quick_ends = 0;  // the worker's ends in a row that came soon after its start
  std::chrono::steady_clock::time_point next_start;
};

// Never destroyed: the supervisor may still run while the process ends.
State& state() {
  static State* const s = new State();
  return *s;
}

json initial_scheduler() {
  return json{{"running", false}, {"owned", false}, {"pid", nullptr},
              {"message", "Agendador automatico de cargas ainda nao verificado."}};
}

// With `s.lock` held: the child runs (it is not reaped here).
bool child_running(const State& s) { return s.child > 0 && !child_ended(s.child); }

// Children are started from one long-lived thread: the parent-death signal
// follows the thread that started the child.
worker_pool::Pool& spawner() {
  static worker_pool::Pool* pool = new worker_pool::Pool(1, "carga-spawn");
  return *pool;
}

// Starts the worker; throws when it cannot be started.
pid_t spawn_worker(const CargaEndpoint& service) {
  const fs::path logs = config::paths().base_dir / "logs";
  fs::create_directories(logs);
  ::chmod(logs.c_str(), 0700);
  const std::string log = scheduler_log_path();
  rotate_log(log);
  std::vector<std::string> command;
  if (auto p = config::packaged_executable("quorvel-carga-scheduler.dist", "quorvel-carga-scheduler.exe")) {
    command = {p->string()};
  } else if (config::paths().packaged_app_dir) {
    // the log file exists afterwards, as on every start attempt
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("Agendador de carga assinado nao encontrado no pacote.");
  } else {
    const char* bin = std::getenv("QUORVEL_CARGA_SCHEDULER_BIN");
    const std::string chosen = bin ? trim(bin) : "";
    command = {chosen.empty() ? (config::program_file().parent_path() / "quorvel-carga-scheduler").string() : chosen};
  }
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Falha ao abrir " + log);
  ::fchmod(fd, 0600);
  std::error_code ec;
  fs::remove(worker_runner_file(), ec);  // an earlier worker's: the new one writes its own
  SpawnOptions o;
  o.argv = command;
  o.cwd = config::paths().base_dir.string();
  o.env = current_environment();
  std::string url = service.health_url;
  url.replace(url.rfind("/health"), 7, "/orvalis360/carga-agendada");
  o.env["ORVALIS_CARGA_API_URL"] = url;
  o.env["QUORVEL_V2_CARGA_API_URL"] = url;
  o.output_fd = fd;
  o.parent_death_signal = SIGTERM;
  pid_t pid = 0;
  try {
    pid = spawner().run([&o] { return spawn_process(o); }).get();
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return pid;
}

// --- the supervision ---------------------------------------------------------------

// A worker that ends within `steady` of its start ended quickly: the next
// start waits `first`, doubled for each quick end in a row, up to `longest`.
// One that ran longer is started again at once.
struct RestartPolicy {
  std::chrono::seconds first, longest, steady;
};

RestartPolicy restart_policy() {
  const long long first = std::max(1LL, env_int("QUORVEL_BUILD_CARGA_WORKER_RESTART_SECONDS", 5));
  const long long longest = std::max(first, env_int("QUORVEL_BUILD_CARGA_WORKER_RESTART_MAX_SECONDS", 300));
  const long long steady = std::max(0LL, env_int("QUORVEL_BUILD_CARGA_WORKER_STEADY_SECONDS", 300));
  return {std::chrono::seconds(first), std::chrono::seconds(longest), std::chrono::seconds(steady)};
}

std::chrono::seconds restart_delay(const RestartPolicy& policy, int quick_ends) {
  if (quick_ends <= 0) return std::chrono::seconds(0);
  std::chrono::seconds delay = policy.first;
  for (int i = 1; i < quick_ends && delay < policy.longest; ++i) delay *= 2;
  return std::min(delay, policy.longest);
}

std::string end_cause(const ExitStatus& st) {
  if (!st.signaled) return "retorno " + std::to_string(st.code);
  const char* name = ::sigabbrev_np(st.signal);
  return "sinal " + std::to_string(st.signal) + (name ? std::string(" (SIG") + name + ")" : std::string());
}

std::string in_seconds(std::chrono::seconds delay) { return std::to_string(delay.count()) + " s"; }

// With `s.lock` held: the record of a worker that is not running now and
// starts again after `delay`.
void record_waiting(State& s, const std::string& state_name, const std::string& cause, const std::string& message,
                    std::chrono::seconds delay) {
  s.next_start = std::chrono::steady_clock::now() + delay;
  s.last_scheduler = json{{"running", false}, {"owned", true}, {"pid", nullptr}, {"state", state_name},
                          {"log", scheduler_log_path()}, {"last_error", cause},
                          {"next_attempt_at", to_iso_seconds(system_clock().current() + delay)}, {"message", message}};
}

// With `s.lock` held: the worker `pid` was just started.
void record_started(State& s, pid_t pid, const char* message) {
  s.child = pid;
  s.child_started = std::chrono::steady_clock::now();
  s.last_scheduler = json{{"running", true}, {"owned", true}, {"pid", pid}, {"state", "running"},
                          {"log", scheduler_log_path()}, {"message", message}};
}

// After the worker's end the service did not ask for: what the worker and
// the runner it ran left open is closed (waiting for the own database as
// long as it is away), then the worker is started again.
void after_unasked_end(State& s, pid_t dead, const ExitStatus& st, std::chrono::seconds delay) {
  const std::string cause = end_cause(st);
  say(line_stamp() + "Agendador automatico de cargas (pid " + std::to_string(dead) +
      ") terminou sem ser solicitado: " + cause + ".");
  std::vector<long> left = {static_cast<long>(dead)};
  if (const long runner = read_worker_runner(); runner > 0 && runner != dead) left.push_back(runner);
  close_runs_left_by(left, std::nullopt, [&s] { return s.supervising.load(); });
  if (delay.count() == 0)
    say(line_stamp() + "Reiniciando agendador automatico de cargas.");
  else
    say(line_stamp() + "Reiniciando agendador automatico de cargas em " + in_seconds(delay) + " (" +
        std::to_string(s.quick_ends) + " termino(s) rapido(s) seguido(s)).");
}

void supervise() {
  ::pthread_setname_np(::pthread_self(), "carga-superv");
  State& s = state();
  const RestartPolicy policy = restart_policy();
  std::unique_lock<std::mutex> guard(s.lock);
  while (s.supervising.load()) {
    if (s.child > 0) {
      if (!child_ended(s.child)) {
        s.wake.wait_for(guard, std::chrono::milliseconds(100));
        continue;
      }
      const pid_t dead = s.child;
      signal_group(dead, SIGKILL);  // what it left in its group, before its pid is given back
      const ExitStatus st = reap(dead);
      s.child = 0;
      const bool quick = std::chrono::steady_clock::now() - s.child_started < policy.steady;
      s.quick_ends = quick ? s.quick_ends + 1 : 0;
      const auto delay = restart_delay(policy, s.quick_ends);
      // 0 is the worker's answer to a lock another worker holds
      const bool elsewhere = !st.signaled && st.code == 0;
      const std::string cause = elsewhere ? "outro processo ja mantem o agendador ativo" : end_cause(st);
      record_waiting(s, "restarting", cause,
                     "Agendador automatico de cargas terminou (" + cause + "); sera iniciado novamente.", delay);
      guard.unlock();
      if (elsewhere)
        say(line_stamp() + "Agendador automatico de cargas (pid " + std::to_string(dead) + ") encerrou: " + cause +
            ". Nova tentativa em " + in_seconds(delay) + ".");
      else
        after_unasked_end(s, dead, st, delay);
      guard.lock();
      s.next_start = std::chrono::steady_clock::now() + delay;  // counted from the end of the closing
      continue;
    }
    if (s.wake.wait_until(guard, s.next_start, [&s] { return !s.supervising.load(); })) break;
    guard.unlock();
    try {
      const pid_t pid = spawn_worker(s.endpoint);
      guard.lock();
      record_started(s, pid, "Agendador automatico de cargas reiniciado.");
      guard.unlock();
      say(line_stamp() + "Agendador automatico de cargas reiniciado (pid " + std::to_string(pid) + ").");
    } catch (const std::exception& e) {
      guard.lock();
      s.quick_ends += 1;
      const auto delay = restart_delay(policy, s.quick_ends);
      record_waiting(s, "failed", e.what(),
                     std::string("Falha ao iniciar agendador automatico de cargas: ") + e.what() +
                         ". Nova tentativa em " + in_seconds(delay) + ".",
                     delay);
      guard.unlock();
      say(line_stamp() + "Falha ao reiniciar agendador automatico de cargas: " + e.what() + ". Nova tentativa em " +
          in_seconds(delay) + ".");
    }
    guard.lock();
  }
}

}  // namespace

CargaEndpoint carga_endpoint_for(const std::string& bind_host, int port) {
  std::string host = trim(bind_host);
  while (!host.empty() && (host.front() == '[')) host.erase(0, 1);
  while (!host.empty() && (host.back() == ']')) host.pop_back();
  if (host.empty()) host = "127.0.0.1";
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  const std::string url_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return {host, port, "http://" + url_host + ":" + std::to_string(port) + "/health"};
}

CargaEndpoint carga_endpoint_from_env() {
  const std::string host = first_env({"QUORVEL_V2_CARGA_HOST", "ORVALIS_CARGA_HOST"});
  std::string port_text = first_env({"QUORVEL_V2_CARGA_PORT", "ORVALIS_CARGA_PORT"});
  int port = config::paths().packaged_app_dir ? 8101 : 8201;
  if (!port_text.empty()) {
    const std::string t = trim(port_text);
    size_t used = 0;
    port = std::stoi(t, &used);
    if (used != t.size()) throw std::invalid_argument("Porta invalida: " + port_text);
  }
  return carga_endpoint_for(host, port);
}

const CargaEndpoint& carga_endpoint() {
  static const CargaEndpoint endpoint = carga_endpoint_from_env();
  return endpoint;
}

std::string scheduler_worker_lock_path() {
  const char* v = std::getenv("QUORVEL_BUILD_CARGA_WORKER_LOCK_FILE");
  if (v && *v) return v;
  return (config::paths().base_dir / "runtime" / "scheduler" / "quorvel_build_carga_scheduler_worker.lock").string();
}

std::string scheduler_log_path() { return (config::paths().base_dir / "logs" / "carga_scheduler_worker.log").string(); }

json orvalis_carga_status() {
  json record = {{"running", false}, {"owned", false}, {"mode", ""}, {"pid", nullptr},
                 {"url", carga_endpoint().health_url}, {"message", ""}};
  try {
    http_client::Request req;
    req.url = carga_endpoint().health_url;
    req.timeout = std::chrono::milliseconds(1500);
    req.connect_timeout = std::chrono::milliseconds(1500);
    const auto res = http_client::send(req);
    if (!res.ok()) throw std::runtime_error("HTTP " + std::to_string(res.status));
    json body;
    try {
      body = quorvel::json::parse_or_throw(res.body);
    } catch (...) {
      throw std::runtime_error("Resposta de health invalida.");
    }
    if (!body.is_object()) throw std::runtime_error("Resposta de health invalida.");
    record["running"] = true;
    // The mode as text; a missing, null, empty, zero or false mode is empty.
    auto mode = body.find("mode");
    if (mode != body.end() && quorvel::json::truthy(*mode)) record["mode"] = common::to_text(*mode);
    record["message"] = "Servico de carga ativo.";
  } catch (const std::exception& e) {
    record["message"] = e.what();
  }
  std::lock_guard<std::mutex> guard(state().lock);
  state().last_status = record;
  return record;
}

json carga_scheduler_status() {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.last_scheduler.is_null()) s.last_scheduler = initial_scheduler();
  const std::string log = scheduler_log_path();
  if (child_running(s)) {
    s.last_scheduler = json{{"running", true}, {"owned", s.owned}, {"pid", s.child}, {"state", "running"},
                            {"log", log}, {"message", "Agendador automatico de cargas ativo."}};
    return s.last_scheduler;
  }
  const std::string lock = scheduler_worker_lock_path();
  const long pid = read_lock_pid(lock);
  const bool held = lock_file_held(lock);
  if (s.owned) {
    // supervised: a worker of another process holds the lock, or this one's waits to start again
    if (held)
      return json{{"running", true}, {"owned", false}, {"pid", pid > 0 ? json(pid) : json(nullptr)},
                  {"state", "running"}, {"lock", lock}, {"log", log},
                  {"message", "Agendador automatico de cargas ativo no servico de carga."}};
    if (s.child > 0) {
      // ended, and not yet seen to by the supervisor
      const std::string cause = end_cause(end_of(s.child).value_or(ExitStatus{}));
      return json{{"running", false}, {"owned", true}, {"pid", nullptr}, {"state", "restarting"}, {"log", log},
                  {"last_error", cause},
                  {"message", "Agendador automatico de cargas terminou (" + cause + "); sera iniciado novamente."}};
    }
    return s.last_scheduler;
  }
  if (held) {
    s.last_scheduler = json{{"running", true}, {"owned", false}, {"pid", pid > 0 ? json(pid) : json(nullptr)},
                            {"lock", lock}, {"log", log},
                            {"message", "Agendador automatico de cargas ativo no servico de carga."}};
  } else if (pid > 0) {
    s.last_scheduler["running"] = false;
    s.last_scheduler["owned"] = false;
    s.last_scheduler["pid"] = nullptr;
    s.last_scheduler["lock"] = lock;
    s.last_scheduler["log"] = log;
    s.last_scheduler["message"] = "Agendador automatico de cargas nao esta ativo; lock anterior parece obsoleto.";
  } else if (s.last_scheduler.value("running", false)) {
    s.last_scheduler["running"] = false;
    s.last_scheduler["pid"] = nullptr;
    s.last_scheduler["message"] = "Agendador automatico de cargas nao esta ativo neste processo.";
  }
  return s.last_scheduler;
}

void rotate_log(const std::string& path, long long limit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || static_cast<long long>(size) <= limit) return;
  fs::rename(path, path + ".1", ec);
}

json start_carga_scheduler_services(const CargaEndpoint& service) {
  if (!env_enabled("QUORVEL_BUILD_AUTOSTART_CARGA_SCHEDULERS")) {
    json record = {{"running", false}, {"owned", false}, {"pid", nullptr},
                   {"message", "Agendador automatico de cargas desativado por ambiente."}};
    std::lock_guard<std::mutex> guard(state().lock);
    state().last_scheduler = record;
    return record;
  }
  State& s = state();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.supervising.load()) return s.last_scheduler;
  }
  const json current = carga_scheduler_status();
  // A worker of another process holds the lock (one that is still ending,
  // say): the supervisor tries again after the first wait.
  const bool elsewhere = current.value("running", false);
  pid_t pid = 0;
  std::exception_ptr failure;
  std::string cause;
  if (!elsewhere) {
    try {
      pid = spawn_worker(service);
    } catch (const std::exception& e) {
      failure = std::current_exception();
      cause = e.what();
    }
  }
  std::lock_guard<std::mutex> guard(s.lock);
  s.endpoint = service;
  s.owned = true;
  s.quick_ends = pid > 0 ? 0 : 1;
  const auto delay = restart_delay(restart_policy(), s.quick_ends);
  json record = current;
  if (pid > 0) {
    record_started(s, pid, "Agendador automatico de cargas iniciado.");
    record = s.last_scheduler;
  } else if (failure) {
    record_waiting(s, "failed", cause,
                   "Falha ao iniciar agendador automatico de cargas: " + cause + ". Nova tentativa em " +
                       in_seconds(delay) + ".",
                   delay);
  } else {
    s.next_start = std::chrono::steady_clock::now() + delay;
  }
  s.supervising.store(true);
  s.supervisor = std::thread(supervise);
  if (failure) std::rethrow_exception(failure);
  return record;
}

std::vector<long> stop_carga_scheduler_services(std::chrono::milliseconds grace) {
  State& s = state();
  std::thread supervisor;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.supervising.store(false);
    supervisor = std::move(s.supervisor);
  }
  s.wake.notify_all();
  // The supervisor first: it neither starts the worker again nor reaps it from here on.
  if (supervisor.joinable()) supervisor.join();
  pid_t pid = 0;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.owned) return {};
    pid = s.child;
  }
  // The worker is still unreaped (a zombie at worst): its group is ours to signal.
  std::vector<long> ended;
  if (pid > 0) {
    if (!end_process_group(pid, grace, std::chrono::milliseconds(1000)))
      throw std::runtime_error("Agendador automatico de cargas nao encerrou apos o kill.");
    ended.push_back(pid);
    if (const long runner = read_worker_runner(); runner > 0 && runner != pid) ended.push_back(runner);
  }
  std::lock_guard<std::mutex> guard(s.lock);
  s.child = 0;
  s.owned = false;
  s.last_scheduler = json{{"running", false}, {"owned", false}, {"pid", nullptr}, {"log", scheduler_log_path()},
                          {"message", "Agendador automatico de cargas parado."}};
  return ended;
}

}  // namespace quorvel::loads
