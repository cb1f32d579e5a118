// A session advisory lock of the own database held for a piece of work, on a
// connection of its own, that its holder knows it still holds whenever it
// writes.
//
// A session lock lives as long as its session: a session the server ends
// (pg_terminate_backend, idle_session_timeout, a restart) or that the network
// cuts (a NAT's or a firewall's idle limit, a relay) frees it at once and
// says nothing to the holder, whose session sits idle. So the lock's session
// is kept alive (TCP keepalives; no idle_session_timeout or
// idle_in_transaction_session_timeout on it, whatever the database or the
// role set) and looked at: a thread of the lock asks its session every
// WATCH_PAUSE whether the server still grants it the lock (pg_locks, its own
// backend), each look held to LOOK_BOUND (a session whose server leaves so
// simple a question unanswered that long is given up, and its lock with it). A look that fails or finds the lock
// gone marks it lost for good (a lost lock is never taken again behind its
// holder's back: what it guarded may have been taken by another meanwhile),
// logs one warning in words and closes the session.
//
// The holder asks before each write (ensure_held, which looks at once and
// throws LockLost in words), and its writing transactions carry a fence: a
// lock whose work is in force on the thread (InForce) makes fence_writes()
// take, in the writing transaction, a shared transaction lock on the lock's
// fence key and check there that the lock is still granted to the holder's
// backend. A new holder of the same lock waits, once it has the lock, for the
// fence key alone (exclusive, released at once): so no writing transaction
// of a former holder that passed its check can commit after the new holder
// begins, and none that begins after the loss passes it. Never two writers
// under one lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/user_error.hpp"
#include "db/connection.hpp"

namespace quorvel::db {

// The key of a session advisory lock: two int4 halves (namespace, key), as
// pg_advisory_lock(integer, integer) takes them.
struct LockKey {
  static LockKey pair(int lock_namespace, int key);
  int lock_namespace = 0;
  int key = 0;
  // The lock's call arguments ("$1::integer, $2::integer") and their parameters.
  std::string arguments() const;
  Params params() const;
  // SQL condition on pg_locks row `alias` (its parameters after `first`):
  // the advisory lock of this key on the current database.
  std::string matches(const std::string& alias, int first) const;
  // The bigint key that fences the writes under the lock (see above).
  long long fence_key() const;
};

// The lock was lost under its holder (its session ended, was cut, or stopped
// answering); nothing more may be written under it.
class LockLost : public common::UserError {
public:
  using common::UserError::UserError;
};

class HeldLock {
public:
  static constexpr std::chrono::seconds WATCH_PAUSE{1};
  static constexpr std::chrono::seconds LOOK_BOUND{15};

  // The lock (exclusive), or none when another session holds it. `what`
  // names the lock in words ("o bloqueio da carga PBF deste cliente").
  // Throws the database's failure.
  static std::optional<HeldLock> try_take(const LockKey& key, const std::string& what);
  HeldLock(HeldLock&&) noexcept;
  HeldLock& operator=(HeldLock&&) noexcept;
  ~HeldLock();

  // Looks at the lock's session now: whether the server still grants it the lock.
  bool holds();
  // Throws LockLost in words when it no longer holds it.
  void ensure_held();
  // The words of the loss, once lost.
  std::optional<std::string> lost() const;
  // Runs `work` on the lock's session (no look runs meanwhile); its failure
  // counts as the loss of the session when the lock no longer holds after it.
  void with_session(const std::function<void(Connection&)>& work);
  // The backend of the lock's session.
  int holder_pid() const;
  // On `writer`'s open transaction: the fence (see above). Throws LockLost.
  void fence(Connection& writer);
  // Lets the lock go and closes its session.
  void release();

  // While alive, the writes of this thread are fenced by `lock` (fence_writes).
  class InForce {
  public:
    explicit InForce(HeldLock& lock);
    ~InForce();
    InForce(const InForce&) = delete;
    InForce& operator=(const InForce&) = delete;

  private:
    HeldLock* previous_;
  };

  struct State;

private:
  explicit HeldLock(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// For a lock taken on a session of the caller's own (a migration's, a
// preparer's): the session is kept from the server's idle limits, and
// asked whether it still holds `key` (false when it fails to answer);
// ensure_session_holds throws LockLost naming `what` when it does not.
void exempt_from_idle_limits(Connection& session);
bool session_holds(Connection& session, const LockKey& key);
void ensure_session_holds(Connection& session, const LockKey& key, const std::string& what);

// The fence of the lock in force on this thread on `writer`'s open
// transaction; nothing when none is.
void fence_writes(Connection& writer);
// Whether a lock is in force on this thread.
bool writes_fenced();

namespace detail {
// The pause between two looks of the locks taken from now on (tests).
void set_held_lock_watch_pause(std::chrono::milliseconds pause);
}  // namespace detail

}  // namespace quorvel::db
