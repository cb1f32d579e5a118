// The one-statement helpers.
#include <gtest/gtest.h>

#include "db/error.hpp"
#include "db/query.hpp"
#include "db/scope.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
using quorvel::testing::OwnDatabase;
using quorvel::testing::StatementLog;

namespace {

TEST(DbTableExists, LooksUpTheNameInSchemaPublicOnly) {
  OwnDatabase own;
  own.exec("CREATE TABLE cd_clientes (id int); CREATE VIEW vw_x AS SELECT 1; CREATE SEQUENCE seq_x;"
           " CREATE SCHEMA outro; CREATE TABLE outro.so_la (id int)");
  EXPECT_TRUE(db::table_exists("cd_clientes"));
  EXPECT_TRUE(db::table_exists("CD_Clientes"));  // unquoted names fold to lower case
  EXPECT_TRUE(db::table_exists("vw_x"));
  EXPECT_TRUE(db::table_exists("seq_x"));
  // Looked up as public.public.cd_clientes; the database's answer to that name propagates.
  EXPECT_THROW(db::table_exists("public.cd_clientes"), db::DbError);
  EXPECT_FALSE(db::table_exists("so_la"));
  EXPECT_FALSE(db::table_exists("nada"));
}

TEST(DbFetchOneAlone, SendsTheStatementWithoutATransactionAndItsChangeHolds) {
  OwnDatabase own;
  own.exec("CREATE TABLE contador (k text PRIMARY KEY, n int)");
  db::RequestConnectionScope scope;
  {
    StatementLog log;
    auto row = db::fetch_one_alone("INSERT INTO contador VALUES ($1, 1) RETURNING n", {"a"});
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["n"], 1);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"INSERT INTO contador VALUES ($1, 1) RETURNING n"}));
  }
  // Seen by another connection at once, and the request's connection is in
  // transaction mode again for the next block.
  {
    db::RequestConnectionScope other(true);
    EXPECT_EQ((*db::fetch_one("SELECT n FROM contador WHERE k = 'a'"))["n"], 1);
  }
  db::cursor([&](db::Cursor& cur) {
    cur.execute("INSERT INTO contador VALUES ('b', 2)");
    EXPECT_TRUE(cur.connection().in_transaction());
    // Inside an open transaction the statement joins it: rolled back with it.
    EXPECT_EQ((*db::fetch_one_alone("SELECT count(*) AS c FROM contador"))["c"], 2);
  });
  EXPECT_EQ((*db::fetch_one("SELECT count(*) AS c FROM contador"))["c"], 1);
  // A failing statement leaves no transaction behind.
  EXPECT_THROW(db::fetch_one_alone("SELECT * FROM nada"), db::DbError);
  EXPECT_EQ((*db::fetch_one_alone("SELECT count(*) AS c FROM contador"))["c"], 1);
}

TEST(DbFetchAllAlone, SendsTheStatementWithoutATransactionOrJoinsTheOpenOne) {
  OwnDatabase own;
  own.exec("CREATE TABLE contador (k text PRIMARY KEY, n int)");
  own.exec("INSERT INTO contador VALUES ('a', 1), ('b', 2)");
  db::RequestConnectionScope scope;
  {
    StatementLog log;
    const auto rows = db::fetch_all_alone("SELECT k, n FROM contador ORDER BY k");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["k"], "a");
    EXPECT_EQ(rows[1]["n"], 2);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"SELECT k, n FROM contador ORDER BY k"}));
  }
  db::cursor([&](db::Cursor& cur) {
    cur.execute("INSERT INTO contador VALUES ('c', 3)");
    EXPECT_EQ(db::fetch_all_alone("SELECT k FROM contador").size(), 3u);
  });
  EXPECT_EQ(db::fetch_all_alone("SELECT k FROM contador").size(), 2u);
  EXPECT_THROW(db::fetch_all_alone("SELECT * FROM nada"), db::DbError);
  EXPECT_EQ(db::fetch_all_alone("SELECT k FROM contador").size(), 2u);
}

}  // namespace
