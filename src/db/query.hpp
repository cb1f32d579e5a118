// One-statement helpers over cursor blocks (the request's connection inside a
// RequestConnectionScope, a pooled one outside).
#pragma once

#include <optional>
#include <string_view>

#include "db/connection.hpp"

namespace quorvel::db {

// The first row, or none; nothing is committed.
std::optional<Row> fetch_one(std::string_view query, const Params& params = {});
// The first row of one statement sent on its own, outside any transaction
// (no BEGIN, COMMIT or ROLLBACK around it): a single statement is atomic by
// itself, so its changes hold as soon as it answers. Inside an open
// transaction (a nested block) the statement joins that transaction.
std::optional<Row> fetch_one_alone(std::string_view query, const Params& params = {});
// Every row; nothing is committed.
Rows fetch_all(std::string_view query, const Params& params = {});
// Every row of one statement sent on its own, as fetch_one_alone sends it.
Rows fetch_all_alone(std::string_view query, const Params& params = {});
// Runs the statement and commits.
void execute(std::string_view query, const Params& params = {});
// Whether public.<table> exists (any relation kind; the name is read as SQL
// reads it, so an unquoted name folds to lower case).
bool table_exists(std::string_view table);

// Whether a pass of a background task may go to the own database now: false
// when it cannot be used (away, or its login refused), the pass then put off
// and counted by the process's outage notice (put_off_by_outage), which
// writes the outage's first line; true when it answers, or fails otherwise
// (the task meets that failure itself and tells it).
bool ready_for_a_pass();

}  // namespace quorvel::db
