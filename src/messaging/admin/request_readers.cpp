#include "messaging/admin/request_readers.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <stdexcept>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

bool falsy(const json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_number()) return v.get<double>() == 0.0;
  return v.empty();
}

struct Ymd {
  int y, m, d;
};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[static_cast<std::size_t>(m - 1)];
}

// Reads up to `most` digits (at least one) starting at `at`.
std::optional<int> digits(const std::string& s, std::size_t& at, std::size_t least, std::size_t most) {
  std::size_t k = at;
  int n = 0;
  while (k < s.size() && k - at < most && std::isdigit(static_cast<unsigned char>(s[k]))) n = n * 10 + (s[k++] - '0');
  if (k - at < least) return std::nullopt;
  at = k;
  return n;
}

std::optional<Ymd> parse_iso(const std::string& s) {
  std::size_t at = 0;
  const auto y = digits(s, at, 4, 4);
  if (!y || at >= s.size() || s[at++] != '-') return std::nullopt;
  const auto m = digits(s, at, 1, 2);
  if (!m || at >= s.size() || s[at++] != '-') return std::nullopt;
  const auto d = digits(s, at, 1, 2);
  if (!d || at != s.size()) return std::nullopt;
  if (*y < 1 || *m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, *m)) return std::nullopt;
  return Ymd{*y, *m, *d};
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long day_number(const Ymd& date) {
  const int y = date.m <= 2 ? date.y - 1 : date.y;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (date.m + (date.m > 2 ? -3 : 9)) + 2) / 5 + date.d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string text_form(const json& v) {
  if (falsy(v)) return "";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

long long _query_int(const json& params, const std::string& key, long long fallback, long long minimum,
                     long long maximum) {
  long long value = fallback;
  if (params.is_object()) {
    const auto it = params.find(key);
    if (it != params.end() && !falsy(*it)) value = common::saturated_whole_number(*it).value_or(fallback);
  }
  return std::max(minimum, std::min(value, maximum));
}

bool _valid_iso_date(const json& value) { return parse_iso(text_form(value)).has_value(); }

long long _days_between_iso(const std::string& start, const std::string& end) {
  const auto a = parse_iso(start);
  const auto b = parse_iso(end);
  if (!a || !b) throw common::InvalidValue("Data invalida: use o formato AAAA-MM-DD.");
  return day_number(*b) - day_number(*a);
}

long long _valid_sisreg_page_size(const json& value) {
  if (falsy(value)) return SISREG_PAGE_SIZE_FALLBACK;
  const auto n = common::whole_number(value);
  if (!n) return SISREG_PAGE_SIZE_FALLBACK;
  for (long long allowed : {10, 25, 50, 100, 250, 500}) {
    if (*n == allowed) return allowed;
  }
  return SISREG_PAGE_SIZE_FALLBACK;
}

bool _local_column_exists(const std::string& table, const std::string& column) {
  return db::fetch_one("SELECT 1 FROM information_schema.columns WHERE table_schema = 'public' "
                       "AND table_name = $1 AND column_name = $2 LIMIT 1",
                       {table, column})
      .has_value();
}

std::string _first_existing_column(const std::string& table, const std::vector<std::string>& candidates) {
  for (const auto& column : candidates) {
    if (_local_column_exists(table, column)) return column;
  }
  return "";
}

}  // namespace quorvel::messaging
