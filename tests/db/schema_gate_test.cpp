// The schema version gate and the migration scope flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "db/query.hpp"
#include "db/schema_gate.hpp"
#include "db/scope.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
using quorvel::testing::OwnDatabase;
using quorvel::testing::StatementLog;

namespace {

// Both texts are compared whole, accents left out as in the gate's own messages, so a reworded
// refusal breaks these tests.
constexpr const char* kMissing =
    "Estrutura do banco ainda nao foi preparada para esta versao. Execute o instalador/atualizador antes de iniciar "
    "os servicos.";
constexpr const char* kOutdated =
    "Estrutura do banco desatualizada para esta versao. Execute o instalador/atualizador antes de iniciar os "
    "servicos.";

// Turns the gate's outcome into text: the message when it throws, an empty string when it passes.
// An exception not derived from std::runtime_error is not caught here and fails the test.
std::string refusal() {
  try {
    db::require_current_schema();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

class DbSchemaGate : public ::testing::Test {
protected:
  OwnDatabase own;
};

TEST_F(DbSchemaGate, AMissingVersionTableRefusesWithTheDatabaseErrorAsCause) {
  EXPECT_EQ(refusal(), kMissing);
  try {
    // Called again because refusal() keeps just the text, and the nested cause is needed here.
    db::require_current_schema();
  } catch (const std::runtime_error& e) {
    try {
      // Does nothing when the exception carries no cause, so the failure line below is reached in
      // that case alone.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const db::DbError& cause) {
      EXPECT_TRUE(cause.undefined_table());
    }
  }
}

TEST_F(DbSchemaGate, VersionsBelowTheBuildsAreOutdated) {
  struct Case {
    int version;  // 0: an empty table
    std::string refusal;
  };
  constexpr int kBuild = db::CURRENT_SCHEMA_VERSION;
  // The two cases below the build need a build version of at least 3: with 2, kBuild - 2 would be
  // 0 and repeat the empty table.
  for (const Case& c : std::vector<Case>{{0, kOutdated}, {kBuild - 2, kOutdated}, {kBuild - 1, kOutdated},
                                         {kBuild, ""}, {kBuild + 1, ""}}) {
    SCOPED_TRACE(c.version);
    own.exec("DROP TABLE IF EXISTS quorvel_schema_migrations");
    // Set and then emptied, so that the table exists without rows: that is told as outdated, not
    // as missing.
    own.set_schema_version(1);
    own.exec("DELETE FROM quorvel_schema_migrations");
    if (c.version) own.set_schema_version(c.version);
    // A pass is remembered, so without this the kBuild + 1 case would pass on the result of the
    // kBuild case.
    db::reset_schema_version_cache();
    EXPECT_EQ(refusal(), c.refusal);
  }
}

TEST_F(DbSchemaGate, ChecksOnceUntilResetAndAgainAfterAFailure) {
  EXPECT_EQ(refusal(), kMissing);
  StatementLog log;
  EXPECT_EQ(refusal(), kMissing);  // a failure is not remembered
  EXPECT_GT(log.take().size(), 0u);

  own.set_schema_version();
  EXPECT_EQ(refusal(), "");
  log.take();
  EXPECT_EQ(refusal(), "");
  EXPECT_TRUE(log.take().empty());  // verified: no statement

  own.exec("DELETE FROM quorvel_schema_migrations");
  EXPECT_EQ(refusal(), "");  // still remembered
  db::reset_schema_version_cache();
  EXPECT_EQ(refusal(), kOutdated);
}

TEST_F(DbSchemaGate, AMigrationScopeSkipsTheCheckOnItsOwnThreadOnly) {
  StatementLog log;
  {
    db::SchemaMigrationScope migration;
    EXPECT_TRUE(db::schema_changes_allowed());
    {
      // Its end must not clear the flag the outer scope still holds.
      db::SchemaMigrationScope nested;
    }
    EXPECT_TRUE(db::schema_changes_allowed());
    EXPECT_EQ(refusal(), "");
    EXPECT_TRUE(log.take().empty());
    // Starts true, so that the false below can only come from the thread.
    bool other = true;
    std::thread([&] { other = db::schema_changes_allowed(); }).join();
    EXPECT_FALSE(other);
  }
  EXPECT_FALSE(db::schema_changes_allowed());
  // The pass given under the migration scope was not remembered as a verified version.
  EXPECT_EQ(refusal(), kMissing);
}

TEST_F(DbSchemaGate, InsideAnOpenBlockAFailedCheckRollsBackOnlyItsSavepoint) {
  own.exec("CREATE TABLE t (id int)");
  db::RequestConnectionScope scope;
  db::cursor(true, [](db::Cursor& cur) {
    cur.execute("INSERT INTO t VALUES (1)");
    // PostgreSQL refuses further statements in a transaction after an error until a rollback. The
    // second insert works because the gate's failed query ran under a savepoint of this block.
    EXPECT_EQ(refusal(), kMissing);
    cur.execute("INSERT INTO t VALUES (2)");
  });
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM t")->at("n"), 2);
}

}  // namespace
