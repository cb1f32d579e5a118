// Competence calendar of the indicator engine and the small date helpers it
// shares. A competence month ("YYYY-MM") stays open for generation through
// the tenth business day (Monday to Friday, holidays not counted) of the
// following month.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

using Date = std::chrono::year_month_day;

std::string iso_date(Date value);
Date today_local();

// Month status records {competencia, inicio, fim, limite_geracao, bloqueada}.
nlohmann::ordered_json competencia_generation_status(const std::string& start_quad, const std::string& end_quad,
                                                     std::optional<Date> today = std::nullopt);
// {status, competencias_liberadas, competencias_bloqueadas, startQuad, endQuad}.
nlohmann::ordered_json competencia_generation_scope(const std::string& start_quad, const std::string& end_quad,
                                                    std::optional<Date> today = std::nullopt);
// Rows whose "competencia" is one of the months; none / empty lets nothing pass.
nlohmann::ordered_json filter_rows_by_competencias(const nlohmann::ordered_json& rows,
                                                   const std::optional<std::vector<std::string>>& competencias);

// A date-time read by parse_dt; `offset_minutes` is set only when the text
// carried a UTC offset (or Z).
struct DateTime {
  DateTime() = default;
  explicit DateTime(Date d) : date(d) {}
  Date date;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  std::optional<int> offset_minutes;
  bool operator==(const DateTime&) const = default;
};
std::optional<DateTime> parse_dt(const nlohmann::ordered_json& v);
// Completed years on ref_date, none without a birth date.
std::optional<int> compute_age(const std::optional<Date>& birth, Date ref_date);

namespace detail {

// "%Y-%m-%d" exactly; anything else throws std::invalid_argument.
Date _parse_date(const std::string& value);
Date _next_month_start(Date value);
Date _month_end(Date value);
Date _tenth_business_day(int year, int month);
// The day the month statuses are read on when the caller names none (a test
// fixes it; none: the local day of each call).
void set_generation_day(std::optional<Date> day);

}  // namespace detail

}  // namespace quorvel::indicators
