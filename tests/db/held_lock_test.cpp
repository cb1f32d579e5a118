// A session advisory lock held for a piece of work: one holder at a time,
// its session kept from the server's idle limit, its loss (the session
// ended by the server) told in words by its watch and by the holder's own
// look, never taken back behind the holder, and the writes it fences
// refused once it is lost, a new holder waiting for those that passed.
#include "db/held_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "db/db.hpp"
#include "support/own_db.hpp"
#include "support/soon.hpp"

namespace quorvel::testing {
namespace {

const db::LockKey kKey = db::LockKey::pair(47499, -7);
const char* kWhat = "o bloqueio de teste";

struct LockWorld {
  OwnDatabase own{"qheld"};
  LockWorld() { db::detail::set_held_lock_watch_pause(std::chrono::milliseconds(50)); }
  ~LockWorld() { db::detail::set_held_lock_watch_pause(db::HeldLock::WATCH_PAUSE); }
  // The server ends the session `pid`, as an operator would.
  void end_session(int pid) const { own.exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ", 10000)"); }
  bool session_gone(int pid) const {
    return db::fetch_all_alone("SELECT 1 FROM pg_stat_activity WHERE pid = $1", {pid}).empty();
  }
};

TEST(HeldLock, OneHolderAtATimeAndTheNextOnceItIsLetGo) {
  LockWorld w;
  auto first = db::HeldLock::try_take(kKey, kWhat);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->holds());
  EXPECT_FALSE(db::HeldLock::try_take(kKey, kWhat));
  EXPECT_TRUE(db::HeldLock::try_take(db::LockKey::pair(47499, -8), kWhat));  // another key
  first->release();
  EXPECT_TRUE(db::HeldLock::try_take(kKey, kWhat));
}

// The lock's session ended by the server: the watch finds it on its own, the
// holder's look throws the loss in words, another may take it, and the first
// holder never holds it again.
TEST(HeldLock, ALockWhoseSessionEndsIsToldLostAndNeverTakenBack) {
  LockWorld w;
  auto lock = db::HeldLock::try_take(kKey, kWhat);
  ASSERT_TRUE(lock);
  w.end_session(lock->holder_pid());
  ASSERT_TRUE(comes_true([&] { return lock->lost().has_value(); }, std::chrono::minutes(1),
                         std::chrono::milliseconds(20)));
  EXPECT_NE(lock->lost()->find(kWhat), std::string::npos) << *lock->lost();
  try {
    lock->ensure_held();
    ADD_FAILURE() << "a lost lock was taken for held";
  } catch (const db::LockLost& e) {
    EXPECT_EQ(std::string(e.what()), *lock->lost());
  }
  auto next = db::HeldLock::try_take(kKey, kWhat);
  ASSERT_TRUE(next);
  EXPECT_FALSE(lock->holds());
  EXPECT_TRUE(next->holds());
}

// The own database's idle limit ends every idle session but the lock's.
TEST(HeldLock, TheServersIdleLimitLeavesTheLocksSession) {
  LockWorld w;
  db::detail::set_held_lock_watch_pause(std::chrono::hours(1));  // no look keeps it busy meanwhile
  w.own.exec("ALTER DATABASE " + db::quote_ident(w.own.name()) + " SET idle_session_timeout = '1s'");
  auto lock = db::HeldLock::try_take(kKey, kWhat);
  ASSERT_TRUE(lock);
  auto idle = db::connect();
  const int idle_pid = idle->exec("SELECT pg_backend_pid() AS pid").rows[0]["pid"].get<int>();
  idle->commit();
  // the point: an idle session of the same database has been ended by its limit
  ASSERT_TRUE(comes_true([&] { return w.session_gone(idle_pid); }, std::chrono::minutes(1),
                         std::chrono::milliseconds(100)));
  EXPECT_FALSE(db::HeldLock::try_take(kKey, kWhat));
  EXPECT_TRUE(lock->holds());
  w.own.exec("ALTER DATABASE " + db::quote_ident(w.own.name()) + " RESET idle_session_timeout");
}

// A writing transaction fenced by the lock: one that passed its fence holds
// a new holder off until it commits; one begun after the loss is refused.
TEST(HeldLock, FencedWritesOfALostLockNeverOverlapTheNextHolder) {
  LockWorld w;
  w.own.exec("CREATE TABLE public.escritas (quem text)");
  auto lock = db::HeldLock::try_take(kKey, kWhat);
  ASSERT_TRUE(lock);
  auto writer = db::connect();
  {
    const db::HeldLock::InForce fenced(*lock);
    db::fence_writes(*writer);
  }
  writer->exec("INSERT INTO public.escritas VALUES ('primeiro')");
  w.end_session(lock->holder_pid());
  std::atomic<bool> taken{false};
  std::optional<db::HeldLock> next;
  std::thread taker([&] {
    next = db::HeldLock::try_take(kKey, kWhat);
    taken = true;
  });
  // the point: the new holder has the lock and waits on the fence
  const bool waits = comes_true(
      [&] {
        return !db::fetch_all_alone("SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                                    "AND objsubid = 1 AND ((classid::bigint << 32) | objid::bigint) = $1"
                                    " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
                                    {kKey.fence_key()})
                    .empty();
      },
      std::chrono::minutes(1), std::chrono::milliseconds(20));
  const bool taken_before_commit = taken.load();
  writer->commit();
  taker.join();
  EXPECT_TRUE(waits);
  EXPECT_FALSE(taken_before_commit);
  ASSERT_TRUE(next);
  // the former holder's next write is refused in words, and rolled back
  const db::HeldLock::InForce fenced(*lock);
  EXPECT_THROW(db::fence_writes(*writer), db::LockLost);
  writer->rollback();
  EXPECT_EQ(db::fetch_all_alone("SELECT quem FROM public.escritas").size(), 1u);
}

}  // namespace
}  // namespace quorvel::testing
