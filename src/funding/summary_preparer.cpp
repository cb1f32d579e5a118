#include "funding/summary_preparer.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <typeinfo>

#include "common/text.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "db/held_lock.hpp"
#include "db/wait_bound.hpp"
#include "funding/base_forms.hpp"
#include "funding/freshness.hpp"
#include "funding/monthly_reports.hpp"
#include "platform/join.hpp"
#include "platform/log.hpp"
#include "platform/program_end.hpp"
#include "settings/periods.hpp"
#include "settings/store.hpp"

namespace quorvel::funding {

namespace {

auto channel() { return log::channel("app.financeiro_cache_preparo"); }

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The error's type name as written in the code ("std::runtime_error").
std::string error_name(const std::exception& e) {
  int status = 0;
  char* readable = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && readable ? readable : typeid(e).name();
  std::free(readable);
  return out;
}

std::optional<Json> geral_row(const std::string& suffix, const std::string& period) {
  return db::fetch_one(
      "SELECT quadrimestre, payload, assinatura, updated_at FROM public.orvalis_360_geral_cache"
      " WHERE base IN ($1, $2) AND quadrimestre = $3 ORDER BY updated_at DESC LIMIT 1",
      {suffix, without_leading_underscores(suffix), period});
}

bool rows_are_records(const Json& list) {
  if (!list.is_array()) return false;
  return std::all_of(list.begin(), list.end(), [](const Json& r) { return r.is_object(); });
}

// At process exit the worker of the process's preparer is asked to stop and
// given a few seconds to leave a pass in hand, so that no pass still runs
// while the process's objects are torn down (the web program's shutdown does
// the same; a process that ends without it relies on this).
void stop_process_worker_at_exit() {
  const auto preparer = summary_preparer();
  preparer->stop();
  preparer->wait_stopped(5.0);
}

// Registered when the worker starts and again once it has run a pass: exit
// handlers run in the reverse order of their registration, interleaved with
// the teardown of what was created meanwhile, so the second registration
// also covers whatever the first pass created.
void guard_exit(std::once_flag& once) {
  std::call_once(once, [] { platform::at_program_end("o preparo dos resumos de financiamento", stop_process_worker_at_exit); });
}
std::once_flag started_guard, first_pass_guard;

}  // namespace

bool _prepare_target(const std::string& base, const std::string& period) {
  auto row = geral_row(base, period);
  if (!row) {
    if (!_finance_period_loaded(base, period)) return true;  // nothing to prepare
    row = Json{{"quadrimestre", period}, {"payload", Json::object()}, {"assinatura", Json::object()},
               {"updated_at", nullptr}};
  }
  const Json refreshed = _finance_refresh_geral_cache(base, *row);
  if (refreshed.value("geral_refresh_error", false)) return false;
  const Json payload = refreshed.contains("payload") ? refreshed["payload"] : Json();
  if (!payload.is_object()) return false;

  std::set<std::string> needed;
  if (payload.contains("equipes") && payload["equipes"].is_array())
    for (const auto& team : payload["equipes"]) {
      if (!team.is_object() || !team.contains("indicadores") || !team["indicadores"].is_object()) continue;
      for (const auto& [key, _] : team["indicadores"].items()) needed.insert(key);
    }
  const Json reports = _monthly_reports(base, period, needed);
  if (!reports.is_object()) return false;
  for (const auto& key : needed)
    if (!reports.contains(key) || !rows_are_records(reports[key])) return false;
  if (reports.contains(R6) && !r6_completo(reports[R6])) return false;
  return true;
}

void SummaryPreparer::Event::raise() {
  {
    std::lock_guard<std::mutex> g(m);
    set = true;
  }
  cv.notify_all();
}
void SummaryPreparer::Event::clear() {
  std::lock_guard<std::mutex> g(m);
  set = false;
}
bool SummaryPreparer::Event::is_set() {
  std::lock_guard<std::mutex> g(m);
  return set;
}
void SummaryPreparer::Event::wait_for(double seconds) {
  std::unique_lock<std::mutex> g(m);
  cv.wait_for(g, std::chrono::duration<double>(seconds), [this] { return set; });
}

SummaryPreparer::SummaryPreparer(Clock clock, Target target)
    : clock_(clock ? std::move(clock) : Clock(steady_seconds)),
      target_(target ? std::move(target) : Target(_prepare_target)) {}

void SummaryPreparer::put_locked(const PrepareKey& key, double ready, bool keep_existing) {
  const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& e) { return e.first == key; });
  if (it != pending_.end()) {
    if (!keep_existing) it->second = ready;
    return;
  }
  if (pending_.size() >= MAX_PENDING) pending_.erase(pending_.begin());
  pending_.emplace_back(key, ready);
}

bool SummaryPreparer::request_prepare(const Json& base, const Json& period) {
  const std::string quad = settings::valid_quad(period);
  if (quad.empty()) return false;
  std::string suffix;
  try {
    suffix = db::safe_base_suffix(base.is_null() ? std::string() : common::to_text(base));
  } catch (const std::exception&) {
    return false;
  }
  if (suffix.empty() || suffix == "_" || suffix == "_admin") return false;
  {
    std::lock_guard<std::mutex> g(guard_);
    put_locked({suffix, quad}, 0.0, true);
  }
  wake_.raise();
  return true;
}

std::vector<PrepareKey> SummaryPreparer::_take_ready(int limit) {
  const double now = clock_();
  std::vector<PrepareKey> out;
  std::lock_guard<std::mutex> g(guard_);
  for (auto it = pending_.begin(); it != pending_.end() && static_cast<int>(out.size()) < limit;) {
    if (it->second <= now) {
      out.push_back(it->first);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void SummaryPreparer::_retry(const PrepareKey& key) {
  const double ready = clock_() + RETRY_SECONDS;
  std::lock_guard<std::mutex> g(guard_);
  put_locked(key, ready, false);
}

void SummaryPreparer::_discover(db::Cursor& cur) {
  cur.execute(
      "WITH joined AS ("
      " SELECT g.base, g.quadrimestre, ROW_NUMBER() OVER (PARTITION BY g.base ORDER BY g.updated_at DESC) AS n"
      " FROM public.orvalis_360_geral_cache g"
      " JOIN public.cd_clientes c ON LTRIM(c.base, '_') = LTRIM(g.base, '_')"
      " WHERE c.ativo IS TRUE AND c.id_cliente <> 1 AND COALESCE(c.alias, '') <> 'admin')"
      " SELECT base, quadrimestre FROM joined WHERE n = 1 OR quadrimestre = $1 ORDER BY n, base",
      {settings::current_quad()});
  for (const auto& row : cur.fetchall()) request_prepare(row["base"], row["quadrimestre"]);
}

std::vector<std::pair<PrepareKey, double>> SummaryPreparer::pending() const {
  std::lock_guard<std::mutex> g(guard_);
  return pending_;
}

PassResult SummaryPreparer::prepare_once(bool scan, int limit) {
  PassResult result;
  // Each step's waits on the database (the lock's session with the scan, each
  // summary) end within STEP_WAIT_SECONDS, so the program's stop, which
  // joins this thread, never waits long for a database that does not answer.
  std::optional<db::WaitBound> step;
  const auto next_step = [&step] {
    step.reset();
    step.emplace(std::chrono::seconds(STEP_WAIT_SECONDS));
  };
  next_step();
  auto conn = db::connect();
  conn->set_autocommit(true);
  db::Cursor cur(*conn);
  const auto unlock = [&] {
    try {
      cur.execute("SELECT pg_advisory_unlock($1, $2)", {LOCK_NAMESPACE, LOCK_ID});
    } catch (const std::exception&) {
      // Closing the connection below ends the session and its lock.
    }
  };
  try {
    cur.execute("SELECT pg_try_advisory_lock($1, $2) AS acquired", {LOCK_NAMESPACE, LOCK_ID});
    const auto answer = cur.fetchone();
    if (!answer || !(*answer)["acquired"].is_boolean() || !(*answer)["acquired"].get<bool>()) {
      conn->close();
      return result;
    }
    result.locked = true;
    // The lock's session sits idle while each summary is prepared on
    // connections of their own: no idle limit of the server ends it, and it
    // is asked before each summary whether it still holds the lock, so that
    // no two preparers write at once.
    db::exempt_from_idle_limits(*conn);
    const db::LockKey key_of_lock = db::LockKey::pair(LOCK_NAMESPACE, LOCK_ID);
    try {
      if (scan) _discover(cur);
      const auto ready = _take_ready(std::max(limit, 1));
      for (auto at = ready.begin(); at != ready.end(); ++at) {
        const auto& key = *at;
        if (stop_.is_set()) break;
        next_step();
        if (!db::session_holds(*conn, key_of_lock)) {
          channel()->warn("Preparo dos resumos financeiros interrompido: a sessão que guardava o seu bloqueio "
                          "terminou; os resumos restantes ficam para a próxima rodada.");
          for (auto left = at; left != ready.end(); ++left) _retry(*left);
          break;
        }
        try {
          if (target_(key.first, key.second)) {
            ++result.prepared;
          } else {
            _retry(key);
            ++result.failed;
          }
        } catch (const std::exception& e) {
          _retry(key);
          ++result.failed;
          channel()->warn("Preparo dos resumos financeiros será repetido ({}).", error_name(e));
        }
      }
    } catch (...) {
      next_step();
      unlock();
      throw;
    }
    next_step();
    unlock();
  } catch (...) {
    conn->close();
    throw;
  }
  conn->close();
  return result;
}

bool SummaryPreparer::any_ready() {
  const double now = clock_();
  std::lock_guard<std::mutex> g(guard_);
  return std::any_of(pending_.begin(), pending_.end(), [&](const auto& e) { return e.second <= now; });
}

void SummaryPreparer::run() {
  while (!stop_.is_set()) {
    wake_.clear();
    bool scan = false;
    {
      std::lock_guard<std::mutex> g(guard_);
      scan = !scanned_ || clock_() - last_scan_ >= SCAN_INTERVAL_SECONDS;
    }
    bool acquired = false;
    try {
      const PassResult pass = prepare_once(scan, BATCH_SIZE);
      acquired = pass.locked;
      if (scan && pass.locked) {
        std::lock_guard<std::mutex> g(guard_);
        scanned_ = true;
        last_scan_ = clock_();
      }
    } catch (const std::exception& e) {
      // The database's reason goes with the line, in the failure's trace;
      // the own database away is told once by the process's outage notice.
      if (!db::put_off_by_outage(e))
        log::warn_with_trace(*channel(), e, "Preparo dos resumos financeiros indisponível ({}).", error_name(e));
    }
    if (this == summary_preparer().get()) guard_exit(first_pass_guard);
    wake_.wait_for(acquired && any_ready() ? 1.0 : 30.0);
  }
  {
    std::lock_guard<std::mutex> g(guard_);
    running_ = false;
  }
  ended_.notify_all();
}

bool SummaryPreparer::wait_stopped(double seconds) {
  std::unique_lock<std::mutex> g(guard_);
  return ended_.wait_for(g, std::chrono::duration<double>(seconds), [this] { return !running_; });
}

void SummaryPreparer::start() {
  std::lock_guard<std::mutex> g(guard_);
  if (running_) return;
  stop_.clear();
  running_ = true;
  auto self = shared_from_this();
  if (this == summary_preparer().get()) {
    channel();
    guard_exit(started_guard);
  }
  // A worker that left its loop before is at its very end: it is joined.
  platform::join_unless_own(worker_);
  worker_ = std::thread([self] { self->run(); });
  pthread_setname_np(worker_.native_handle(), std::string(PREPARER_THREAD_NAME).substr(0, 15).c_str());
}

void SummaryPreparer::stop_and_join() {
  stop();
  std::thread worker;
  {
    std::lock_guard<std::mutex> g(guard_);
    worker = std::move(worker_);
  }
  platform::join_unless_own(worker);
}

SummaryPreparer::~SummaryPreparer() { platform::join_unless_own(worker_); }

void SummaryPreparer::stop() {
  stop_.raise();
  wake_.raise();
}

bool SummaryPreparer::running() const {
  std::lock_guard<std::mutex> g(guard_);
  return running_;
}

std::shared_ptr<SummaryPreparer> summary_preparer() {
  static auto* instance = new std::shared_ptr<SummaryPreparer>(std::make_shared<SummaryPreparer>());
  return *instance;
}

}  // namespace quorvel::funding
