/*
 * Works out which competence months are still open for generation and reads dates and date-times
 * from text. A status call parses both bounds, steps from one month start to the next and compares
 * a single reference day with each month's limit; the scope call splits those records into open
 * and blocked months. The reference day comes from the caller, else from a process-wide override,
 * else from the local clock. The text readers check digits and separators before converting, so
 * malformed text yields no value; _parse_date turns that into an exception.
 */
#include "indicators/engine/calendar.hpp"

#include <atomic>
#include <cctype>
#include <ctime>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "common/user_error.hpp"

namespace quorvel::indicators {

using namespace std::chrono;

namespace {

bool all_digits(const std::string& s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Call only after all_digits has accepted the same range: stoi throws on text without digits and
// would accept a leading sign or blank.
int num(const std::string& s, size_t pos, size_t n) { return std::stoi(s.substr(pos, n)); }

// "YYYY-MM-DD" at the start of `s`; the date must be valid.
std::optional<Date> read_date(const std::string& s, size_t pos = 0) {
  if (!all_digits(s, pos, 4) || s.size() < pos + 10 || s[pos + 4] != '-' || !all_digits(s, pos + 5, 2) ||
      s[pos + 7] != '-' || !all_digits(s, pos + 8, 2))
    return std::nullopt;
  Date d{year{num(s, pos, 4)}, month{static_cast<unsigned>(num(s, pos + 5, 2))},
         day{static_cast<unsigned>(num(s, pos + 8, 2))}};
  if (!d.ok()) return std::nullopt;
  return d;
}

// "HH:MM:SS" at `pos`.
bool read_time(const std::string& s, size_t pos, DateTime& out) {
  if (!all_digits(s, pos, 2) || s.size() < pos + 8 || s[pos + 2] != ':' || !all_digits(s, pos + 3, 2) ||
      s[pos + 5] != ':' || !all_digits(s, pos + 6, 2))
    return false;
  out.hour = num(s, pos, 2);
  out.minute = num(s, pos + 3, 2);
  out.second = num(s, pos + 6, 2);
  // The fields are already written when this range test fails, so a caller must drop `out` on
  // false, as parse_dt does.
  return out.hour < 24 && out.minute < 60 && out.second < 60;
}

// ISO 8601 reading: date, optionally 'T' or ' ' and HH:MM[:SS[.ffffff]] and
// an offset (+HH:MM, +HHMM, +HH or Z).
std::optional<DateTime> read_iso(const std::string& s) {
  auto d = read_date(s);
  if (!d) return std::nullopt;
  DateTime out{*d};
  size_t p = 10;
  if (p == s.size()) return out;
  if (s[p] != 'T' && s[p] != ' ') return std::nullopt;
  ++p;
  if (!all_digits(s, p, 2) || s.size() < p + 5 || s[p + 2] != ':' || !all_digits(s, p + 3, 2)) return std::nullopt;
  out.hour = num(s, p, 2);
  out.minute = num(s, p + 3, 2);
  p += 5;
  if (p < s.size() && s[p] == ':') {
    if (!all_digits(s, p + 1, 2)) return std::nullopt;
    out.second = num(s, p + 1, 2);
    p += 3;
    if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
      size_t q = p + 1;
      std::string frac;
      while (q < s.size() && std::isdigit(static_cast<unsigned char>(s[q]))) frac += s[q++];
      if (frac.empty()) return std::nullopt;
      // Pads or cuts to six digits: ".5" becomes 500000 microseconds, and a seventh digit is
      // dropped without rounding.
      frac = (frac + "000000").substr(0, 6);
      out.microsecond = std::stoi(frac);
      p = q;
    }
  }
  if (out.hour > 23 || out.minute > 59 || out.second > 59) return std::nullopt;
  if (p == s.size()) return out;
  if (s[p] == 'Z' && p + 1 == s.size()) {
    out.offset_minutes = 0;
    return out;
  }
  if (s[p] != '+' && s[p] != '-') return std::nullopt;
  int sign = s[p] == '-' ? -1 : 1;
  ++p;
  if (!all_digits(s, p, 2)) return std::nullopt;
  int hh = num(s, p, 2), mm = 0;
  p += 2;
  if (p < s.size()) {
    if (s[p] == ':') ++p;
    if (!all_digits(s, p, 2) || p + 2 != s.size()) return std::nullopt;
    mm = num(s, p, 2);
  }
  if (hh > 23 || mm > 59) return std::nullopt;
  // The sign covers hours and minutes together: "-03:30" gives -(3 * 60 + 30) = -210.
  out.offset_minutes = sign * (hh * 60 + mm);
  return out;
}

Date _month_start(Date value) { return Date{value.year(), value.month(), day{1}}; }

// The fixed day of the month statuses as days since the epoch, or none.
constexpr int kNoFixedDay = std::numeric_limits<int>::min();
// Holds a day count rather than a Date so that one atomic value carries both the day and "none";
// the sentinel leaves 0, the epoch itself, usable.
std::atomic<int> fixed_generation_day{kNoFixedDay};

Date generation_day() {
  // One load serves both the test and the conversion, so a concurrent set_generation_day cannot
  // turn the sentinel into a date.
  const int fixed = fixed_generation_day.load();
  return fixed == kNoFixedDay ? today_local() : Date{sys_days{days{fixed}}};
}

}  // namespace

namespace detail {

Date _parse_date(const std::string& value) {
  // read_date tolerates trailing text, so the length test is what makes the match exact.
  auto d = value.size() == 10 ? read_date(value) : std::nullopt;
  if (!d) throw common::InvalidValue("Data invalida: " + value);
  return *d;
}

Date _next_month_start(Date value) {
  auto ym = year_month{value.year(), value.month()} + months{1};
  return Date{ym.year(), ym.month(), day{1}};
}

// Stepping back from the next month's first day settles month lengths and leap years: 2024-02 goes
// to 2024-03-01, then to 2024-02-29.
Date _month_end(Date value) { return Date{sys_days{_next_month_start(_month_start(value))} - days{1}}; }

void set_generation_day(std::optional<Date> day) {
  fixed_generation_day.store(day ? static_cast<int>(sys_days{*day}.time_since_epoch().count()) : kNoFixedDay);
}

// Counts from the 1st inclusive, and the increment runs only on weekdays because &&
// short-circuits. June 2024 starts on a Saturday: the 3rd to the 7th count 1 to 5 and the 10th to
// the 14th count 6 to 10, so the result is the 14th.
Date _tenth_business_day(int y, int m) {
  sys_days d{Date{year{y}, month{static_cast<unsigned>(m)}, day{1}}};
  int count = 0;
  for (;;) {
    weekday wd{d};
    if (wd != Saturday && wd != Sunday && ++count == 10) return Date{d};
    d += days{1};
  }
}

}  // namespace detail

std::string iso_date(Date value) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(value.year()), static_cast<unsigned>(value.month()),
                     static_cast<unsigned>(value.day()));
}

Date today_local() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return Date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
              day{static_cast<unsigned>(tm.tm_mday)}};
}

// Both bounds move to the first of their month, so a bound on any day takes in its whole month. A
// start month after the end month gives an empty array.
nlohmann::ordered_json competencia_generation_status(const std::string& start_quad, const std::string& end_quad,
                                                     std::optional<Date> today) {
  const Date hoje = today ? *today : generation_day();
  Date current = _month_start(detail::_parse_date(start_quad));
  const Date end = _month_start(detail::_parse_date(end_quad));
  auto out = nlohmann::ordered_json::array();
  while (sys_days{current} <= sys_days{end}) {
    Date next = detail::_next_month_start(current);
    Date limite = detail::_tenth_business_day(static_cast<int>(next.year()),
                                              static_cast<int>(static_cast<unsigned>(next.month())));
    // The comparison is strict: month 2024-05 has its limit on 2024-06-14, is still open that day
    // and is blocked from the 15th.
    out.push_back({{"competencia", iso_date(current).substr(0, 7)},
                   {"inicio", iso_date(current)},
                   {"fim", iso_date(detail::_month_end(current))},
                   {"limite_geracao", iso_date(limite)},
                   {"bloqueada", sys_days{hoje} > sys_days{limite}}});
    current = next;
  }
  return out;
}

// Limits rise with the months and the reference day is fixed, so blocked months come first and the
// first open one sets startQuad. From 2024-01-01 to 2024-04-30 read on 2024-03-20, January and
// February are blocked, startQuad is 2024-03-01 and endQuad repeats end_quad as given. With no
// open month both are null.
nlohmann::ordered_json competencia_generation_scope(const std::string& start_quad, const std::string& end_quad,
                                                    std::optional<Date> today) {
  auto status = competencia_generation_status(start_quad, end_quad, today);
  auto liberadas = nlohmann::ordered_json::array();
  auto bloqueadas = nlohmann::ordered_json::array();
  nlohmann::ordered_json start = nullptr;
  for (const auto& s : status) {
    if (s["bloqueada"].get<bool>()) {
      bloqueadas.push_back(s["competencia"]);
    } else {
      if (start.is_null()) start = s["inicio"];
      liberadas.push_back(s["competencia"]);
    }
  }
  nlohmann::ordered_json end = liberadas.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(end_quad);
  return {{"status", status},
          {"competencias_liberadas", liberadas},
          {"competencias_bloqueadas", bloqueadas},
          {"startQuad", start},
          {"endQuad", end}};
}

nlohmann::ordered_json filter_rows_by_competencias(const nlohmann::ordered_json& rows,
                                                   const std::optional<std::vector<std::string>>& competencias) {
  auto out = nlohmann::ordered_json::array();
  if (!competencias || competencias->empty() || !rows.is_array()) return out;
  for (const auto& row : rows) {
    if (!row.is_object()) throw std::invalid_argument("Linha sem formato de registro.");
    // Stays empty when the field is missing or not a string; such a row is dropped, even if the
    // list holds an empty string.
    std::string comp;
    auto it = row.find("competencia");
    if (it != row.end() && it->is_string()) comp = it->get<std::string>();
    for (const auto& c : *competencias) {
      if (!comp.empty() && c == comp) {
        out.push_back(row);
        // Leaving at the first match keeps a month listed twice from duplicating the row.
        break;
      }
    }
  }
  return out;
}

std::optional<DateTime> parse_dt(const nlohmann::ordered_json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string s = v.get<std::string>();
  // The three fixed patterns, whole text, no offset.
  if (s.size() == 19 && (s[10] == ' ' || s[10] == 'T')) {
    if (auto d = read_date(s)) {
      DateTime out{*d};
      if (read_time(s, 11, out)) return out;
    }
  }
  if (s.size() == 10) {
    if (auto d = read_date(s)) return DateTime{*d};
  }
  return read_iso(s);
}

// Takes a year off while the (month, day) pair is still before the birthday: born 2000-02-29, the
// age is 22 on 2023-02-28 and 23 on 2023-03-01. A reference date before the birth gives a negative
// number, not none.
std::optional<int> compute_age(const std::optional<Date>& birth, Date ref_date) {
  if (!birth) return std::nullopt;
  int years = static_cast<int>(ref_date.year()) - static_cast<int>(birth->year());
  auto md_ref = std::pair{static_cast<unsigned>(ref_date.month()), static_cast<unsigned>(ref_date.day())};
  auto md_birth = std::pair{static_cast<unsigned>(birth->month()), static_cast<unsigned>(birth->day())};
  if (md_ref < md_birth) --years;
  return years;
}

}  // namespace quorvel::indicators
