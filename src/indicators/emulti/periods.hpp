// eMulti period windows: the last day of a month, the window of N months
// that ends on a date, the parameter record of the eMulti page queries and
// the competence columns of a record date.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

// ISO date texts (YYYY-MM-DD); a text of another form throws std::invalid_argument.
std::string _last_day_of_month(const std::string& value);
std::string _emulti_start_months(const std::string& end_quad, long long months);
std::string _emulti_start4(const std::string& end_quad);

// {report, report_label, quadrimestre, startQuad, endQuad, start4, limit, last_id, co_ibge}.
nlohmann::ordered_json emulti_params(const std::string& report, const std::string& quad, const std::string& start_quad,
                                     const std::string& end_quad, std::int64_t limit, std::int64_t last_id,
                                     const std::string& co_ibge);
// The five competence columns of a date expression.
std::string emulti_month_comp_fields(const std::string& date_expr);

}  // namespace quorvel::indicators
