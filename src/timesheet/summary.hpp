// The month's filters, the one summary statement of the time sheet (the
// professional-by-day calendar with four measures, the ranked breakdowns and
// the filter options) and the assembly of its rows into the report's payloads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "timesheet/sources.hpp"

namespace quorvel::timesheet {

using json = nlohmann::ordered_json;

// Dimension key -> 1 to 60 distinct trimmed texts, in the order first given.
using Filters = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The column expression a filter compares, over the compiled rows.
std::string filter_column(std::string_view key);

struct FilterClause {
  std::string where;  // "$?" placeholders
  db::Params params;
};
FilterClause _filter_clause(const Filters& filters);
std::string _filtered_cte(std::string_view source_sql, std::string_view where);
// common::InvalidValue "Tipo de visualização do ponto inválido." for a mode outside MODES.
std::string _summary_query(std::string_view source_sql, std::string_view where,
                           const std::vector<std::string>& dimensions, std::string_view mode);

struct Assembled {
  json calendar;
  json totals;
  json breakdowns;
};
Assembled _assemble_summary(const db::Rows& rows, const Month& month, std::string_view mode,
                            const std::vector<std::string>& dimensions);

}  // namespace quorvel::timesheet
