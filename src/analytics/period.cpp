/*
 * Turns request dates into periods of YYYYMMDD integers and limits their length. These numbers
 * sort in date order but cannot be subtracted, so month and day steps go through calendar types
 * and return through _int_de_data(). resolve_period() and default_window() produce periods, and
 * validar_janela() checks one against the window.
 */
#include "analytics/period.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "common/text.hpp"

namespace quorvel::analytics {

using namespace std::chrono;

namespace {

// Null, booleans, zero and empty containers become an empty text, so _as_int_date() answers them
// with its fallback.
std::string text_form(const nlohmann::ordered_json& value) {
  if (value.is_null()) return "";
  if (value.is_boolean()) return "";
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return value.get<long long>() == 0 ? "" : value.dump();
  }
  if (value.is_number_float()) return value.get<double>() == 0 ? "" : value.dump();
  if (value.is_string()) return value.get<std::string>();
  if (value.empty()) return "";
  return value.dump();
}

}  // namespace

long long _as_int_date(const nlohmann::ordered_json& value, long long fallback) {
  std::string digits;
  for (char c : text_form(value))
    if (c >= '0' && c <= '9') digits.push_back(c);
  // Separators are ignored, so "2024-01-31" gives 20240131. The order must be year, month, day:
  // "31/01/2024" gives 31012024, whose month 20 is refused, and the fallback is returned.
  if (digits.size() != 8) return fallback;
  const int y = std::stoi(digits.substr(0, 4)), m = std::stoi(digits.substr(4, 2)), d = std::stoi(digits.substr(6, 2));
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (y < 1 || !ymd.ok()) return fallback;
  return std::stoll(digits);
}

year_month_day _somar_meses(year_month_day date, int meses) {
  // Counts months from year 0 so that a step crosses years by plain division. From 2024-03-31 with
  // -1 the index is 24289, which is February 2024, and the day is clamped to 29.
  const long long index = static_cast<long long>(int(date.year())) * 12 + (unsigned(date.month()) - 1) + meses;
  long long y = index / 12, m = index % 12;
  if (m < 0) {
    m += 12;
    y -= 1;
  }
  if (y < 1 || y > 9999) throw common::InvalidValue("Data fora do calendário.");
  const year_month_day_last last{year{int(y)}, month_day_last{month{unsigned(m + 1)}}};
  const unsigned d = std::min(unsigned(date.day()), unsigned(last.day()));
  return year_month_day{year{int(y)}, month{unsigned(m + 1)}, day{d}};
}

year_month_day _data_de_int(long long value) {
  const std::string t = std::to_string(value);
  if (t.size() != 8) throw common::InvalidValue("Data inválida: " + t);
  const year_month_day ymd{year{std::stoi(t.substr(0, 4))}, month{unsigned(std::stoi(t.substr(4, 2)))},
                           day{unsigned(std::stoi(t.substr(6, 2)))}};
  if (!ymd.ok()) throw common::InvalidValue("Data inválida: " + t);
  return ymd;
}

long long _int_de_data(year_month_day date) {
  return static_cast<long long>(int(date.year())) * 10000 + unsigned(date.month()) * 100 + unsigned(date.day());
}

std::string _data_br(long long value) {
  const std::string t = std::to_string(value);
  // substr() throws when it starts past the end, so a number with too few digits yields empty
  // pieces instead.
  auto piece = [&](std::size_t from, std::size_t n) { return from < t.size() ? t.substr(from, n) : std::string(); };
  return piece(6, 2) + "/" + piece(4, 2) + "/" + piece(0, 4);
}

year_month_day today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return year_month_day{year{local.tm_year + 1900}, month{unsigned(local.tm_mon + 1)}, day{unsigned(local.tm_mday)}};
}

Period resolve_period(const nlohmann::ordered_json& start, const nlohmann::ordered_json& end) {
  const auto t = today();
  // The default start is the first day of the month five months back: on 2024-03-15, m is -2,
  // which becomes October 2023, so the period is 20231001 to 20240315.
  int m = int(unsigned(t.month())) - 5, y = int(t.year());
  while (m <= 0) {
    m += 12;
    y -= 1;
  }
  const long long default_start = static_cast<long long>(y) * 10000 + m * 100 + 1;
  const long long default_end = _int_de_data(t);
  // Each bound falls back on its own, and bounds in the wrong order are swapped. The length is not
  // checked here.
  long long a = _as_int_date(start, default_start), b = _as_int_date(end, default_end);
  if (a > b) std::swap(a, b);
  return {a, b};
}

Period default_window(int meses) {
  const auto t = today();
  // The extra day keeps the first day from repeating the day of the month: with three months,
  // 2024-05-15 gives 20240216 to 20240515. Going through sys_days carries the step over a month's
  // end.
  const auto back = sys_days{_somar_meses(t, -meses)} + days{1};
  return {_int_de_data(year_month_day{back}), _int_de_data(t)};
}

void validar_janela(const Period& period, int limite_meses) {
  const auto [start, end] = period;
  const auto end_date = _data_de_int(end);
  // Uses the same formula as default_window(), so a default window of equal length just passes.
  // For an end of 20240515 and three months, 20240216 is accepted and 20240215 is refused as 91
  // days, both ends counted.
  const long long earliest = _int_de_data(year_month_day{sys_days{_somar_meses(end_date, -limite_meses)} + days{1}});
  if (start >= earliest) return;
  const long long dias = (sys_days{end_date} - sys_days{_data_de_int(start)}).count() + 1;
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "O intervalo de pesquisa vai até %d meses. De %s a %s são %lld dias: diminua o período e consulte de "
                "novo.",
                limite_meses, _data_br(start).c_str(), _data_br(end).c_str(), dias);
  throw PeriodoForaDaJanela(buf);
}

}  // namespace quorvel::analytics
