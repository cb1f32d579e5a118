// The care-line lists' one row per person: the rows every list request
// chooses from, how it chooses, and the choice of the whole municipality
// kept by the report's load so that the lists need not sort every row of
// the report on each request.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "indicators/nominal/person_key.hpp"

namespace quorvel::indicators {

// Rows of the riverside teams leave the care-line lists; rows without an
// INE stay.
void add_riverside_rule(SqlFilter& filter, const std::vector<std::string>& riverside);

// The report's rows of the quadrimestre for the whole municipality, the
// riverside teams out: the scope of a list request without a team limit or
// form filter.
SqlFilter linha_cuidado_scope(const std::string& quad, const std::string& report,
                              const std::vector<std::string>& riverside);

// The person key and row order of the report's list.
NominalUniqueOptions linha_cuidado_unique_options(const std::string& report);

// The statements of a list request read one report of one quadrimestre,
// whose rows a load writes together: an index on the two finds them in a
// fraction of the table's pages, which the planner cannot tell from its
// statistics. The person choice sorts every row of the report: it gets the
// memory to do so without spilling. Its join of the report's rows with
// their citizens never runs as a nested loop: right after a load, before
// the table is analysed, the planner counts one row where there are a
// hundred thousand, and a nested loop then takes minutes. For the rest of
// the transaction.
void linha_cuidado_reading_settings(db::Cursor& cur);

// At the end of a care line's load (in its transaction): the choice of the
// whole municipality worked out and kept with the mark of its rows.
void keep_linha_cuidado_choice(db::Cursor& cur, const std::string& base, const std::string& quad,
                               const std::string& report);
// The same from the rows of `rows_table` into `kept` (tables of public with
// the columns of the care-line and kept-choice tables), the riverside teams given.
void keep_linha_cuidado_choice_in(db::Cursor& cur, const std::string& rows_table, const std::string& kept,
                                  const std::string& quad, const std::string& report,
                                  const std::vector<std::string>& riverside);

// The kept choice, as a known choice for `scope`, when it was made for that
// scope and the rows' mark is still the one it was made from.
std::optional<std::pair<std::string, NominalChoice>> kept_linha_cuidado_choice(db::Cursor& cur,
                                                                               const std::string& base,
                                                                               const std::string& quad,
                                                                               const std::string& report,
                                                                               const SqlFilter& scope);

}  // namespace quorvel::indicators
