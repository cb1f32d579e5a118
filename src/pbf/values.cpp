/*
 * Turns loosely typed JSON values into integers, text lists, document numbers and calendar dates,
 * and does the year arithmetic on those dates. Integers and document numbers read from text go
 * through one digit normaliser, so digits of other scripts count like ASCII ones. Dates read from
 * text or from a numeric key all end in one calendar check, which the arithmetic relies on and
 * does not repeat. Nothing is shared between calls, so they may come in any order.
 */
#include "pbf/values.hpp"

#include <cmath>
#include <ctime>
#include <stdexcept>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/text.hpp"
#include "platform/json.hpp"
#include "routing/team_scope.hpp"

namespace quorvel::pbf {

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// The month is tested before days_in, which indexes its table with it; moving that test later
// would read outside the table. 2023-02-29 gives none, 2024-02-29 a date.
std::optional<Date> make_date(int y, int m, int d) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > days_in(y, m)) return std::nullopt;
  return Date{y, m, d};
}

// Reads 1 or 2 digits (`min`..`max`) at `pos`; none when there are fewer.
std::optional<int> read_number(const std::string& s, size_t& pos, size_t min_len, size_t max_len) {
  size_t n = 0;
  int v = 0;
  while (pos + n < s.size() && n < max_len && s[pos + n] >= '0' && s[pos + n] <= '9') {
    v = v * 10 + (s[pos + n] - '0');
    ++n;
  }
  if (n < min_len) return std::nullopt;
  // The position moves only on success, so after a refusal the caller still stands where it was.
  pos += n;
  return v;
}

std::optional<Date> read_layout(const std::string& s, int layout) {
  size_t pos = 0;
  std::optional<int> y, m, d;
  if (layout == 0) {  // YYYY-M-D
    y = read_number(s, pos, 4, 4);
    if (!y || pos >= s.size() || s[pos++] != '-') return std::nullopt;
    m = read_number(s, pos, 1, 2);
    if (!m || pos >= s.size() || s[pos++] != '-') return std::nullopt;
    d = read_number(s, pos, 1, 2);
  } else if (layout == 1) {  // YYYYMMDD, month and day of one or two digits
    y = read_number(s, pos, 4, 4);
    if (!y) return std::nullopt;
    // Example: in 2024115 the rest 115 reads as month 11, day 5. In 2024131 month 13 is refused,
    // so the second pass reads month 1, day 31.
    const std::string rest = s.substr(pos);
    // A two-digit month first, then one digit, as strptime reads it.
    for (size_t ml = 2; ml >= 1; --ml) {
      // At least one digit must be left over for the day.
      if (ml >= rest.size()) continue;
      size_t p = 0;
      auto mm = read_number(rest, p, ml, ml);
      if (!mm || *mm < 1 || *mm > 12) continue;
      const size_t dl = rest.size() - p;
      if (dl < 1 || dl > 2) continue;
      auto dd = read_number(rest, p, dl, dl);
      if (dd && p == rest.size()) {
        if (auto date = make_date(*y, *mm, *dd)) return date;
      }
    }
    return std::nullopt;
  } else {  // D/M/YYYY
    d = read_number(s, pos, 1, 2);
    if (!d || pos >= s.size() || s[pos++] != '/') return std::nullopt;
    m = read_number(s, pos, 1, 2);
    if (!m || pos >= s.size() || s[pos++] != '/') return std::nullopt;
    y = read_number(s, pos, 4, 4);
  }
  // Leftover text refuses the whole value, so 5/3/20245 is not read as the year 2024.
  if (!y || !m || !d || pos != s.size()) return std::nullopt;
  return make_date(*y, *m, *d);
}

// Accepts one optional sign followed by digits alone: " -42 " gives -42, while "12.5" and "1 000"
// give none.
std::optional<long long> int_of_text(const std::string& raw) {
  std::string s = common::strip(raw);
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  const std::string body = s.substr(i);
  if (body.empty()) return std::nullopt;
  const std::string digits = ascii_digits(body);
  // Every character must be a decimal digit (underscores and the rest refuse).
  size_t count = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
  int32_t p = 0, len = static_cast<int32_t>(body.size());
  while (p < len) {
    UChar32 c = 0;
    U8_NEXT(bytes, p, len, c);
    if (c < 0 || u_charDigitValue(c) < 0) return std::nullopt;
    ++count;
  }
  // Eighteen digits always fit a long long, so stoll cannot overflow here, nor can the negation.
  // Leading zeros count towards the limit.
  if (count != digits.size() || digits.size() > 18) return std::nullopt;
  const long long v = std::stoll(digits);
  return neg ? -v : v;
}

void add_unique(std::vector<std::string>& out, std::string v) {
  for (const auto& e : out)
    if (e == v) return;
  out.push_back(std::move(v));
}

}  // namespace

// The zero padding makes these texts sort in date order for the years 1 to 9999.
std::string Date::iso() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

// Drops whatever is not a decimal digit, malformed UTF-8 included: "123.456-7" becomes "1234567".
// Callers that must refuse mixed text check that themselves, as int_of_text does.
std::string ascii_digits(std::string_view text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0, len = static_cast<int32_t>(text.size());
  while (i < len) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, len, c);
    if (c < 0) continue;
    const int v = u_charDigitValue(c);
    if (v >= 0 && v <= 9) out.push_back(static_cast<char>('0' + v));
  }
  return out;
}

long long _pbf_int(const json& value, long long fallback) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound lies just under the long long limit, because casting a double beyond that range is
    // undefined. Fractions are cut towards zero: -2.7 gives -2.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return fallback;
    return static_cast<long long>(std::trunc(d));
  }
  if (value.is_string()) return int_of_text(value.get<std::string>()).value_or(fallback);
  return fallback;
}

std::optional<long long> _pbf_int_or_none(const json& value) {
  if (value.is_null()) return std::nullopt;
  // Text skips _pbf_int, whose fallback of 0 would hide the difference between unreadable and
  // zero.
  if (value.is_string()) return int_of_text(value.get<std::string>());
  if (value.is_boolean() || value.is_number_integer()) return _pbf_int(value);
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return _pbf_int(value);
  }
  return std::nullopt;
}

std::vector<std::string> _pbf_text_array(const json& value) {
  std::vector<std::string> out;
  if (value.is_null()) return out;
  if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_null() || !quorvel::json::truthy(item)) continue;
      std::string t = common::strip(common::to_text(item));
      if (!t.empty()) add_unique(out, std::move(t));
    }
    return out;
  }
  std::string text = quorvel::json::truthy(value) ? common::to_text(value) : "";
  // Array punctuation becomes commas before the split: {"A","B"} turns into ,,A,,,B,, and the
  // blank pieces are dropped below.
  for (char& c : text)
    if (std::string_view("{}[]\"'\r\n\t").find(c) != std::string_view::npos) c = ',';
  for (auto& piece : routing::re_split_docs(text)) {
    std::string t = common::strip(piece);
    if (!t.empty()) add_unique(out, std::move(t));
  }
  return out;
}

std::vector<std::string> pbf_documents(const json& value) {
  // A list is read element by element with a set of what was kept: the
  // document sets of a whole period hold tens of thousands of numbers, and a
  // linear search per number made reading them quadratic.
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto take = [&](const json& part) {
    for (const auto& doc : routing::_pbf_documentos(part)) {
      // Duplicates are judged after normalising, so two spellings with the same digits are kept
      // once, at the first one's place.
      std::string d = ascii_digits(doc);
      if (!d.empty() && seen.insert(d).second) out.push_back(std::move(d));
    }
  };
  if (value.is_array())
    for (const auto& item : value) take(item);
  else
    take(value);
  return out;
}

std::optional<std::string> _pbf_doc_scalar(const json& value) {
  auto docs = pbf_documents(value);
  if (docs.empty()) return std::nullopt;
  return docs.front();
}

std::optional<Date> _pbf_to_date(const json& value) {
  std::string text = quorvel::json::truthy(value) ? common::strip(common::to_text(value)) : "";
  if (text.empty()) return std::nullopt;
  // Cuts off a time part: 2024-01-31T10:00 keeps 2024-01-31.
  if (text.size() > 10) text = text.substr(0, 10);
  // A text can fit only one layout, since they differ in separator (dash, none, slash).
  for (int layout = 0; layout < 3; ++layout)
    if (auto d = read_layout(text, layout)) return d;
  return std::nullopt;
}

Date _pbf_add_years(const Date& value, int years) {
  const int y = value.y + years;
  if (y < 1 || y > 9999) throw std::out_of_range("year is out of range");
  int d = value.d;
  // 2024-02-29 plus one year is 2025-02-28; plus four it stays 2028-02-29.
  if (value.m == 2 && d == 29 && !leap(y)) d = 28;
  return Date{y, value.m, d};
}

int _pbf_years_between(const Date& birth, const Date& reference) {
  int years = reference.y - birth.y;
  // The year counts only once the birthday is reached: born 2010-06-15, the result is 13 on
  // 2024-06-14 and 14 a day later. A birth on 29 February completes its year on 1 March when the
  // reference year is not a leap year.
  if (std::make_pair(reference.m, reference.d) < std::make_pair(birth.m, birth.d)) years -= 1;
  return years < 0 ? 0 : years;
}

Date today_local() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The C library counts years from 1900 and months from 0.
  return Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// 20240131 splits into 2024, 1 and 31; a key of 0 gives none, as year 0 is refused.
std::optional<Date> date_from_key(long long key) {
  return make_date(static_cast<int>(key / 10000), static_cast<int>(key / 100 % 100), static_cast<int>(key % 100));
}

}  // namespace quorvel::pbf
