/*
 * Holds a PostgreSQL advisory lock on a connection opened for it and keeps asking the server
 * whether that backend still has it. `try_take` opens the session, waits on the fence key and
 * starts a watcher thread. The watcher, `holds` and a failed `with_session` go through `look`,
 * which records a loss in the shared State, where the first loss recorded stays. Writers reach the
 * lock through a thread-local pointer set by `InForce`: `fence_writes` checks it inside their own
 * transaction. `release` stops and joins the watcher before it unlocks and closes the session.
 */
#include "db/held_lock.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <libpq-fe.h>

#include "db/pool.hpp"
#include "db/wait_bound.hpp"
#include "platform/log.hpp"

namespace quorvel::db {

namespace {

std::atomic<long long> g_watch_pause_ms{std::chrono::milliseconds(HeldLock::WATCH_PAUSE).count()};
thread_local HeldLock* g_in_force = nullptr;

// Must begin with the two characters `l.`, because `LockKey::matches` overwrites exactly those
// with the caller's alias.
const char* kDatabase = "l.database = (SELECT oid FROM pg_database WHERE datname = current_database())";

std::string arg(int n) { return "$" + std::to_string(n); }

// False for an empty result, a missing column or a SQL null as well: only a JSON true counts, so
// doubt reads as "not held".
bool first_true(const Result& r, const char* column) {
  return !r.rows.empty() && r.rows[0].value(column, nlohmann::ordered_json(false)) == nlohmann::ordered_json(true);
}

}  // namespace

// --- the key ---------------------------------------------------------------------

LockKey LockKey::pair(int lock_namespace, int key) {
  LockKey k;
  k.lock_namespace = lock_namespace;
  k.key = key;
  return k;
}

std::string LockKey::arguments() const { return "$1::integer, $2::integer"; }

Params LockKey::params() const { return {lock_namespace, key}; }

// `first` numbers the namespace's placeholder and the key takes the next: 2 gives $2 and $3. In
// pg_locks, objsubid 2 marks the two-integer form of advisory key, so the bigint fence key never
// matches here.
std::string LockKey::matches(const std::string& alias, int first) const {
  const std::string a = alias + ".";
  return a + "locktype = 'advisory' AND " + std::string(kDatabase).replace(0, 2, a) + " AND " + a +
         "classid = " + arg(first) + "::integer::oid AND " + a + "objid = " + arg(first + 1) + "::integer::oid AND " +
         a + "objsubid = 2";
}

// Namespace in the high 32 bits, key in the low 32: (1, 2) gives 4294967298. The casts to uint32
// stop a negative key from sign-extending over the namespace: (1, -1) gives 8589934591.
long long LockKey::fence_key() const {
  return static_cast<long long>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(lock_namespace)) << 32) |
                                static_cast<std::uint32_t>(key));
}

// --- the holder --------------------------------------------------------------------

struct HeldLock::State {
  // Guards `conn`, `lost` and `stopping` once the watcher runs, so a slow query on the session
  // holds up the other users of the lock. `key`, `what` and `pid` are set before the thread starts
  // and are then read without it.
  std::mutex m;
  std::condition_variable wake;
  std::unique_ptr<Connection> conn;
  LockKey key;
  std::string what;
  int pid = 0;
  std::optional<std::string> lost;
  bool stopping = false;
  std::chrono::milliseconds pause{1000};
  std::thread watcher;
};

namespace {

using State = HeldLock::State;

// With `s.m` held: the lock is lost for good, in words; its session closes.
void mark_lost(State& s, const std::string& cause, const std::exception* e) {
  // The first cause stays: later calls neither reword the loss nor log it again.
  if (s.lost) return;
  s.lost = "A sessão do banco de dados que guardava " + s.what + " " + cause +
           ": o bloqueio foi perdido e nada mais é gravado sob ele.";
  auto logger = log::channel("db");
  if (e)
    log::warn_with_trace(*logger, *e, "Bloqueio perdido: {}", *s.lost);
  else
    logger->warn("Bloqueio perdido: {}", *s.lost);
  if (s.conn) {
    try {
      s.conn->close();
    } catch (...) {
      // a session already gone has nothing left to close
    }
  }
}

// Whether the server grants the lock of `key` to the backend `pid` (an SQL
// expression); the key's parameters follow the first `first - 1`.
std::string held_by_sql(const LockKey& key, const std::string& pid, int first) {
  return "SELECT EXISTS (SELECT 1 FROM pg_locks l WHERE l.pid = " + pid + " AND l.granted AND " +
         key.matches("l", first) + ") AS held";
}

std::string held_on_own_session_sql(const LockKey& key) { return held_by_sql(key, "pg_backend_pid()", 1); }

// With `s.m` held: whether the server still grants the lock to its session.
bool look(State& s) {
  if (s.lost) return false;
  if (!s.conn || s.conn->closed()) {
    mark_lost(s, "terminou", nullptr);
    return false;
  }
  try {
    const WaitBound bound(HeldLock::LOOK_BOUND);
    const Result r = s.conn->exec(held_on_own_session_sql(s.key), s.key.params());
    if (first_true(r, "held")) return true;
    mark_lost(s, "já não o tem no servidor", nullptr);
  } catch (const std::exception& e) {
    mark_lost(s, "terminou ou deixou de responder", &e);
  }
  return false;
}

void watch(State* s) {
  pthread_setname_np(pthread_self(), "quorvel-lock");
  std::unique_lock<std::mutex> guard(s->m);
  while (!s->stopping && !s->lost) {
    // Waiting gives up the mutex, which lets other threads use the session between looks. The
    // predicate turns spurious wake-ups back into waiting, while `release` ends the pause early.
    s->wake.wait_for(guard, s->pause, [s] { return s->stopping; });
    if (s->stopping) break;
    look(*s);
  }
}

Keywords lock_session_keywords() {
  Keywords k = PoolQuorvel::KEEPALIVES();
  k["application_name"] = "quorvel-bloqueio";
  return k;
}

}  // namespace

HeldLock::HeldLock(std::shared_ptr<State> state) : state_(std::move(state)) {}
HeldLock::HeldLock(HeldLock&&) noexcept = default;
HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far goes first, its watcher joined, before the other's state moves in.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
HeldLock::~HeldLock() { release(); }

std::optional<HeldLock> HeldLock::try_take(const LockKey& key, const std::string& what) {
  auto s = std::make_shared<State>();
  s->key = key;
  s->what = what;
  s->pause = std::chrono::milliseconds(g_watch_pause_ms.load());
  s->conn = connect(lock_session_keywords());
  s->conn->set_autocommit(true);
  exempt_from_idle_limits(*s->conn);
  const Result r =
      s->conn->exec("SELECT pg_try_advisory_lock(" + key.arguments() + ") AS held, pg_backend_pid() AS pid", key.params());
  if (!first_true(r, "held")) {
    s->conn->close();
    return std::nullopt;
  }
  // `fence` later looks for this backend from the writer's session, where pg_backend_pid() would
  // name the writer instead.
  s->pid = r.rows[0]["pid"].get<int>();
  // A former holder's writing transaction that passed its fence ends before this holder begins.
  s->conn->exec("SELECT pg_advisory_lock($1::bigint)", {key.fence_key()});
  // Kept any longer, this exclusive lock would block the holder's own writers, whose `fence` asks
  // for the same key in shared mode from another session.
  s->conn->exec("SELECT pg_advisory_unlock($1::bigint)", {key.fence_key()});
  // Built before the thread starts, so that if starting it throws, the destructor still unlocks
  // and closes the session.
  HeldLock lock(s);
  // The raw pointer stays valid because `release` joins the thread before it lets go of the State.
  s->watcher = std::thread(watch, s.get());
  return lock;
}

bool HeldLock::holds() {
  if (!state_) return false;
  std::lock_guard<std::mutex> guard(state_->m);
  return look(*state_);
}

void HeldLock::ensure_held() {
  if (holds()) return;
  throw LockLost(lost().value_or("O bloqueio foi liberado: nada mais é gravado sob ele."));
}

std::optional<std::string> HeldLock::lost() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> guard(state_->m);
  return state_->lost;
}

// `work` runs with the mutex held, so it must not call `holds`, `lost`, `fence` or `release` on
// this lock: the mutex is not recursive and the thread would block itself.
void HeldLock::with_session(const std::function<void(Connection&)>& work) {
  std::unique_lock<std::mutex> guard(state_->m);
  if (state_->lost || !state_->conn) throw LockLost(state_->lost.value_or("O bloqueio foi liberado."));
  try {
    work(*state_->conn);
  } catch (const std::exception&) {
    look(*state_);
    throw;
  }
}

int HeldLock::holder_pid() const { return state_ ? state_->pid : 0; }

void HeldLock::fence(Connection& writer) {
  // The writer's own look at pg_locks below decides: a look on the lock's
  // session first would only add a query to each write.
  if (!state_) throw LockLost("O bloqueio foi liberado: nada mais é gravado sob ele.");
  if (const auto gone = lost()) throw LockLost(*gone);
  // Comes before the check and lasts until the writer's transaction ends. With the order reversed,
  // a new holder could pass the fence key between the check and this lock. Shared mode lets
  // several writers go on together.
  writer.exec("SELECT pg_advisory_xact_lock_shared($1::bigint)", {state_->key.fence_key()});
  // The backend is $1, so the key's two parameters become $2 and $3, which is why `first` is 2
  // below.
  Params params{state_->pid};
  for (auto& p : state_->key.params()) params.push_back(p);
  const Result r = writer.exec(held_by_sql(state_->key, "$1", 2), params);
  if (first_true(r, "held")) return;
  {
    std::lock_guard<std::mutex> guard(state_->m);
    mark_lost(*state_, "já não o tem no servidor", nullptr);
  }
  throw LockLost(*lost());
}

void HeldLock::release() {
  if (!state_) return;
  // Moving the state out makes a second call, or the destructor after a release, do nothing.
  const auto s = std::move(state_);
  {
    std::lock_guard<std::mutex> guard(s->m);
    // Set under the mutex so that the watcher cannot test it and then miss the notification. The
    // join below runs without the mutex, which the watcher needs in order to finish.
    s->stopping = true;
  }
  s->wake.notify_all();
  if (s->watcher.joinable()) s->watcher.join();
  std::lock_guard<std::mutex> guard(s->m);
  if (!s->conn) return;
  if (!s->lost && !s->conn->closed()) {
    try {
      const WaitBound bound(LOOK_BOUND);
      s->conn->exec("SELECT pg_advisory_unlock(" + s->key.arguments() + ")", s->key.params());
    } catch (...) {
      // closing the session lets the lock go in any case
    }
  }
  try {
    s->conn->close();
  } catch (...) {
  }
  s->conn.reset();
}

// Keeps the lock's address, so the lock must neither move nor end while this object lives. Nested
// ones restore the outer lock when destroyed in reverse order on the same thread.
HeldLock::InForce::InForce(HeldLock& lock) : previous_(g_in_force) { g_in_force = &lock; }
HeldLock::InForce::~InForce() { g_in_force = previous_; }

// No server-side idle limit ends a lock's session: it is idle by design.
void exempt_from_idle_limits(Connection& session) {
  // PostgreSQL knows idle_session_timeout from version 14 (140000) on; an older server would
  // refuse the SET.
  if (PQserverVersion(session.native()) >= 140000) session.exec("SET idle_session_timeout = 0");
  session.exec("SET idle_in_transaction_session_timeout = 0");
}

bool session_holds(Connection& session, const LockKey& key) {
  try {
    const WaitBound bound(HeldLock::LOOK_BOUND);
    return first_true(session.exec(held_on_own_session_sql(key), key.params()), "held");
  } catch (const std::exception& e) {
    log::warn_with_trace(*log::channel("db"), e, "A sessão de um bloqueio não respondeu à verificação");
    return false;
  }
}

void ensure_session_holds(Connection& session, const LockKey& key, const std::string& what) {
  if (session_holds(session, key)) return;
  throw LockLost("A sessão do banco de dados que guardava " + what +
                 " terminou ou o perdeu: nada mais é gravado sob ele.");
}

void fence_writes(Connection& writer) {
  if (g_in_force) g_in_force->fence(writer);
}

bool writes_fenced() { return g_in_force != nullptr; }

namespace detail {
void set_held_lock_watch_pause(std::chrono::milliseconds pause) { g_watch_pause_ms = pause.count(); }
}  // namespace detail

}  // namespace quorvel::db
