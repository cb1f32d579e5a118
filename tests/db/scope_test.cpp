// Request connection scope and cursor: one connection per scope, savepoints
// for nested blocks, only the outermost block commits, clean-up never hides
// the block's own error, and the scope follows work onto worker threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "db/pool.hpp"
#include "db/query.hpp"
#include "db/schema_gate.hpp"
#include "db/scope.hpp"
#include "platform/task_context.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
using quorvel::testing::OwnDatabase;
using quorvel::testing::ScopedEnv;
using quorvel::testing::StatementLog;
using ::testing::ElementsAre;

namespace {

// The server process id tells connections apart. The query runs in a block of its own: a savepoint
// when the scope has a block open, otherwise a transaction that ends in a rollback.
long long backend() { return db::fetch_one("SELECT pg_backend_pid() AS p")->at("p").get<long long>(); }

class DbScope : public ::testing::Test {
protected:
  OwnDatabase own;
  // The primary key lets a test provoke a unique violation by repeating an id.
  void SetUp() override { own.exec("CREATE TABLE t (id int PRIMARY KEY, v text)"); }
  // Reads through db::fetch_all, so inside a scope it uses the scope's connection. The order by id
  // makes the lists comparable; a null v would throw in the conversion to string.
  std::vector<std::string> values() {
    std::vector<std::string> out;
    for (const auto& r : db::fetch_all("SELECT v FROM t ORDER BY id")) out.push_back(r["v"].get<std::string>());
    return out;
  }
};

TEST_F(DbScope, NestedBlocksAreNumberedSavepointsAndOnlyTheOutermostCommits) {
  db::RequestConnectionScope scope;
  StatementLog log;
  db::cursor(true, [](db::Cursor&) {
    db::execute("INSERT INTO t VALUES (1, 'a')");
    db::execute("INSERT INTO t VALUES (2, 'b')");
  });
  // Each db::execute inside the open block becomes a savepoint that is released, and the single
  // COMMIT comes from the outer block.
  EXPECT_THAT(log.take(),
              ElementsAre("BEGIN", "SAVEPOINT quorvel_sp_1", "INSERT INTO t VALUES (1, 'a')",
                          "RELEASE SAVEPOINT quorvel_sp_1", "SAVEPOINT quorvel_sp_2", "INSERT INTO t VALUES (2, 'b')",
                          "RELEASE SAVEPOINT quorvel_sp_2", "COMMIT"));
  db::cursor(true, [](db::Cursor& cur) {
    cur.execute("UPDATE t SET v = 'c' WHERE id = 1");
    // An inner block that asks for no commit still releases its savepoint; the outer block alone
    // decides what is kept. The number goes on to 3 although this is a new transaction, as the
    // count belongs to the scope.
    db::cursor(false, [](db::Cursor& inner) { inner.execute("SELECT 1"); });
  });
  EXPECT_THAT(log.take(), ElementsAre("BEGIN", "UPDATE t SET v = 'c' WHERE id = 1", "SAVEPOINT quorvel_sp_3", "SELECT 1",
                                      "RELEASE SAVEPOINT quorvel_sp_3", "COMMIT"));
  EXPECT_EQ(values(), (std::vector<std::string>{"c", "b"}));
}

TEST_F(DbScope, BlocksOfAScopeShareOneConnectionAndEachEndsWithARollback) {
  db::RequestConnectionScope scope;
  StatementLog log;
  const auto first = backend();
  const auto second = backend();
  EXPECT_EQ(first, second);
  EXPECT_THAT(log.take(), ElementsAre("BEGIN", "SELECT pg_backend_pid() AS p", "ROLLBACK", "BEGIN",
                                      "SELECT pg_backend_pid() AS p", "ROLLBACK"));
}

TEST_F(DbScope, AFailedNestedBlockUndoesOnlyItsOwnWork) {
  db::RequestConnectionScope scope;
  db::cursor(true, [](db::Cursor& cur) {
    cur.execute("INSERT INTO t VALUES (1, 'antes')");
    try {
      db::cursor(true, [](db::Cursor& inner) {
        inner.execute("INSERT INTO t VALUES (2, 'dentro')");
        // Id 1 is already taken by the outer block. The error undoes row 2 as well, since both
        // inserts lie under the same savepoint.
        inner.execute("INSERT INTO t VALUES (1, 'repetido')");  // unique violation
      });
      ADD_FAILURE() << "no error";
    } catch (const db::DbError& e) {
      EXPECT_EQ(e.sqlstate(), "23505");
    }
    // Shows the outer transaction is usable again: without the rollback to the savepoint the
    // server would refuse this insert.
    cur.execute("INSERT INTO t VALUES (3, 'depois')");
  });
  EXPECT_EQ(values(), (std::vector<std::string>{"antes", "depois"}));
}

TEST_F(DbScope, InsideAScopeAnInnerExecuteDiesWithItsOuterBlock) {
  {
    db::RequestConnectionScope scope;
    // db::execute releases its savepoint, but the outer block was opened without commit and its
    // rollback takes the row along.
    db::cursor(false, [](db::Cursor&) { db::execute("INSERT INTO t VALUES (1, 'x')"); });
  }
  EXPECT_TRUE(values().empty());
  // Outside any scope the inner block is a transaction of its own on a
  // second connection: it commits at once, and the outer work is discarded.
  db::cursor(false, [](db::Cursor& cur) {
    cur.execute("INSERT INTO t VALUES (5, 'fora')");
    db::execute("INSERT INTO t VALUES (6, 'dentro')");
  });
  EXPECT_EQ(values(), (std::vector<std::string>{"dentro"}));
}

TEST_F(DbScope, AFailedOutermostBlockLeavesNoTransactionOpen) {
  db::RequestConnectionScope scope;
  const auto pid = backend();
  EXPECT_THROW(db::cursor(true, [](db::Cursor& cur) {
                 cur.execute("INSERT INTO t VALUES (1, 'x')");
                 // Division by zero is raised by the server, which leaves the transaction aborted
                 // until it is rolled back.
                 cur.execute("SELECT 1 / 0");
               }),
               db::DbError);
  db::cursor(false, [&](db::Cursor& cur) {
    // The same pid shows that the scope kept its connection after the failure, and the query
    // itself that no aborted transaction was left on it.
    EXPECT_EQ(cur.execute("SELECT pg_backend_pid() AS p").fetchone()->at("p"), pid);
  });
  db::execute("INSERT INTO t VALUES (2, 'y')");
  EXPECT_EQ(values(), (std::vector<std::string>{"y"}));
}

TEST_F(DbScope, NestedScopesShareAndIndependentScopesHoldASecondConnection) {
  // Empties the pool first, so that the idle count read further down covers only connections
  // returned during this test.
  db::fechar_pool();
  db::RequestConnectionScope outer;
  db::cursor(true, [&](db::Cursor& cur) {
    const auto mine = cur.execute("SELECT pg_backend_pid() AS p").fetchone()->at("p");
    cur.execute("INSERT INTO t VALUES (1, 'externo')");
    {
      // Joins the outer scope's connection. Its end must not give that connection back, which the
      // last backend() call inside the block checks.
      db::RequestConnectionScope same;
      EXPECT_EQ(backend(), mine);  // a savepoint of the open block
    }
    long long other = 0;
    {
      // The argument true asks for a connection apart from the outer scope's.
      db::RequestConnectionScope independent(true);
      other = backend();
      EXPECT_NE(other, mine);
      // Its own transaction: it cannot see the outer block's uncommitted row.
      EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM t")->at("n"), 0);
    }
    EXPECT_EQ(db::situacao_do_pool()["ociosas"], 1);  // the independent scope gave its connection back
    EXPECT_EQ(backend(), mine);
  });
  EXPECT_EQ(values(), (std::vector<std::string>{"externo"}));
}

TEST_F(DbScope, AScopeWithoutBlocksBorrowsNothing) {
  db::fechar_pool();
  // Starts after the pool is closed, so any statement logged would come from the scope itself.
  StatementLog log;
  { db::RequestConnectionScope scope; }
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(db::situacao_do_pool()["ociosas"], 0);
}

TEST_F(DbScope, TheBlocksOwnErrorSurvivesAFailedRollback) {
  db::RequestConnectionScope scope;
  try {
    db::cursor(true, [&](db::Cursor& cur) {
      const auto pid = cur.execute("SELECT pg_backend_pid() AS p").fetchone()->at("p").get<long long>();
      // Sent through the fixture, not the block's cursor. The second argument makes the server
      // wait up to 5000 ms for the backend to end, so the rollback that follows meets a connection
      // already dead.
      own.exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ", 5000)");
      // A type other than DbError, so the catch below tells the block's own error from one raised
      // by the failed rollback.
      throw std::logic_error("erro do bloco");
    });
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "erro do bloco");
  }
  // The broken connection stays the scope's; later blocks get the driver's error.
  EXPECT_THROW(backend(), db::DbError);
}

TEST_F(DbScope, FetchOneOfAStatementWithoutRowsFailsAndIsUndone) {
  own.exec("INSERT INTO t VALUES (1, 'a')");
  // An UPDATE without RETURNING gives no result rows to fetch. The error comes after the server
  // ran it, so the next check makes sure the change was rolled back.
  EXPECT_THROW(db::fetch_one("UPDATE t SET v = 'b'"), db::DbError);
  EXPECT_EQ(values(), (std::vector<std::string>{"a"}));
  // A returning insert through fetch_one is not kept on its own.
  EXPECT_EQ(db::fetch_one("INSERT INTO t VALUES (2, 'c') RETURNING id")->at("id"), 2);
  EXPECT_EQ(values(), (std::vector<std::string>{"a"}));
  // No matching row gives nullopt, not an error.
  EXPECT_EQ(db::fetch_one("SELECT v FROM t WHERE id = $1", {99}), std::nullopt);
  // Of several rows the first is returned: 7 out of 7, 8, 9.
  EXPECT_EQ(db::fetch_one("SELECT g FROM generate_series(7, 9) g")->at("g"), 7);
  EXPECT_EQ(db::fetch_all("SELECT g FROM generate_series(1, 3) g").size(), 3u);
  EXPECT_TRUE(db::fetch_all("SELECT 1 WHERE false").empty());
}

TEST_F(DbScope, WorkHandedToAWorkerThreadCarriesTheScopeAndTheMigrationFlag) {
  db::RequestConnectionScope scope;
  const auto mine = backend();
  long long seen = 0;
  bool allowed = false;
  {
    db::SchemaMigrationScope migration;
    // Wrapped while both scopes are open, since the wrapped task brings their state to the thread
    // that runs it.
    auto task = quorvel::task_context::wrap([&] {
      seen = backend();
      allowed = db::schema_changes_allowed();
    });
    // Joined before anything else uses the scope, so the shared connection is never used by two
    // threads at once.
    std::thread(task).join();
  }
  EXPECT_EQ(seen, mine);
  EXPECT_TRUE(allowed);
  // A plain thread has neither.
  std::thread([&] {
    // Both variables still hold the wrapped task's results, the scope's pid and true, so the
    // checks below pass only if this thread overwrote them.
    seen = backend();
    allowed = db::schema_changes_allowed();
  }).join();
  EXPECT_NE(seen, mine);
  EXPECT_FALSE(allowed);
}

TEST_F(DbScope, TheLockTimeoutEndsABlockWaitingOnItsOwnOuterBlock) {
  // Set before the pool is closed, so that the connections opened from here on find it in place.
  ScopedEnv timeout("QUORVEL_V2_DB_LOCK_TIMEOUT_MS", "300");
  db::fechar_pool();
  own.exec("INSERT INTO t VALUES (1, 'a')");
  const auto start = std::chrono::steady_clock::now();
  try {
    // Outside a scope the inner block runs on a second connection and waits
    // for the row lock its own outer block holds.
    db::cursor(true, [](db::Cursor& cur) {
      cur.execute("UPDATE t SET v = 'outer' WHERE id = 1");
      // The server sees no deadlock here: one session waits for a row lock, while the other is
      // merely idle in its transaction, waiting for this very call to return. Without the timeout
      // neither would ever end.
      db::execute("UPDATE t SET v = 'inner' WHERE id = 1");
    });
    FAIL() << "no error";
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.sqlstate(), "55P03");  // lock_not_available
  }
  // A wide margin over the 300 ms, for slow machines: it tells a timeout from an endless wait and
  // does not measure it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The error leaves the outer block too, so its own update is rolled back as well.
  EXPECT_EQ(values(), (std::vector<std::string>{"a"}));
}

}  // namespace
