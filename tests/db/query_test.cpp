// The one-statement helpers.
#include <gtest/gtest.h>

#include "db/error.hpp"
#include "db/query.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
using quorvel::testing::OwnDatabase;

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

}  // namespace
