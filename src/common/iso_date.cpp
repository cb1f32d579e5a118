/*
 * Recognises a date by its length and the fixed places of its hyphens and W, then hands the
 * numbers to one of two builders, for month and day or for ISO weeks, which check the ranges.
 * Digits are tested before number_of reads them, because it does no checking itself.
 */
#include "common/iso_date.hpp"

#include <algorithm>

namespace quorvel::common {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number_of(std::string_view digits) {
  int number = 0;
  for (char c : digits) number = number * 10 + (c - '0');
  return number;
}

std::optional<std::chrono::year_month_day> calendar_date(int year, int month, int day) {
  if (year < 1) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return date;
}

// The day of ISO week `week`, weekday `weekday` (1 = Monday) of ISO year `year`.
std::optional<std::chrono::year_month_day> week_date(int year, int week, int weekday) {
  using namespace std::chrono;
  if (year < 1 || weekday < 1 || weekday > 7 || week < 1) return std::nullopt;
  const sys_days first{std::chrono::year(year) / January / 1};
  const unsigned first_iso = std::chrono::weekday(first).iso_encoding();
  const bool leap = std::chrono::year(year).is_leap();
  // An ISO year has 53 weeks when 1 January is a Thursday, or a Wednesday in a leap year. 2020 was
  // leap and began on a Wednesday, so it has week 53; 2021 began on a Friday and stops at 52.
  const int weeks = (first_iso == 4 || (leap && first_iso == 3)) ? 53 : 52;
  if (week > weeks) return std::nullopt;
  const sys_days jan4{std::chrono::year(year) / January / 4};
  // 4 January lies in week 1 of every ISO year. That Monday may fall in the year before: 4 January
  // 2020 is a Saturday, so five days back gives 30 December 2019.
  const sys_days week1_monday = jan4 - days(std::chrono::weekday(jan4).iso_encoding() - 1);
  const year_month_day date{week1_monday + days((week - 1) * 7 + (weekday - 1))};
  // The last week of 9999 runs into year 10000.
  if (!date.ok() || static_cast<int>(date.year()) > 9999) return std::nullopt;
  return date;
}

}  // namespace

std::optional<std::chrono::year_month_day> read_iso_date(std::string_view t) {
  const auto digits_at = [&](std::size_t from, std::size_t count) {
    return from + count <= t.size() && all_digits(t.substr(from, count));
  };
  if (t.size() < 7 || !digits_at(0, 4)) return std::nullopt;
  const int year = number_of(t.substr(0, 4));
  if (t.size() == 10 && t[4] == '-' && t[7] == '-' && digits_at(5, 2) && digits_at(8, 2))
    return calendar_date(year, number_of(t.substr(5, 2)), number_of(t.substr(8, 2)));
  if (t.size() == 8 && all_digits(t)) return calendar_date(year, number_of(t.substr(4, 2)), number_of(t.substr(6, 2)));
  if (t.size() == 10 && t[4] == '-' && t[5] == 'W' && digits_at(6, 2) && t[8] == '-' && digits_at(9, 1))
    return week_date(year, number_of(t.substr(6, 2)), number_of(t.substr(9, 1)));
  if (t.size() == 8 && t[4] == 'W' && digits_at(5, 3))
    return week_date(year, number_of(t.substr(5, 2)), number_of(t.substr(7, 1)));
  if (t.size() == 8 && t[4] == '-' && t[5] == 'W' && digits_at(6, 2)) return week_date(year, number_of(t.substr(6, 2)), 1);
  if (t.size() == 7 && t[4] == 'W' && digits_at(5, 2)) return week_date(year, number_of(t.substr(5, 2)), 1);
  return std::nullopt;
}

}  // namespace quorvel::common
