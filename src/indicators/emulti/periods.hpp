// eMulti period windows: the last day of a month, the window of N months
// that ends on a date (by day for M1, by whole months for M2), the
// parameter record of the eMulti page queries and the competence columns of
// a record date.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

// ISO date texts (YYYY-MM-DD); a text of another form throws std::invalid_argument.
std::string _last_day_of_month(const std::string& value);
std::string _emulti_start_months(const std::string& end_quad, long long months);
std::string _emulti_start4(const std::string& end_quad);
// The first day of the window of `months` whole months that ends with the month of `day`.
std::string _emulti_start_whole_months(const std::string& day, long long months);
// The first day of the window a report counts for the month that ends on
// `month_end`: M1's day-based four months, M2's four whole months.
std::string emulti_window_start(const std::string& report, const std::string& month_end);

// {report, report_label, quadrimestre, startQuad, endQuad, start4, limit, last_id, co_ibge}; start4 is the
// report's window start of the month of start_quad, where a load starts reading.
nlohmann::ordered_json emulti_params(const std::string& report, const std::string& quad, const std::string& start_quad,
                                     const std::string& end_quad, std::int64_t limit, std::int64_t last_id,
                                     const std::string& co_ibge);
// The five competence columns of a date expression.
std::string emulti_month_comp_fields(const std::string& date_expr);

}  // namespace quorvel::indicators
