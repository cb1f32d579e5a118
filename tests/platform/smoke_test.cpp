/*
 * Checks that a temporary database can be created and accepts SQL.
 */
#include <gtest/gtest.h>
#include "support/pg_test.hpp"

TEST(TestServer, TempDatabaseIsReachable) {
  quorvel::testing::TempDatabase db("smoke");
  EXPECT_NO_THROW(db.exec("CREATE TABLE t (x int)"));
}
