/*
 * Takes manual load requests over HTTP, records each as an open run in
 * public.carga_quorvel_execucoes and runs it in the background on a single-threaded pool kept per
 * task. A request goes through body parsing, client lookup and validation before its run is
 * inserted, and only then is a job queued. On the pool's thread the job waits for the global load
 * lock, so loads of different tasks do not overlap either. The pools, the registry of loads under
 * way and the job table are shared by the whole process. A stop must go in order: take no more
 * jobs, wait for the loads under way, then close the runs still open.
 */
#include "loads/service/manual_queue.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "common/user_error.hpp"
#include "config/paths.hpp"
#include "db/connection.hpp"
#include "db/error_text.hpp"
#include "db/identifiers.hpp"
#include "db/pool.hpp"
#include "db/schema_gate.hpp"
#include "loads/runners/bookkeeping.hpp"
#include "loads/runners/client_loaders.hpp"
#include "loads/scheduler/console.hpp"
#include "loads/scheduler/locks.hpp"
#include "loads/service/stop.hpp"
#include "loads/service/worker.hpp"
#include "loads/tracking/instance.hpp"
#include "loads/tracking/runs.hpp"
#include "loads/tracking/schema.hpp"
#include "loads/tracking/stale.hpp"
#include "pec/client_settings.hpp"
#include "platform/json.hpp"
#include "settings/periods.hpp"
#include "settings/run_recovery.hpp"
#include "teams/active_professionals.hpp"

namespace quorvel::loads {

namespace {

// One worker thread and a bounded queue. Its stop drops the queued jobs (the
// running one is told to stop by the process's stop) and its thread is
// joined once that job has ended.
class ManualPool {
public:
  // Starts no thread: the first accepted job does that in submit().
  explicit ManualPool(std::string name) : name_(std::move(name)) {}
  // False when the queue is full or the pool is stopping.
  bool submit(std::function<void()> job) {
    std::lock_guard<std::mutex> guard(lock_);
    // The limit counts waiting jobs only, since loop() pops a job before running it.
    if (stopped_ || queue_.size() >= MANUAL_QUEUE_LIMIT) return false;
    // Joining while holding lock_ cannot deadlock: loop() sets ended_ under this lock and returns
    // without taking it again. Assigning over a thread that is still joinable would terminate the
    // process.
    if (thread_.joinable() && ended_) thread_.join();  // a thread that ended at an earlier stop
    if (!thread_.joinable()) {
      ended_ = false;
      thread_ = std::thread([this] { loop(); });
    }
    // The thread may have started just above, but it blocks on lock_ until this job is in the
    // queue, so it cannot miss it.
    queue_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }
  // Takes no more jobs and drops the queued ones.
  void stop_taking() {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
    queue_.clear();
    // Wakes an idle worker, which finds the queue empty and ends. A busy one sees the same state
    // after its job.
    cv_.notify_all();
  }
  // Joins the thread once its job has ended, waiting up to `deadline`;
  // false when it still runs then.
  bool join_until(std::chrono::steady_clock::time_point deadline) {
    std::thread ended;
    {
      std::unique_lock<std::mutex> guard(lock_);
      // A pool that never started a thread counts as ended, so an unused pool returns true at
      // once.
      if (!done_.wait_until(guard, deadline, [&] { return !thread_.joinable() || ended_; })) return false;
      // The handle is moved out under the lock and joined outside it, so two callers cannot join
      // the same thread. thread_ is left unjoinable, which makes the next submit() start a new
      // one.
      ended = std::move(thread_);
    }
    if (ended.joinable()) ended.join();
    return true;
  }
  // Leaves ended_ and thread_ alone: a thread that ended is replaced by the next submit(), and one
  // still busy with its last job goes on to serve the queue again.
  void reopen() {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = false;
  }
  size_t queued() {
    std::lock_guard<std::mutex> guard(lock_);
    return queue_.size();
  }

private:
  void loop() {
    // Linux allows a thread name 15 characters plus the terminator and rejects longer ones, so
    // "v2-lotacoes-manual" is set as "v2-lotacoes-man".
    const std::string thread_name = name_.substr(0, 15);
    pthread_setname_np(pthread_self(), thread_name.c_str());
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> guard(lock_);
        cv_.wait(guard, [&] { return !queue_.empty() || stopped_; });
        // Woken with nothing queued means the pool was stopped. ended_ must be set under the lock,
        // as the thread's last use of the pool, because submit() and join_until() take it as leave
        // to join.
        if (queue_.empty()) {
          ended_ = true;
          done_.notify_all();
          return;
        }
        // The job is taken out and the lock released before it runs, so submit() and queued() do
        // not block for the length of a load.
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        // An exception leaving a thread's function would terminate the process, so whatever a job
        // throws ends here and the loop takes the next job.
        job();
      } catch (...) {
      }
    }
  }
  std::string name_;
  std::mutex lock_;
  // cv_ wakes the worker for a job or a stop; done_ wakes join_until() when the worker has ended.
  std::condition_variable cv_, done_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
  // Tells a finished thread that is not yet joined from one still working; thread_.joinable() is
  // true for both.
  bool ended_ = false;
  bool stopped_ = false;
};

// Allocated once and never deleted, so no destructor runs at process exit. Destroying a
// std::thread that is still joinable would terminate the process.
ManualPool& pbf_pool() {
  static ManualPool* p = new ManualPool("v2-pbf-manual");
  return *p;
}
ManualPool& lotacoes_pool() {
  static ManualPool* p = new ManualPool("v2-lotacoes-manual");
  return *p;
}
ManualPool& producao_pool() {
  static ManualPool* p = new ManualPool("v2-producao-manual");
  return *p;
}

// The loads of this process under way (waiting for the global load lock
// or running), by run: the stop waits for them to end.
struct UnderWay {
  std::mutex lock;
  std::condition_variable ended;
  // A multiset, so two holders of the same run id would each keep an entry of their own.
  std::multiset<long long> runs;
};

// Never destroyed, so a load that ends while the process exits can still take itself off the list.
UnderWay& under_way() {
  static UnderWay* u = new UnderWay();
  return *u;
}

// Keeps a run listed as under way for the length of a scope, so it also leaves the list when the
// job throws.
class HeldLoad {
public:
  explicit HeldLoad(long long run_id) : run_id_(run_id) {
    std::lock_guard<std::mutex> guard(under_way().lock);
    under_way().runs.insert(run_id_);
  }
  ~HeldLoad() {
    std::lock_guard<std::mutex> guard(under_way().lock);
    // Erasing by iterator removes one entry; erasing by value would remove every entry with this
    // id.
    under_way().runs.erase(under_way().runs.find(run_id_));
    under_way().ended.notify_all();
  }
  // A copy would erase in its own destructor too, the second time with nothing left to find.
  HeldLoad(const HeldLoad&) = delete;
  HeldLoad& operator=(const HeldLoad&) = delete;

private:
  long long run_id_;
};

// Strings come back without JSON quotes, null as empty text, and other values as their JSON form,
// so the number 12 gives "12".
std::string text_of(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

bool false_like(const json& v) { return !quorvel::json::truthy(v); }

// Reads an integer the lenient way: true gives 1, 3.9 gives 3, " 12 " gives 12. Null, arrays,
// objects and text that is not wholly a number give nullopt.
std::optional<long long> int_of(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(std::trunc(v.get<double>()));
  if (v.is_string()) {
    const std::string t = trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    try {
      size_t used = 0;
      const long long n = std::stoll(t, &used);
      // stoll stops at the first character that is no digit, so "12abc" parses as 12 with two
      // characters used out of five. Comparing the lengths turns it down; a number out of range
      // throws and ends as nullopt too.
      if (used == t.size()) return n;
    } catch (...) {
    }
  }
  return std::nullopt;
}

http::Response answer(const json& body, int status = 200) { return http::Response::json(body, status); }
http::Response refusal(const std::string& message, int status) {
  return answer(json{{"status", false}, {"message", message}}, status);
}

int local_year() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900, so 2024 is held as 124.
  return tm.tm_year + 1900;
}

std::string local_date_iso() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The routes look fields up by name, which only a JSON object allows, so any other valid JSON (a
// list, a number) is refused here.
json body_of(http::Request& request) {
  json body;
  try {
    body = quorvel::json::parse_or_throw(request.body);
  } catch (const std::exception& e) {
    throw common::InvalidValue(std::string("JSON invalido: ") + e.what());
  }
  if (!body.is_object()) throw common::UserError("o corpo da requisicao nao e um objeto JSON");
  return body;
}

// Clearing is the default: only a field that is present and false-like turns it off.
bool clear_previous(const json& body) {
  auto it = body.find("clear_previous_quorvel_log");
  return it == body.end() || quorvel::json::truthy(*it);
}

// Builds a client from a cd_clientes row. An empty stored base falls back to `suffix` and an empty
// name to the base, so messages have something to show; numbers that cannot be read keep the
// struct's defaults.
ManualClient client_of_row(const db::Row& row, const std::string& suffix) {
  ManualClient c;
  if (auto id = int_of(row.value("id_cliente", json(nullptr)))) c.id_cliente = *id;
  const std::string stored = trim(text_of(row.value("base", json(nullptr))));
  c.base = db::safe_base_suffix(stored.empty() ? suffix : stored);
  c.nome = text_of(row.value("nome", json(nullptr)));
  if (c.nome.empty()) c.nome = c.base;
  if (auto p = int_of(row.value("populacao_ibge", json(nullptr)))) c.populacao = *p;
  // Only the digits are kept, so "12-345.67" becomes "1234567". A value with no digit ends up
  // empty, which validate_manual_client refuses when PBF is asked for.
  for (char ch : text_of(row.value("co_ibge", json(nullptr))))
    if (std::isdigit(static_cast<unsigned char>(ch))) c.co_ibge.push_back(ch);
  c.ativo = quorvel::json::truthy(row.value("ativo", json(nullptr)));
  return c;
}

}  // namespace

namespace {

// The active-allocation load of one client: the client's cache of
// professionals with an active allocation, refreshed from its PEC.
std::optional<bool> run_profissionais_manual(long long run_id, const ManualClient& client) {
  // The link is looked at again because the job may have waited long in the queue. A probe that
  // throws also counts as inactive here.
  bool active = false;
  try {
    active = pec::active_esus_bases({client.base}).count(client.base) > 0;
  } catch (...) {
  }
  // Returns before any row is written; run_lotacoes_manual_group takes nullopt as "ignored" and
  // writes the client's rows itself.
  if (!active) return std::nullopt;
  const std::string task = "lotacoes_ativas";
  try {
    manual_client_start(run_id, task, client.base, client.nome, "Atualizando lotações ativas.");
    manual_client_report(run_id, task, client.base, client.nome, task, "running", "Consultando profissionais no PEC.");
    const long long n = teams::atualizar(json(client.base));
    const std::string msg = std::to_string(n) + " profissional(is) com lotação ativa atualizado(s).";
    manual_client_report(run_id, task, client.base, client.nome, task, "success", msg);
    manual_client_finish(run_id, task, client.base, client.nome, "success", msg);
    // With true or false the client's rows are already closed, so the caller only counts the
    // outcome.
    return true;
  } catch (const std::exception& e) {
    const std::string message = run_failure_text(e, "Carga de lotações ativas de " + client.base + " falhou");
    manual_client_report(run_id, task, client.base, client.nome, task, "error", message);
    manual_client_finish(run_id, task, client.base, client.nome, "error", message);
    return false;
  }
}

}  // namespace

// One table for the process, built at the first call and handed out by reference. The queued jobs
// read it when they run, so a changed entry also applies to jobs already waiting, and an empty
// entry makes them fail with a message.
ManualJobs& manual_jobs() {
  static ManualJobs jobs = [] {
    ManualJobs j;
    j.profissionais = run_profissionais_manual;
    j.pbf = [](long long run_id, const ManualClient& c, const std::string& vigencia, long long limit) {
      return run_pbf_manual(run_id, c, vigencia, limit, true);
    };
    j.producao = [](long long run_id, const ManualClient& c, long long year, long long limit) {
      return run_producao_manual(run_id, c, year, limit, true);
    };
    return j;
  }();
  return jobs;
}

// Two different defaults: a false-like value gives 50000, while one that is unreadable or not
// positive gives 10000. Larger values are cut, so -5 gives 10000 and 70000 gives 50000.
long long pbf_limit(const json& value) {
  const json v = false_like(value) ? json(50000) : value;
  auto n = int_of(v);
  if (!n || *n <= 0) return 10000;
  return std::min(*n, 50000LL);
}

// Readable values are kept between 100 and 50000: 20 becomes 100, 70000 becomes 50000. Unlike
// pbf_limit, a negative number is raised to the minimum instead of falling back to a default.
long long producao_limit(const json& value) {
  const json v = false_like(value) ? json(5000) : value;
  auto n = int_of(v);
  if (!n) return 5000;
  return std::max(100LL, std::min(*n, 50000LL));
}

// A false-like, unreadable or zero value gives the current year in the server's local time.
long long producao_year(const json& value) {
  if (false_like(value)) return local_year();
  auto n = int_of(value);
  return n && *n != 0 ? *n : local_year();
}

ManualClient manual_client_info(const std::string& base) {
  const std::string suffix = db::safe_base_suffix(text_of(json(base)));
  const size_t a = suffix.find_first_not_of('_');
  // The register is searched with and without leading underscores: the suffix "_abc" is looked up
  // as "abc" and "_abc". True sorts above false in the descending order, so a row matching the
  // stripped form wins when both exist.
  const std::string key = a == std::string::npos ? "" : suffix.substr(a);
  auto conn = db::connect();
  auto r = conn->exec(
      "SELECT id_cliente, base, nome, populacao_ibge, co_ibge, ativo FROM public.cd_clientes "
      "WHERE base = $1 OR base = $2 ORDER BY (base = $1) DESC LIMIT 1",
      {key, suffix});
  conn->rollback();
  if (r.rows.empty()) throw common::InvalidValue("Cliente nao encontrado em public.cd_clientes.");
  return client_of_row(r.rows[0], suffix);
}

// Returns the reason for a refusal, or nullopt when the client may be loaded. The checks on the
// row's own fields come first, so an inactive client costs no connection probe.
std::optional<std::string> validate_manual_client(const ManualClient& client, bool require_pbf, bool esus_prechecked) {
  if (!client.ativo) return "Cliente inativo em cd_clientes.";
  if (require_pbf && client.co_ibge.empty()) return "IBGE do cliente nao configurado.";
  // manual_clients_for_task has already probed all its clients in one call and passes true, which
  // spares one probe per client.
  if (!esus_prechecked) {
    bool active = false;
    try {
      active = pec::active_esus_bases({client.base}).count(client.base) > 0;
    } catch (const std::exception& e) {
      // A check that could not be made is no inactive connection.
      return "Conexão e-SUS APS indisponível: " +
             run_failure_text(e, "Conexão e-SUS APS indisponível para " + client.base);
    }
    if (!active) return "Conexão e-SUS APS inativa.";
  }
  return std::nullopt;
}

std::pair<std::vector<ManualClient>, std::vector<std::string>> manual_clients_for_task(bool require_pbf) {
  // A register or a connection probe that cannot be read offers no client;
  // the one skipped entry says why.
  db::Rows candidates;
  std::set<std::string> active;
  try {
    auto conn = db::connect();
    // COALESCE keeps rows whose alias, base or id is null: comparing null with <> gives null, and
    // WHERE would drop them.
    auto r = conn->exec(
        "SELECT id_cliente, base, nome, populacao_ibge, co_ibge, ativo, alias FROM public.cd_clientes "
        "WHERE ativo IS TRUE AND COALESCE(btrim(alias), '') <> 'admin' AND COALESCE(btrim(base), '') <> 'admin' "
        "AND COALESCE(id_cliente, 0) <> 1 ORDER BY nome");
    conn->rollback();
    candidates = std::move(r.rows);
    std::vector<std::string> bases;
    for (const auto& row : candidates) bases.push_back(trim(text_of(row.value("base", json(nullptr)))));
    // One call covers all the bases. A failure here ends in the catch below, which returns no
    // clients and a single reason.
    active = pec::active_esus_bases(bases);
  } catch (const std::exception& e) {
    return {{}, {run_failure_text(e, "Clientes da carga manual indisponiveis")}};
  }
  std::vector<ManualClient> clients;
  std::vector<std::string> skipped;
  for (const auto& row : candidates) {
    const std::string base = trim(text_of(row.value("base", json(nullptr))));
    // Rows with an empty or unusable base, and clients whose connection is not active, are left
    // out without an entry in `skipped`. Only clients past these tests can add a reason.
    if (base.empty()) continue;
    std::string suffix;
    try {
      suffix = db::safe_base_suffix(base);
    } catch (...) {
      continue;
    }
    if (!active.count(suffix)) continue;
    try {
      ManualClient c = client_of_row(row, suffix);
      if (auto why = validate_manual_client(c, require_pbf, true)) {
        skipped.push_back((c.nome.empty() ? base : c.nome) + ": " + *why);
      } else {
        clients.push_back(c);
      }
    } catch (const std::exception& e) {
      // One client's bad row costs only that client; the others are still offered.
      skipped.push_back(base + ": " + run_failure_text(e, "Cliente " + base + " fora da carga manual"));
    }
  }
  return {clients, skipped};
}


// Opens a run and returns its id, or 0 when the insert gave no row back. The caller must queue a
// job for the run or close it, since the row says "running" from here on.
long long manual_start_execution(const std::string& task, const std::string& periodo, bool clear_previous_log,
                                 const std::string& clear_previous_base) {
  // Ends that the database did not take before are written first, so a run
  // that already ended does not count as running.
  settle_unrecorded_ends();
  _ensure_quorvel_tables();
  // Whatever went silent before this start is closed first.
  quorvel_mark_stale_running(QUORVEL_RUNNING_STALE_AFTER_SECONDS, true);
  auto conn = db::connect();
  // Done before the new row exists, so the clearing cannot take the new run with it.
  if (clear_previous_log) clear_previous_runs(*conn, task, clear_previous_base);
  const std::string message = clear_previous_base.empty() ? "Disparo iniciado para todos os clientes"
                                                          : "Disparo manual iniciado para o cliente " + clear_previous_base;
  // pid and instancia together mark the run as this process's own; own_open_runs finds what is
  // left open by the same pair.
  auto r = conn->exec(
      "INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, started_at, updated_at, pid, message, "
      "instancia) VALUES ($1, $2, 'running', now(), now(), $3, $4, $5::BIGINT) RETURNING id_execucao",
      {task, periodo, static_cast<long long>(::getpid()), message, db::Param(hold_process_instance())});
  // Committed before the caller queues the job, so the pool's thread, on a connection of its own,
  // finds the row.
  conn->commit();
  return r.rows.empty() ? 0 : r.rows[0]["id_execucao"].get<long long>();
}

void manual_finish_execution(long long run_id, const std::string& status, const std::string& message) {
  // 0 is what manual_start_execution returns when no run was recorded, so there is nothing to
  // close.
  if (run_id == 0) return;
  try {
    // One close: a closed run leaves nothing of it open behind it, and a run
    // closed already (by the service's stop, a recovery) keeps its close.
    auto conn = db::connect();
    // False when the run is closed already: nothing is written then, and the first close keeps its
    // status and message.
    if (touch_run(*conn, run_id, "o fim (" + status + ")")) {
      close_what_the_run_left(*conn, run_id, message, message);
      conn->exec(
          "UPDATE public.carga_quorvel_execucoes SET status = $2, message = $3, finished_at = now(), "
          "updated_at = now() WHERE id_execucao = $1",
          {run_id, status, message});
    }
    conn->commit();
  } catch (const std::exception&) {
    // The end is kept in memory so that settle_unrecorded_ends can write it later. It is also
    // rethrown, and callers that swallow the exception rely on the end having been remembered.
    remember_unrecorded_end(run_id, status, message, true);
    throw;
  }
  // Only after the commit: an end still remembered would be written again later, and one forgotten
  // earlier would be lost if the commit failed.
  forget_unrecorded_end(run_id);
}

namespace {

// The global load lock, tried every second for up to `wait` seconds while
// no stop is asked; throws SchedulerAlreadyRunning when it stays held.
LockHandle execution_lock_unless_stopped(double wait) {
  // The steady clock keeps the wait's length right when the system time is changed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
  while (true) {
    try {
      return acquire_carga_execution_lock(config::paths().base_dir, 0);
    } catch (const SchedulerAlreadyRunning&) {
      const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
      // Sleeps one second or what is left, if less: with 0.4 s to go it sleeps 0.4 s and tries a
      // last time. A wait of 0 gives exactly one try. The bare throw passes on the lock's own
      // exception.
      if (left <= 0 || !pause_unless_stopped(std::min(1.0, left)) || loads_stop_requested()) throw;
    }
  }
}

}  // namespace

// Returns false when the job never began, in which case the run has been closed here if the
// database took it. Exceptions of the job itself pass through to the caller.
bool run_with_execution_lock(long long run_id, const std::function<void()>& job) {
  // Declared before the lock handle, so it is destroyed after it, and it also covers the wait for
  // the lock. wait_for_manual_loads therefore counts loads that are only waiting.
  const HeldLoad held(run_id);
  // Seconds, one hour when the variable is not set. A negative setting becomes 0, which means a
  // single try.
  const double wait = static_cast<double>(std::max(0LL, env_int("QUORVEL_BUILD_MANUAL_LOCK_WAIT_SECONDS", 3600)));
  LockHandle lock;
  try {
    // Throws what a lock that stays held throws, so a stop and a timeout share the handler below,
    // which tells them apart by asking for the stop again.
    if (loads_stop_requested()) throw SchedulerAlreadyRunning(carga_execution_lock_path(config::paths().base_dir));
    lock = execution_lock_unless_stopped(wait);
  } catch (const SchedulerAlreadyRunning&) {
    // A job the stop reached before it began ends as stopped, beginning nothing.
    try {
      // A failure to write this close may be swallowed: manual_finish_execution has remembered the
      // end before it throws.
      manual_finish_execution(run_id, "error", loads_stop_requested() ? service_stopped_message() : MANUAL_LOCK_GAVE_UP);
    } catch (...) {
    }
    return false;
  }
  // Under the lock no other load runs: what an earlier job could not close
  // is closed before this one writes anything.
  settle_unrecorded_ends();
  job();
  return true;
}

namespace {

// These names are stored in the run's tarefa column, sent back in the answers and compared in
// manual_queue_size, so changing one also parts new runs from those already stored.
const char* kTaskPbf = "pbf_saude";
const char* kTaskProducao = "producao";
const char* kTaskLotacoes = "lotacoes_ativas";

// Why a pool took no job: the service's stop, else a full queue.
const char* not_queued_text() { return loads_stop_requested() ? MANUAL_SERVICE_STOPPING : MANUAL_QUEUE_FULL; }

// A job queued after its run was opened; one the pool does not take closes
// the run (false, `why` set to the refusal's words).
bool queue_or_close(ManualPool& pool, long long run_id, std::function<void()> job, std::string& why) {
  // The job runs after the request is over, so it must own what it uses; run id and job are held
  // by value.
  if (pool.submit([run_id, job = std::move(job)] { run_with_execution_lock(run_id, job); })) return true;
  why = not_queued_text();
  // A full queue gives the run and the caller the same words. At a stop the run gets the service's
  // stop message instead, while the caller reads that the service is stopping.
  manual_finish_execution(run_id, "error", why == MANUAL_QUEUE_FULL ? why : service_stopped_message());
  return false;
}

// The answer to a load asked for while the service stops.
std::optional<http::Response> refused_while_stopping() {
  if (!loads_stop_requested()) return std::nullopt;
  return refusal(MANUAL_SERVICE_STOPPING, 503);
}

// Turns a job's failure into a closed client row and a closed run. A job that returns normally has
// closed its run itself, so its result is not looked at.
void run_job_guarded(long long run_id, const std::string& task, const ManualClient& client,
                     const std::function<std::optional<bool>()>& job) {
  try {
    // A client whose PEC link was switched off after the job was queued
    // gets no row: the job closed the run "skipped" itself.
    job();
  } catch (const LoadStopped&) {
    // stopped by the service's stop, which closes what it left once it has ended
  } catch (const std::exception& e) {
    const std::string message = run_failure_text(e, "Carga manual " + task + " de " + client.base + " falhou");
    // The client's rows are ended before the run, so the run's close finds them finished with
    // their own message.
    quorvel_client_report(run_id, task, client.base, client.nome, task, "error", message);
    quorvel_client_finish(run_id, task, client.base, client.nome, "error", message);
    try {
      manual_finish_execution(run_id, "error", message);
    } catch (...) {
    }
  }
}

template <class F>
http::Response guarded(const std::string& prefix, F&& work) {
  try {
    if (auto stopping = refused_while_stopping()) return *stopping;
    // A known outage of the own database is told at once, as the pooled
    // routes tell it: the process's pool refuses its borrow at once while
    // one look at a time finds the end; otherwise its try meets what the
    // route's own statements would, and tells the pool.
    db::pool().devolver(db::pool().emprestar());
    // Refusals that `work` returns pass unchanged; only exceptions are turned into answers.
    // std::invalid_argument must be caught first, because the std::exception handler would take it
    // as well.
    return work();
  } catch (const std::invalid_argument& e) {
    return refusal(e.what(), 400);
  } catch (const std::exception& e) {
    // The own database that cannot be used now is answered in the outage's
    // (or the refused login's) words, counted by the process's notice.
    if (db::refused_by_outage(e)) return refusal(db::own_database_text(e), db::own_database_status(e));
    // The caller sees the whole prefix; the failure's label loses the trailing colon and space, so
    // "Erro ao enfileirar PBF: " becomes "Erro ao enfileirar PBF".
    return refusal(prefix + run_failure_text(e, prefix.substr(0, prefix.find_last_not_of(": ") + 1)), 500);
  }
}

http::Response queue_pbf_manual(http::Request& request) {
  return guarded("Erro ao enfileirar PBF: ", [&]() -> http::Response {
    // Asked again because the look at the database in guarded may take a while, and a stop can
    // arrive in between.
    if (auto stopping = refused_while_stopping()) return *stopping;
    const json body = body_of(request);
    // body["base"] is read only when value() found something truthy, so the key exists; operator[]
    // on a const object must not be given a missing key.
    const std::string base = false_like(body.value("base", json(nullptr))) ? "" : trim(text_of(body["base"]));
    const std::string vigencia = settings::valid_vigencia(settings::AnyValue(body.value("vigencia", json(nullptr))));
    if (vigencia.empty()) return refusal("Vigência inválida para PBF.", 400);
    const long long limit = pbf_limit(body.value("limit", json(nullptr)));
    const ManualClient client = manual_client_info(base);
    // Everything that can refuse the request is checked before the run is opened, so a refused
    // request leaves no run row behind.
    if (auto why = validate_manual_client(client, true)) return refusal(*why, 409);
    const long long run_id = manual_start_execution(kTaskPbf, vigencia, clear_previous(body), client.base);
    if (run_id == 0) return refusal("Não foi possível registrar a execução PBF.", 500);
    std::string why;
    // The outer lambda copies its values because it outlives this request. The inner one may take
    // references, as it runs and ends within the outer call.
    if (!queue_or_close(pbf_pool(), run_id, [run_id, client, vigencia, limit] {
          run_job_guarded(run_id, kTaskPbf, client, [&]() -> std::optional<bool> {
            if (!manual_jobs().pbf) throw common::UserError("Carga PBF indisponivel nesta versao.");
            return manual_jobs().pbf(run_id, client, vigencia, limit);
          });
        }, why))
      return refusal(why, why == MANUAL_QUEUE_FULL ? 409 : 503);
    // Says only that the load is queued; its outcome is recorded later under id_execucao.
    return answer(json{{"status", true}, {"message", "Carga PBF enfileirada no serviço dedicado."},
                       {"id_execucao", run_id}, {"task", kTaskPbf}, {"base", client.base}, {"vigencia", vigencia}});
  });
}

// Follows the same steps as queue_pbf_manual, but needs no IBGE code and stores the year as the
// run's period.
http::Response queue_producao_manual(http::Request& request) {
  return guarded("Erro ao enfileirar produção: ", [&]() -> http::Response {
    if (auto stopping = refused_while_stopping()) return *stopping;
    const json body = body_of(request);
    const std::string base = false_like(body.value("base", json(nullptr))) ? "" : trim(text_of(body["base"]));
    const long long year = producao_year(body.value("year", json(nullptr)));
    const long long limit = producao_limit(body.value("limit", json(nullptr)));
    const ManualClient client = manual_client_info(base);
    if (auto why = validate_manual_client(client)) return refusal(*why, 409);
    const long long run_id = manual_start_execution(kTaskProducao, std::to_string(year), clear_previous(body), client.base);
    if (run_id == 0) return refusal("Não foi possível registrar a execução de produção.", 500);
    std::string why;
    if (!queue_or_close(producao_pool(), run_id, [run_id, client, year, limit] {
          run_job_guarded(run_id, kTaskProducao, client, [&]() -> std::optional<bool> {
            if (!manual_jobs().producao) throw common::UserError("Carga de produção indisponivel nesta versao.");
            return manual_jobs().producao(run_id, client, year, limit);
          });
        }, why))
      return refusal(why, why == MANUAL_QUEUE_FULL ? 409 : 503);
    return answer(json{{"status", true}, {"message", "Carga de produção enfileirada no serviço dedicado."},
                       {"id_execucao", run_id}, {"task", kTaskProducao}, {"base", client.base}, {"year", year}});
  });
}

// Loads the clients one after another under a single run. A client's failure is recorded and the
// next one goes on; the run is closed once, at the end, with the counts.
void run_lotacoes_manual_group(long long run_id, const std::vector<ManualClient>& clients) {
  int ok = 0, failed = 0, ignored = 0;
  try {
    for (const auto& c : clients) {
      // Outside the inner try, so a stop raised here ends the whole group instead of counting as
      // this client's failure.
      stop_point();
      std::optional<bool> outcome;
      try {
        if (!manual_jobs().profissionais) throw common::UserError("Carga de lotações ativas indisponivel nesta versao.");
        outcome = manual_jobs().profissionais(run_id, c);
      } catch (const std::exception& e) {
        const std::string message = run_failure_text(e, "Carga de lotações ativas de " + c.base + " falhou");
        manual_client_report(run_id, kTaskLotacoes, c.base, c.nome, kTaskLotacoes, "error", message);
        manual_client_finish(run_id, kTaskLotacoes, c.base, c.nome, "error", message);
        outcome = false;
      }
      if (outcome && *outcome) {
        ++ok;
      } else if (outcome) {
        ++failed;
      } else {
        // The job wrote nothing for this client, so its "pending" row from the queueing is closed
        // here.
        ++ignored;
        const std::string msg = "Cliente indisponível para a carga de lotações ativas.";
        manual_client_report(run_id, kTaskLotacoes, c.base, c.nome, kTaskLotacoes, "ignored", msg);
        manual_client_finish(run_id, kTaskLotacoes, c.base, c.nome, "ignored", msg);
      }
    }
  } catch (const LoadStopped&) {
    return;  // the service's stop closes what it left once it has ended
  } catch (const std::exception& e) {
    manual_finish_execution(run_id, "error",
                            "Falha ao processar lotações ativas: " + run_failure_text(e, "Carga de lotações ativas falhou"));
    return;
  }
  // 3 loaded and 1 failed give "partial"; 0 and 2 give "error"; 2 and 0 give "success" even with
  // ignored clients; with only ignored clients the run is "skipped".
  const std::string status = ok > 0 && failed > 0 ? "partial" : failed > 0 ? "error" : ok > 0 ? "success" : "skipped";
  manual_finish_execution(run_id, status,
                          "Lotações ativas: " + std::to_string(ok) + " sucesso(s), " + std::to_string(failed) +
                              " falha(s) e " + std::to_string(ignored) + " ignorado(s).");
}

http::Response queue_lotacoes_ativas_manual(http::Request& request) {
  return guarded("Erro ao enfileirar lotações ativas: ", [&]() -> http::Response {
    if (auto stopping = refused_while_stopping()) return *stopping;
    const json body = body_of(request);
    const std::string raw = false_like(body.value("base", json(nullptr))) ? "" : trim(text_of(body["base"]));
    std::string lowered = raw;
    // The cast matters: tolower is undefined for the negative values a plain char can hold for
    // accented bytes.
    for (auto& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool all = lowered == "todos" || lowered == "all";
    std::vector<ManualClient> clients;
    std::vector<std::string> skipped;
    if (all) {
      std::tie(clients, skipped) = manual_clients_for_task(false);
    } else {
      const ManualClient client = manual_client_info(raw);
      if (auto why = validate_manual_client(client)) return refusal(*why, 409);
      clients.push_back(client);
    }
    // Reached empty only for a request for all clients; a single client that is unfit was refused
    // above.
    if (clients.empty()) {
      std::string msg = "Nenhum cliente apto para disparo manual de lotações ativas.";
      if (!skipped.empty()) {
        msg += " ";
        // The message shows at most three reasons, parted by bars; the whole list goes into
        // "skipped".
        for (size_t i = 0; i < skipped.size() && i < 3; ++i) msg += (i ? " | " : "") + skipped[i];
      }
      return answer(json{{"status", false}, {"message", msg}, {"skipped", skipped}}, 409);
    }
    const long long run_id =
        manual_start_execution(kTaskLotacoes, local_date_iso(), clear_previous(body), all ? "" : clients[0].base);
    if (run_id == 0) return refusal("Não foi possível registrar a execução de lotações ativas.", 500);
    try {
      // Queued clients wait as "pending"; each job's start marks its own
      // client running from that moment.
      for (const auto& c : clients) {
        // Written before the submit: afterwards the job could already be running, and "pending"
        // would overwrite its progress.
        manual_client_report(run_id, kTaskLotacoes, c.base, c.nome, kTaskLotacoes, "pending",
                             "Aguardando na fila de lotações ativas.");
      }
      if (!lotacoes_pool().submit([run_id, clients] {
            run_with_execution_lock(run_id, [&] { run_lotacoes_manual_group(run_id, clients); });
          }))
        throw common::UserError(not_queued_text());
    } catch (const std::exception& e) {
      const std::string t = run_failure_text(e, "Falha ao enfileirar lotações ativas");
      // The job was not queued, so nothing else will end the pending rows written above.
      for (const auto& c : clients) {
        try {
          manual_client_report(run_id, kTaskLotacoes, c.base, c.nome, kTaskLotacoes, "error", t);
          manual_client_finish(run_id, kTaskLotacoes, c.base, c.nome, "error", t);
        } catch (const std::exception&) {
          // the run's close below still ends every open client row
        }
      }
      // Told apart by text, so this branch and the queue-full one depend on run_failure_text
      // handing the refusal's words back unchanged.
      if (t == MANUAL_SERVICE_STOPPING) {
        manual_finish_execution(run_id, "error", service_stopped_message());
        return refusal(MANUAL_SERVICE_STOPPING, 503);
      }
      manual_finish_execution(run_id, "error", "Falha ao enfileirar lotações ativas: " + t);
      if (t == MANUAL_QUEUE_FULL) return refusal(MANUAL_QUEUE_FULL, 409);
      // Other failures go on to guarded, which picks the status and words of the answer.
      throw;
    }
    json started = json::array();
    for (const auto& c : clients) started.push_back(json{{"base", c.base}, {"nome", c.nome}, {"id_execucao", run_id}});
    return answer(json{{"status", true},
                       {"message", "Carga de lotações ativas enfileirada para " + std::to_string(clients.size()) +
                                       " cliente(s)."},
                       {"id_execucao", run_id},
                       {"task", kTaskLotacoes},
                       {"base", all ? "Todos" : clients[0].base},
                       {"started", started},
                       {"skipped", skipped}});
  });
}

}  // namespace

void take_manual_loads_again() {
  // The stop request is lifted before the pools open: a job taken while it still stood would be
  // closed as stopped by run_with_execution_lock.
  resume_loads();
  pbf_pool().reopen();
  lotacoes_pool().reopen();
  producao_pool().reopen();
}

void add_manual_routes(http::Application& app) {
  // Lets a service built again in the same process take loads after an earlier stop.
  take_manual_loads_again();
  auto route = [](const char* path, http::Handler handler) {
    http::Route r;
    r.methods = {"POST"};
    r.pattern = path;
    r.handler = std::move(handler);
    return r;
  };
  // Routes placed after the catch-all would never be reached, because it would match first.
  app.router().insert_before_catch_all(route("/quorvel/pbf-manual", queue_pbf_manual));
  app.router().insert_before_catch_all(route("/quorvel/lotacoes-ativas-manual", queue_lotacoes_ativas_manual));
  app.router().insert_before_catch_all(route("/quorvel/producao-manual", queue_producao_manual));
}

// Counts waiting jobs, not the running one. Any name other than the PBF and production tasks gets
// the active-allocation queue.
size_t manual_queue_size(const std::string& task) {
  if (task == kTaskPbf) return pbf_pool().queued();
  if (task == kTaskProducao) return producao_pool().queued();
  return lotacoes_pool().queued();
}

void stop_taking_manual_loads() {
  // Asked for first, so that a submit refused by a stopped pool is already explained as a stop by
  // not_queued_text, not as a full queue.
  request_loads_stop();
  pbf_pool().stop_taking();
  lotacoes_pool().stop_taking();
  producao_pool().stop_taking();
}

// Returns the runs still waiting or running at the deadline, empty when all have ended. The join
// of the pools' threads shares the same deadline, so it adds no time of its own.
std::vector<long long> wait_for_manual_loads(std::chrono::steady_clock::time_point deadline) {
  std::vector<long long> running;
  {
    std::unique_lock<std::mutex> guard(under_way().lock);
    under_way().ended.wait_until(guard, deadline, [] { return under_way().runs.empty(); });
    running.assign(under_way().runs.begin(), under_way().runs.end());
  }
  // a pool's thread whose job has ended is joined; one still running is left with its job
  for (ManualPool* pool : {&pbf_pool(), &lotacoes_pool(), &producao_pool()}) pool->join_until(deadline);
  return running;
}

namespace {

// The runs this process opened that are still open, but `running`: read
// under the key it used, whoever holds the key's lock now (the process
// leaves), in the stop's time.
std::vector<long long> own_open_runs(const std::vector<long long>& running) {
  // Without a key this process has opened no run, so there is nothing to look for.
  const std::optional<long long> key = used_process_instance_key();
  if (!key) return {};
  auto conn = db::connect();
  // to_regclass gives null for a table that does not exist, so a database without the tables
  // yields an empty list instead of a failed query.
  const auto present = conn->exec("SELECT to_regclass('public.carga_quorvel_execucoes') IS NOT NULL AS ok");
  if (present.rows.empty() || !present.rows[0]["ok"].get<bool>()) return {};
  // The pid alone is not enough, since the system reuses pids; the instance key parts this
  // process's runs from those of an earlier one with the same number.
  const auto r = conn->exec(
      "SELECT id_execucao FROM public.carga_quorvel_execucoes WHERE pid = $1 AND instancia = $2::BIGINT "
      "AND status IN ('running', 'pending') ORDER BY id_execucao",
      {static_cast<long long>(::getpid()), *key});
  conn->rollback();
  std::vector<long long> ids;
  for (const auto& row : r.rows) {
    const long long id = row["id_execucao"].get<long long>();
    if (std::find(running.begin(), running.end(), id) == running.end()) ids.push_back(id);
  }
  return ids;
}

}  // namespace

void close_stopped_manual_loads(const std::vector<long long>& running, std::chrono::steady_clock::time_point deadline,
                                bool process_leaves) {
  if (!running.empty())
    say("Servico de cargas parando: " + std::to_string(running.size()) + " carga(s) nao terminaram a tempo" +
        (process_leaves ? "; encerradas com o processo." : "; ficam para a recuperacao do proximo inicio."));
  // The own database away: tried again until it answers or the stop's time is over.
  std::vector<long long> ids;
  bool read = false;
  while (!read) {
    try {
      // When the process leaves, nothing is held back and the runs still going are closed too.
      // Otherwise they are left out, because their threads live on and may still write.
      ids = own_open_runs(process_leaves ? std::vector<long long>{} : running);
      read = true;
    } catch (const std::exception& e) {
      // Only an outage that is expected to pass is worth another try; any other error, or the end
      // of the time, leaves the runs to the next start.
      if (!db::own_database_answers_later(e) || std::chrono::steady_clock::now() >= deadline) {
        say(std::string("Servico de cargas parando: as execucoes abertas deste processo nao foram lidas (") +
            e.what() + "); ficam para a recuperacao do proximo inicio do servico de cargas.");
        break;
      }
      db::put_off_by_outage(e);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  if (!ids.empty()) {
    say("Servico de cargas parando: " + std::to_string(ids.size()) + " carga(s) encerrada(s) como interrompida(s).");
    quorvel_close_open_runs(ids, "error", service_stopped_message(), SERVICE_STOPPED_CAUSE, true);
  }
  // What the own database did not take now is left to the next start's recovery.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // `left` is negative once the deadline has passed; it is raised to 0 so that no negative wait is
  // handed on.
  settle_unrecorded_ends_within(std::max(left, std::chrono::milliseconds(0)));
  // Comes last: the ends that could still be written have had their try just above.
  stop_retrying_unrecorded_ends();
}

// Stops the pools for a process that lives on. The wait for the loads and the closing each get
// their own five seconds, so the two budgets add up to about ten.
void shutdown_manual_pools() {
  stop_taking_manual_loads();
  const auto now = std::chrono::steady_clock::now();
  const std::vector<long long> running = wait_for_manual_loads(now + std::chrono::seconds(5));
  close_stopped_manual_loads(running, std::chrono::steady_clock::now() + std::chrono::seconds(5), false);
}

}  // namespace quorvel::loads
