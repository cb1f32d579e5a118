// The period calendar of the analytics queries: day numbers (YYYYMMDD
// integers), month stepping, the resolution of a request's dates into a
// period and the search window.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/user_error.hpp"

namespace quorvel::analytics {

inline constexpr int PAGE_SIZE_DEFAULT = 25;
inline constexpr int PAGE_SIZE_MAX = 200;
inline constexpr int BREAKDOWN_LIMIT = 200;
inline constexpr int MAP_POINT_LIMIT = 3000;
inline constexpr int STATEMENT_TIMEOUT_MS = 90000;
inline constexpr int JANELA_MAXIMA_MESES = 3;

// (first day, last day), both included, ascending.
using Period = std::pair<long long, long long>;

// A period longer than the search window.
class PeriodoForaDaJanela : public common::InvalidValue {
public:
  using common::InvalidValue::InvalidValue;
};

// The day number of a value whose digits are exactly eight and form a
// calendar date; `fallback` for anything else. Never throws.
long long _as_int_date(const nlohmann::ordered_json& value, long long fallback);
// The date moved by whole months, the day clamped to the target month.
std::chrono::year_month_day _somar_meses(std::chrono::year_month_day date, int meses);
std::chrono::year_month_day _data_de_int(long long value);
long long _int_de_data(std::chrono::year_month_day date);
// DD/MM/YYYY of a day number.
std::string _data_br(long long value);
// Today's local calendar date (the server's time zone).
std::chrono::year_month_day today();
Period resolve_period(const nlohmann::ordered_json& start, const nlohmann::ordered_json& end);
// The last `meses` months up to today: (the day after today stepped back, today).
Period default_window(int meses = JANELA_MAXIMA_MESES);
// Raises PeriodoForaDaJanela when the period starts before the day after
// its end stepped back by `limite_meses` months.
void validar_janela(const Period& period, int limite_meses = JANELA_MAXIMA_MESES);

}  // namespace quorvel::analytics
