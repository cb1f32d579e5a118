#include "loads/service/status.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/text.hpp"
#include "config/paths.hpp"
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

struct State {
  std::mutex lock;
  pid_t child = 0;
  bool child_ended = false;
  bool owned = false;
  json last_status;
  json last_scheduler;
};

State& state() {
  static State s;
  return s;
}

json initial_scheduler() {
  return json{{"running", false}, {"owned", false}, {"pid", nullptr},
              {"message", "Agendador automatico de cargas ainda nao verificado."}};
}

// Reaps the child when it ended; true while it runs.
bool child_alive(State& s) {
  if (s.child <= 0 || s.child_ended) return false;
  int st = 0;
  const pid_t r = ::waitpid(s.child, &st, WNOHANG);
  if (r == 0) return true;
  s.child_ended = true;
  return false;
}

// Children are started from one long-lived thread: the parent-death signal
// follows the thread that started the child.
worker_pool::Pool& spawner() {
  static worker_pool::Pool* pool = new worker_pool::Pool(1, "carga-spawn");
  return *pool;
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
  if (child_alive(s)) {
    s.last_scheduler = json{{"running", true}, {"owned", s.owned}, {"pid", s.child}, {"log", log},
                            {"message", "Agendador automatico de cargas ativo."}};
    return s.last_scheduler;
  }
  const std::string lock = scheduler_worker_lock_path();
  const long pid = read_lock_pid(lock);
  if (lock_file_held(lock)) {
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
  json current = carga_scheduler_status();
  if (current.value("running", false)) return current;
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
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.child = pid;
  s.child_ended = false;
  s.owned = true;
  s.last_scheduler = json{{"running", true}, {"owned", true}, {"pid", pid}, {"log", log},
                          {"message", "Agendador automatico de cargas iniciado."}};
  return s.last_scheduler;
}

void stop_carga_scheduler_services() {
  State& s = state();
  pid_t pid = 0;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.owned || s.child <= 0) return;
    pid = s.child;
  }
  bool alive = false;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    alive = child_alive(s);
  }
  if (alive && !end_process_group(pid, std::chrono::milliseconds(8000), std::chrono::milliseconds(5000)))
    throw std::runtime_error("Agendador automatico de cargas nao encerrou apos o kill.");
  std::lock_guard<std::mutex> guard(s.lock);
  s.child_ended = true;
  s.owned = false;
  s.last_scheduler = json{{"running", false}, {"owned", false}, {"pid", nullptr}, {"log", scheduler_log_path()},
                          {"message", "Agendador automatico de cargas parado."}};
}

}  // namespace quorvel::loads
