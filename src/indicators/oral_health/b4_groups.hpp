// The oral-health list's row statements: the plain rows of a filter, and
// B4's one row per child, team and month grouped from them. And B4's groups
// of a whole quadrimestre, kept by its load with the mark of the rows they
// were grouped from, so that a page over whole groups reads them instead of
// grouping every B4 row of the quadrimestre on each request; any changed
// row moves the mark, and the page groups the rows again.
#pragma once

#include <optional>
#include <string>

#include "db/db.hpp"
#include "indicators/nominal/list.hpp"

namespace quorvel::indicators {

// The list fields of the rows of `table` under `where`; `b2` gives the
// completed-treatment form of the first-consultation practice (its count
// stays the denominator's).
std::string bucal_plain_rows_sql(const std::string& table, const std::string& where, bool b2);
// B4's rows over a plain rows statement: one per month, team and child.
std::string bucal_b4_rows_sql(const std::string& plain);

// True when every condition of a B4 list filter names the quadrimestre and
// report or a group's own month or team: its groups are then whole groups
// of the quadrimestre, the same whether the rows are filtered before they
// are grouped or the groups after.
bool b4_filter_over_whole_groups(const SqlFilter& filter);

// At the end of B4's load (in its transaction): the quadrimestre's groups
// worked out and kept with the mark of the rows they were grouped from.
void keep_b4_groups(db::Cursor& cur, const std::string& base, const std::string& quad);
// The same from the rows of `rows_table` into `groups_table` and
// `mark_table` (tables of public with the columns of the nominal, kept
// groups and mark tables).
void keep_b4_groups_in(db::Cursor& cur, const std::string& rows_table, const std::string& groups_table,
                       const std::string& mark_table, const std::string& quad);

// The kept groups' table (quoted, with its schema) while the groups kept
// for `quad` still stand for the quadrimestre's B4 rows, their mark
// unchanged; none otherwise (nothing kept, or any row added, removed or
// changed since).
std::optional<std::string> standing_b4_groups(db::Cursor& cur, const std::string& base, const std::string& quad);

}  // namespace quorvel::indicators
