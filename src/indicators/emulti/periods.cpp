/*
 * Turns ISO date texts into the window bounds and SQL pieces of the eMulti queries. emulti_params
 * takes the last day of the quadrimester's first month and hands it to emulti_window_start, which
 * picks the day-based or the whole-month window by report. Nothing is kept between calls, and
 * dates go in and out as text.
 */
#include "indicators/emulti/periods.hpp"

#include <chrono>
#include <stdexcept>

#include "indicators/emulti/catalogue.hpp"
#include "indicators/engine/calendar.hpp"

namespace quorvel::indicators {

using namespace std::chrono;

namespace {

unsigned days_in(int y, unsigned m) {
  return static_cast<unsigned>((year_month_day_last{year{y} / month{m} / last}).day());
}

}  // namespace

std::string _last_day_of_month(const std::string& value) {
  Date d = detail::_parse_date(value);
  return iso_date(year_month_day_last{d.year() / d.month() / last});
}

std::string _emulti_start_months(const std::string& end_quad, long long months) {
  Date e = detail::_parse_date(end_quad);
  // Counts back from the month number, so k may be zero or negative. For 2024-04-30 and 4 months k
  // is 0, which gives December 2023, and day 30 plus one is 2023-12-31. For 2024-06-30 the day is
  // clamped to February 29, so the start is 2024-03-01.
  const long long k = static_cast<long long>(static_cast<unsigned>(e.month())) - months;
  auto floor_div = [](long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  const long long y = static_cast<int>(e.year()) + floor_div(k - 1, 12);
  const long long m = ((k - 1) % 12 + 12) % 12 + 1;
  const unsigned length = days_in(static_cast<int>(y), static_cast<unsigned>(m));
  const unsigned d = std::min(static_cast<unsigned>(e.day()), length);
  sys_days start = sys_days{year{static_cast<int>(y)} / month{static_cast<unsigned>(m)} / day{d}} + days{1};
  return iso_date(year_month_day{start});
}

std::string _emulti_start4(const std::string& end_quad) { return _emulti_start_months(end_quad, 4); }

std::string _emulti_start_whole_months(const std::string& day, long long months) {
  Date d = detail::_parse_date(day);
  // The month of `day` counts as one of the `months`: 2024-04-30 with 4 gives 2024-01-01.
  const year_month first = year_month{d.year(), d.month()} - std::chrono::months{months - 1};
  return iso_date(year_month_day{first / 1});
}

std::string emulti_window_start(const std::string& report, const std::string& month_end) {
  // M1 counts from the day after the same day four months before; M2 is
  // kept by competence month, so its window is the month and the three
  // whole months before it.
  if (report == EMULTI_M1) return _emulti_start4(month_end);
  return _emulti_start_whole_months(month_end, 4);
}

nlohmann::ordered_json emulti_params(const std::string& report, const std::string& quad, const std::string& start_quad,
                                     const std::string& end_quad, std::int64_t limit, std::int64_t last_id,
                                     const std::string& co_ibge) {
  // start4 belongs to the quadrimester's first month, so the earlier rows that month's own window
  // needs are read too.
  return {{"report", report},
          {"report_label", emulti_config(report)["label"]},
          {"quadrimestre", quad},
          {"startQuad", start_quad},
          {"endQuad", end_quad},
          {"start4", emulti_window_start(report, _last_day_of_month(start_quad))},
          {"limit", limit},
          {"last_id", last_id},
          {"co_ibge", co_ibge}};
}

std::string emulti_month_comp_fields(const std::string& d) {
  return "TO_CHAR(DATE_TRUNC('month', " + d + "), 'YYYY-MM') AS competencia, TO_CHAR(DATE_TRUNC('month', " + d +
         "), 'MM/YYYY') AS competencia_label, EXTRACT(MONTH FROM " + d + ")::INTEGER AS mes, EXTRACT(YEAR FROM " + d +
         ")::INTEGER AS ano, (DATE_TRUNC('month', " + d + ")::DATE + INTERVAL '1 month - 1 day')::DATE AS competencia_fim";
}

}  // namespace quorvel::indicators
