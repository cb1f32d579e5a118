// Reading the published integral follow-up generation of a report and
// quadrimestre: the dashboard with its practice and status counts and the
// filter options, the practice summary, the nominal list with its filters,
// and the CSV export of the same filtered rows. Only reads; nothing
// commits. `base` is the client's table suffix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "indicators/integral/names.hpp"
#include "indicators/nominal/list.hpp"

namespace quorvel::indicators {

nlohmann::ordered_json integral_empty_dashboard(const std::string& report, const std::string& quadrimestre,
                                                const nlohmann::ordered_json& controle = nullptr);
nlohmann::ordered_json get_integral_dashboard(db::Cursor& cur, const std::string& base,
                                              const nlohmann::ordered_json& report, const std::string& quadrimestre,
                                              const nlohmann::ordered_json& controle = nullptr,
                                              const std::vector<std::string>& allowed_equipes = {});

// The team restriction ("nu_ine = ANY(...)") when any non-blank code is given.
void integral_allowed_filter(SqlFilter& filter, const std::vector<std::string>& allowed_equipes);
// The order of the one-row-per-person choice of a normal report key.
std::vector<std::string> integral_nominal_order(const std::string& report);
nlohmann::ordered_json integral_searchable(db::Cursor& cur, const std::string& table, const std::string& generation_id,
                                           const std::string& quadrimestre, std::optional<bool> eligibility = std::nullopt,
                                           const std::vector<std::string>& allowed_equipes = {});
nlohmann::ordered_json integral_practice_summary(db::Cursor& cur, const std::string& table, const SqlFilter& filter,
                                                 const IntegralPractices& practices);

// The list's search text: `search_value`, else the `value` of `search`;
// one longer than a search may be throws NominalParamError.
std::string integral_search_text(const nlohmann::ordered_json& input_data);
// The list filters of the request (form, status, practice, search) after
// the one-row-per-person rule over the conditions present so far.
void apply_integral_nominal_filters(SqlFilter& filter, const nlohmann::ordered_json& input_data,
                                    const IntegralPractices& practices, bool include_search,
                                    const std::string& table_name = "",
                                    const std::vector<std::string>& nominal_order = {"data_corte DESC NULLS LAST",
                                                                                     "order_by DESC"});
// "considerados" (default) true, "nao_considerados" false, "todos" none.
std::optional<bool> integral_eligibility(const nlohmann::ordered_json& form);

// The list's paging keys: absent, null or "" gives the default (draw 0,
// start 0, length 25; a start below 0 is 0, a length of 0 or less is 25,
// more than 500 is 500; a start or length past the 64-bit range is held at
// the nearer bound first); a value that is no whole number throws
// NominalParamError. The draw counter is only echoed, so it is kept whole:
// the decimal digits of the number read (a fraction cut toward zero, a text
// without its blanks, "+" and leading zeros), of any size. A JSON number past
// 64 bits reaches it as the parser holds it, a double.
struct IntegralPaging {
  std::string draw = "0";
  std::int64_t start = 0;
  std::int64_t length = 25;
};
IntegralPaging integral_paging(const nlohmann::ordered_json& input_data);

// The draw counter in the answer's record: exact within 64 bits (signed or
// unsigned), the nearest double past them; integral_draw_as_read then writes
// its exact digits into the answer's text.
nlohmann::ordered_json integral_draw_value(const std::string& digits);

// The JSON text of an answer whose first member is "draw" (written without
// blanks), that member's number written as `digits`, of any size.
std::string integral_draw_as_read(std::string body, const std::string& digits);

nlohmann::ordered_json get_integral_nominal(db::Cursor& cur, const std::string& base,
                                            const nlohmann::ordered_json& report, const std::string& quadrimestre,
                                            const nlohmann::ordered_json& input_data,
                                            const std::vector<std::string>& allowed_equipes = {});

// The export of the filtered rows: what the rows are, and the statement
// that yields them (no rows without a published generation).
struct IntegralCsvPlan {
  nlohmann::ordered_json meta;  // report, quadrimestre, practices, data_referencia, generation
  std::string row_sql;          // "$?" markers; every column of the data table
  db::Params params;
  std::string table;            // the data table, ready for SQL
  std::string where_sql;        // the filter of the rows ("$?" markers)
};
IntegralCsvPlan prepare_integral_csv(db::Cursor& cur, const std::string& base, const nlohmann::ordered_json& report,
                                     const std::string& quadrimestre, const nlohmann::ordered_json& input_data,
                                     const std::vector<std::string>& allowed_equipes = {});
// Narrows the plan's row statement to `fields`: those the data table has
// (read from the catalogue), in the table's order, a JSON column among them
// as its JSON text under its own name (so that the database layer does not
// build a value the file only reads through). Returns the JSON columns read
// as text.
std::vector<std::string> narrow_integral_csv(db::Cursor& cur, IntegralCsvPlan& plan,
                                             const std::vector<std::string>& fields);

}  // namespace quorvel::indicators
