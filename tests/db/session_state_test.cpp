// What a session holds of its own, read from the statements run on it: the
// transaction's own state is none of it; the session's settings are carried
// once they hold (committed, or in autocommit); locks, LISTEN, prepared
// statements, temporary tables and settings of other forms are held until
// let go.
#include "db/session_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quorvel::db::detail::SessionState;

// One statement as the session state is told of it. The defaults let a case name only the text
// when the statement ran in autocommit and its answer does not matter.
struct Step {
  const char* sql;
  // Decides when a setting counts: at once in autocommit, after the COMMIT step when true, and not
  // at all after a ROLLBACK.
  bool in_transaction = false;
  // The boolean the server returned, needed for pg_try_advisory_lock: false means no lock was
  // taken, true that one is held. Left empty for the other statements.
  std::optional<bool> answer = std::nullopt;
};

// No database is involved: the state is fed texts, flags and answers, and its conclusions are
// compared with the table.
TEST(DbSessionState, WhatASessionHoldsOfItsOwnAndWhatItCarries) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    // Whether something stays bound to the session that cannot be carried over. Settings in the
    // plain forms are carried instead and leave this false; the same setting inside a larger
    // statement makes it true and carries nothing.
    bool holds;
    // Compared in order. Setting a name again moves it to the end: application_name,
    // statement_timeout, application_name gives statement_timeout first. In the reset case a.b
    // goes by its own RESET, c.d and e.f by RESET ALL, and only g.h, set afterwards, is left.
    std::vector<std::string> carried;  // the keys of the settings sent to a new session
  } cases[] = {
      {"the transaction's own state",
       {{"SET LOCAL statement_timeout = 5000", true},
        {"SELECT set_config('statement_timeout', $1, true)", true},
        {"SELECT pg_advisory_xact_lock(7)", true},
        {"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE", true},
        {"WITH m AS (UPDATE t SET v = 1 RETURNING 1) SELECT count(*) FROM m", true},
        {"INSERT INTO t (v) VALUES (1) ON CONFLICT (v) DO UPDATE SET v = 2", true}},
       false,
       {}},
      {"settings in autocommit, the last of each name",
       {{"SET application_name = 'a'"}, {"SET SESSION statement_timeout TO 100"}, {"SET application_name = 'b'"}},
       false,
       {"statement_timeout", "application_name"}},
      {"a setting in a transaction, once committed", {{"SET work_mem = '8MB'", true}, {"COMMIT"}}, false, {"work_mem"}},
      {"a setting in a transaction rolled back", {{"SET work_mem = '8MB'", true}, {"ROLLBACK"}}, false, {}},
      {"a lone set_config of the session's", {{"SELECT set_config('search_path', 'x', false)"}}, false,
       {"search_path"}},
      {"a reset and a reset of all",
       {{"SET a.b = 1"}, {"SET c.d = 2"}, {"RESET a.b"}, {"SET e.f = 3"}, {"RESET ALL"}, {"SET g.h = 4"}},
       false,
       {"g.h"}},
      {"a set_config of the session's inside another statement",
       {{"SELECT set_config('search_path', 'x', false), now()"}}, true, {}},
      {"a setting in a text of several statements", {{"SET work_mem = '8MB'; SELECT 1"}}, true, {}},
      {"a session lock", {{"SELECT pg_advisory_lock(1)"}}, true, {}},
      {"a session lock let go", {{"SELECT pg_advisory_lock(1)"}, {"SELECT pg_advisory_unlock(1)"}}, false, {}},
      {"two locks, one let go",
       {{"SELECT pg_advisory_lock(1)"}, {"SELECT pg_advisory_lock_shared(2)"}, {"SELECT pg_advisory_unlock(1)"}},
       true,
       {}},
      {"every lock let go", {{"SELECT pg_advisory_lock(1), pg_advisory_lock(2)"}, {"SELECT pg_advisory_unlock_all()"}},
       false,
       {}},
      {"a try the server refused", {{"SELECT pg_try_advisory_lock(1, 2) AS got", false, false}}, false, {}},
      {"a try the server granted", {{"SELECT pg_try_advisory_lock(1, 2) AS got", false, true}}, true, {}},
      {"a lock in a transaction rolled back (a session lock stays)",
       {{"SELECT pg_advisory_lock(1)", true}, {"ROLLBACK"}}, true, {}},
      {"LISTEN", {{"LISTEN canal"}}, true, {}},
      {"LISTEN, then UNLISTEN *", {{"LISTEN canal"}, {"UNLISTEN *"}}, false, {}},
      {"a prepared statement", {{"PREPARE q (text) AS SELECT $1"}}, true, {}},
      {"a prepared transaction is none", {{"PREPARE TRANSACTION 'x'"}}, false, {}},
      {"a prepared statement, then DEALLOCATE ALL", {{"PREPARE q AS SELECT 1"}, {"DEALLOCATE ALL"}}, false, {}},
      {"a temporary table", {{"CREATE TEMPORARY TABLE x (v int)"}}, true, {}},
      {"a table named like one", {{"CREATE TABLE temp_x (v int)"}, {"INSERT INTO temp (v) VALUES (1)"}}, false, {}},
      {"a cursor kept past its transaction", {{"DECLARE c CURSOR WITH HOLD FOR SELECT 1", true}}, true, {}},
      {"a cursor of its transaction", {{"DECLARE c NO SCROLL CURSOR FOR SELECT 1", true}}, false, {}},
      {"everything, then DISCARD ALL",
       {{"SELECT pg_advisory_lock(1)"}, {"LISTEN c"}, {"SET work_mem = '8MB'"}, {"DISCARD ALL"}},
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, as held locks and settings would otherwise run on into the next.
    SessionState state;
    // The steps share one state, so their order matters: a lock followed by its unlock holds
    // nothing. The parameter list is passed empty, even for the text with $1.
    for (const auto& step : c.steps) state.ran(step.sql, {}, step.in_transaction, step.answer);
    EXPECT_EQ(state.holds_own(), c.holds) << state.held_text();
    // The text must be empty exactly when nothing is held, so the two ways of asking cannot
    // disagree.
    EXPECT_EQ(state.held_text().empty(), !c.holds) << state.held_text();
    std::vector<std::string> keys;
    // Only the keys are collected; a wrong value under the right name would not show here.
    for (const auto& s : state.settings()) keys.push_back(s.key);
    EXPECT_EQ(keys, c.carried);
  }
}

}  // namespace
