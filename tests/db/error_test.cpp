// The database error's SQLSTATE and its named tests.
#include "db/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace db = quorvel::db;

namespace {

// Checks the SQLSTATE classification of a database error through a table: each row builds an error
// from one code and calls one predicate through a member pointer, so a new case is a new row and
// no new code. The second test pins what the error hands back unchanged, its message and code, and
// how a code is matched by its class.
TEST(DbErrorStates, EachPredicateNamesItsSqlstate) {
  using Predicate = bool (db::DbError::*)() const;
  struct Case {
    const char* sqlstate;
    // Fits only const members that take no argument and return bool; a predicate with another
    // signature can't be a row.
    Predicate predicate;
    bool expected;
  };
  // One code may satisfy several predicates: 57P05 is a session ended and timed out, yet not a
  // server unavailable, while 08001 is unavailable but no session ended. The false rows hold those
  // borders, and the empty code must match none of the predicates tried with it.
  const std::vector<Case> cases = {
      {"55P03", &db::DbError::is_lock_timeout, true},
      {"57014", &db::DbError::is_lock_timeout, false},
      {"42P01", &db::DbError::is_undefined_table, true},
      {"42P01", &db::DbError::undefined_table, true},
      {"42703", &db::DbError::is_undefined_table, false},
      {"42P07", &db::DbError::is_duplicate_table, true},
      {"42710", &db::DbError::is_duplicate_table, false},
      {"42710", &db::DbError::is_duplicate_object, true},
      {"42P07", &db::DbError::is_duplicate_object, false},
      {"40001", &db::DbError::is_serialization_failure, true},
      {"40P01", &db::DbError::is_serialization_failure, false},
      {"40P01", &db::DbError::is_deadlock, true},
      {"25P02", &db::DbError::is_in_failed_transaction, true},
      {"25006", &db::DbError::is_in_failed_transaction, false},
      {"57014", &db::DbError::is_query_canceled, true},
      {"08006", &db::DbError::is_connection_failure, true},
      {"08001", &db::DbError::is_connection_failure, true},
      {"57P01", &db::DbError::is_connection_failure, false},
      {"", &db::DbError::is_connection_failure, false},
      {"08001", &db::DbError::is_server_unavailable, true},
      {"57P01", &db::DbError::is_server_unavailable, true},
      {"57P03", &db::DbError::is_server_unavailable, true},
      {"57014", &db::DbError::is_server_unavailable, false},
      {"", &db::DbError::is_server_unavailable, false},
      {"", &db::DbError::is_lock_timeout, false},
      // a session the server ended: terminated, timed out, or the connection lost
      {"57P01", &db::DbError::is_session_ended, true},
      {"57P05", &db::DbError::is_session_ended, true},
      {"25P03", &db::DbError::is_session_ended, true},
      {"08006", &db::DbError::is_session_ended, true},
      {"08003", &db::DbError::is_session_ended, true},
      {"08001", &db::DbError::is_session_ended, false},
      {"57P03", &db::DbError::is_session_ended, false},
      {"57014", &db::DbError::is_session_ended, false},
      {"57P05", &db::DbError::is_session_timed_out, true},
      {"25P03", &db::DbError::is_session_timed_out, true},
      {"57P01", &db::DbError::is_session_timed_out, false},
      {"08006", &db::DbError::is_session_timed_out, false},
      {"57P05", &db::DbError::is_server_unavailable, false},
  };
  for (const auto& c : cases) {
    const db::DbError error("mensagem", c.sqlstate);
    // The inner parentheses are needed, since a call binds tighter than .* does. A failed row
    // prints its code and the loop goes on.
    EXPECT_EQ((error.*c.predicate)(), c.expected) << c.sqlstate;
  }
}

TEST(DbErrorStates, KeepsTheMessageAndTheCode) {
  const db::DbError error("relation \"x\" does not exist", "42P01");
  // Compares characters; EXPECT_EQ on what() would compare pointers.
  EXPECT_STREQ(error.what(), "relation \"x\" does not exist");
  EXPECT_EQ(error.sqlstate(), "42P01");
  EXPECT_TRUE(error.has_sqlstate("42"));
  // The two-character class "42" matches 42P01 but "4" doesn't, so this is no plain prefix test.
  EXPECT_FALSE(error.has_sqlstate("4"));
  EXPECT_EQ(db::DbError("conexao fechada", "").sqlstate(), "");
}

}  // namespace
