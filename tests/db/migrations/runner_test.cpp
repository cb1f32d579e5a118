// The wait for the migration lock while another installation's run holds it:
// said in a line within seconds, ended at once by its stop, given up at its
// caller's deadline, and over as soon as the other run lets the lock go,
// never holding a statement on the server meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/user_error.hpp"
#include "db/db.hpp"
#include "db/held_lock.hpp"
#include "db/identifiers.hpp"
#include "db/migrations/runner.hpp"
#include "db/wait_bound.hpp"
#include "support/own_db.hpp"
#include "support/soon.hpp"

namespace db = quorvel::db;
using namespace std::chrono_literals;
using quorvel::testing::comes_true;
using quorvel::testing::OwnDatabase;

namespace {

// Another installation's run: a session of its own holding the lock until released.
class OtherRun {
public:
  OtherRun() : conn_(db::connect()) {
    conn_->set_autocommit(true);
    conn_->exec("SELECT pg_advisory_lock($1, $2)", {db::MIGRATION_LOCK_NAMESPACE, db::MIGRATION_LOCK_ID});
  }
  ~OtherRun() { release(); }
  void release() {
    if (!conn_) return;
    conn_->close();
    conn_.reset();
  }

private:
  std::unique_ptr<db::Connection> conn_;
};

// The lines a wait said, and a stop the test gives it.
struct Watched {
  std::mutex lock;
  std::vector<std::string> lines;
  std::atomic<bool> stop{false};
  db::LockWait wait() {
    db::LockWait w;
    w.stopping = [this] { return stop.load(); };
    w.tell = [this](const std::string& line) {
      std::lock_guard<std::mutex> guard(lock);
      lines.push_back(line);
    };
    return w;
  }
  bool told() {
    std::lock_guard<std::mutex> guard(lock);
    return !lines.empty();
  }
  std::string first() {
    std::lock_guard<std::mutex> guard(lock);
    return lines.empty() ? "" : lines.front();
  }
};

// Sessions of the database waiting on an advisory lock (a statement held on the server).
long long waiting_on_the_lock(const OwnDatabase& own) {
  const auto row = db::fetch_one_alone(
      "SELECT count(*)::BIGINT AS n FROM pg_locks l JOIN pg_database d ON d.oid = l.database"
      " WHERE l.locktype = 'advisory' AND NOT l.granted AND d.datname = $1",
      {own.name()});
  return row ? (*row)["n"].get<long long>() : -1;
}

enum class End { stop, deadline, release };
struct Case {
  const char* name;
  End end;
};

class MigrationLockWait : public ::testing::TestWithParam<Case> {};

TEST_P(MigrationLockWait, IsSaidAndEndsAsItsCallerAsks) {
  const Case c = GetParam();
  OwnDatabase own("qmiglock");
  OtherRun other;
  Watched watched;
  const db::LockWait wait = watched.wait();
  auto run = std::async(std::launch::async, [&]() -> std::string {
    std::optional<db::WaitBound> bound;
    if (c.end == End::deadline) bound.emplace(db::LOCK_WAIT_TOLD_AFTER + 3s);
    try {
      db::MigrationLock lock(wait);
      const auto row = db::fetch_one_alone(
          "SELECT count(*)::BIGINT AS n FROM pg_locks WHERE locktype = 'advisory' AND granted"
          " AND classid = $1 AND objid = $2 AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
          {db::MIGRATION_LOCK_NAMESPACE, db::MIGRATION_LOCK_ID});
      return "held by " + std::to_string(row ? (*row)["n"].get<long long>() : -1);
    } catch (const db::MigrationStopped& e) {
      return std::string("stopped: ") + e.what();
    } catch (const quorvel::common::UserError& e) {
      return std::string("refused: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  });

  // Within seconds the wait is said, naming the other installation's migration.
  const bool told = comes_true([&] { return watched.told(); }, 30s, 50ms);
  if (!told) other.release();  // a wait that goes on ends before the test does
  ASSERT_TRUE(told) << "the wait was never said";
  EXPECT_EQ(watched.first().rfind(db::MIGRACAO_AGUARDANDO, 0), 0u) << watched.first();
  EXPECT_EQ(waiting_on_the_lock(own), 0) << "the wait holds a statement on the server";

  if (c.end == End::stop) watched.stop = true;
  if (c.end == End::release) other.release();
  const bool ended = run.wait_for(30s) == std::future_status::ready;
  if (!ended) other.release();  // the wait goes on otherwise: let it end before the test does
  ASSERT_TRUE(ended) << "the wait did not end";
  const std::string outcome = run.get();
  switch (c.end) {
    case End::stop:
      EXPECT_EQ(outcome.rfind("stopped: ", 0), 0u) << outcome;
      break;
    case End::deadline:
      EXPECT_EQ(outcome, std::string("refused: ") + db::MIGRACAO_OCUPADA);
      break;
    case End::release:
      EXPECT_EQ(outcome, "held by 1");
      break;
  }
  EXPECT_EQ(waiting_on_the_lock(own), 0);
}

// The own database's idle limit ends idle sessions, never the run's lock
// session, idle while the run works on others: no second run takes the lock.
TEST(MigrationLockHeld, TheOwnDatabasesIdleLimitLeavesTheRunsLock) {
  OwnDatabase own("qmigidle");
  own.exec("ALTER DATABASE " + db::quote_ident(own.name()) + " SET idle_session_timeout = '1s'");
  Watched watched;
  db::MigrationLock lock(watched.wait());
  auto idle = db::connect();
  const int idle_pid = idle->exec("SELECT pg_backend_pid() AS pid").rows[0]["pid"].get<int>();
  idle->commit();
  // the point: an idle session opened after the lock has been ended by the limit
  const bool limit_passed = comes_true(
      [&] { return db::fetch_all_alone("SELECT 1 FROM pg_stat_activity WHERE pid = $1", {idle_pid}).empty(); }, 60s,
      100ms);
  auto other = db::connect();
  other->set_autocommit(true);
  const auto taken = other->exec("SELECT pg_try_advisory_lock($1, $2) AS ok",
                                 {db::MIGRATION_LOCK_NAMESPACE, db::MIGRATION_LOCK_ID});
  other->close();
  own.exec("ALTER DATABASE " + db::quote_ident(own.name()) + " RESET idle_session_timeout");
  ASSERT_TRUE(limit_passed);
  EXPECT_EQ(taken.rows[0]["ok"], false);
  EXPECT_TRUE(db::session_holds(lock.connection(),
                                db::LockKey::pair(db::MIGRATION_LOCK_NAMESPACE, db::MIGRATION_LOCK_ID)));
}

INSTANTIATE_TEST_SUITE_P(Ends, MigrationLockWait,
                         ::testing::Values(Case{"ByItsStop", End::stop}, Case{"AtItsCallersDeadline", End::deadline},
                                           Case{"WhenTheOtherRunLetsGo", End::release}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
