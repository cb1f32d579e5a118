/*
 * Turns loosely typed JSON values, such as database fields and filter input, into the console's
 * display texts and typed filter values. Three helpers in detail settle what counts as empty, as
 * text and as an integer; the formatters and readers build on them, so that a null, a blank text
 * or a wrong type ends in a fixed fallback. Nothing is kept between calls except one compiled date
 * pattern.
 */
#include "messaging/console/values.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <regex>

#include "platform/ascii.hpp"
#include "routing/digits.hpp"
#include "settings/local_time.hpp"

namespace quorvel::messaging {

using json = nlohmann::ordered_json;

namespace detail {

// The type is tested before each read because get and get_ref throw on a wrong type. The last line
// is left with arrays and objects, where empty() means no members. The texts "0" and " " are not
// empty here.
bool console_empty(const json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() == 0;
  if (value.is_number_float()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.empty();
}

std::string console_text(const json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // A whole number held as a float keeps one decimal, so 5.0 gives "5.0"; fractions and larger
    // numbers go to dump().
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f", d);
      return buf;
    }
  }
  return value.dump();
}

std::optional<long long> console_integer(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound lies below 2^63 (about 9.22e18) because casting a double outside the range of long
    // long is undefined. Inside it the fraction is dropped: 2.9 gives 2 and -2.9 gives -2.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = ascii::trim(value.get_ref<const std::string&>());
  // from_chars accepts a leading minus but no plus, so the plus is removed first.
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  if (text.empty() || text == "-") return std::nullopt;
  long long out = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be used up: "12" gives 12, while "12.5" stops at the point and gives none,
  // as does a number too large for long long.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace detail

namespace {

// Reads the whole trimmed text with a point as decimal mark, whatever the locale. from_chars also
// accepts words such as "inf" and "nan", which the last test refuses along with leftovers such as
// the ",5" of "1,5".
std::optional<double> plain_float(const std::string& raw) {
  const std::string text = ascii::trim(raw);
  if (text.empty()) return std::nullopt;
  double out = 0;
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  const auto r = std::from_chars(begin, text.data() + text.size(), out);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

// "1234567" -> "1.234.567" (digits only, no sign).
std::string grouped(const std::string& digits) {
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // The dot goes where the digits still to come are a multiple of three: with seven digits,
    // before positions 1 and 4.
    if (i && (n - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

std::string format_local(const json& value, const char* pattern) {
  settings::FormatOptions options;
  options.empty = "-";
  options.invalid = "-";
  if (detail::console_empty(value)) return "-";
  try {
    return settings::format_local_datetime(settings::Value(value), pattern, options);
  } catch (const std::exception&) {
    return "-";
  }
}

}  // namespace

bool _wpp_bool(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() == 1.0;
  if (!value.is_string()) return false;
  const std::string& t = value.get_ref<const std::string&>();
  return t == "1" || t == "t" || t == "true" || t == "TRUE" || t == "on" || t == "yes";
}

std::string _wpp_format_int(const json& value) {
  const auto number = detail::console_integer(detail::console_empty(value) ? json(0) : value);
  if (!number) return "0";
  const bool negative = *number < 0;
  // Subtracting in unsigned arithmetic also gives the magnitude of the lowest long long, whose
  // positive counterpart does not fit the signed type.
  const unsigned long long magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(*number) : static_cast<unsigned long long>(*number);
  return (negative ? "-" : "") + grouped(std::to_string(magnitude));
}

std::string _wpp_format_money(const json& value) {
  double number = 0.0;
  if (!detail::console_empty(value)) {
    if (value.is_number()) {
      number = value.get<double>();
    } else if (value.is_boolean()) {
      // Only true gets here, since false has already counted as empty.
      number = 1.0;
    } else if (value.is_string()) {
      number = plain_float(value.get<std::string>()).value_or(0.0);
    }
  }
  if (!std::isfinite(number)) number = 0.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", number);
  std::string text = buf;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.erase(0, 1);
  // 1234.5 is printed as "1234.500"; "1234" is grouped to "1.234" and joined to "500" by a comma,
  // giving "R$ 1.234,500". The minus was taken off before because grouped expects digits only.
  const auto point = text.find('.');
  return std::string("R$ ") + (negative ? "-" : "") + grouped(text.substr(0, point)) + "," + text.substr(point + 1);
}

std::string _wpp_format_date(const json& value) { return format_local(value, "%d/%m/%Y"); }
std::string _wpp_format_datetime(const json& value) { return format_local(value, "%d/%m/%Y %H:%M"); }

std::string _wpp_status_class(const json& status_code) {
  const auto code = detail::console_integer(status_code);
  return code && *code >= 200 && *code <= 299 ? "status-success" : "status-error";
}

std::string _wpp_status_label(const json& status_code) {
  const auto code = detail::console_integer(status_code);
  if (!code) return "Sem status";
  return *code >= 200 && *code <= 299 ? "Sucesso" : "Falha";
}

double _wpp_parse_money(const json& value, double fallback) {
  const std::string raw = ascii::trim(detail::console_empty(value) ? "" : detail::console_text(value));
  if (raw.empty()) return fallback;
  std::string kept;
  for (char c : raw)
    if ((c >= '0' && c <= '9') || c == ',' || c == '.' || c == '-') kept += c;
  // A comma marks the Brazilian form, where dots separate thousands: "R$ 1.234,5" is kept as
  // "1.234,5" and becomes "1234.5". Without a comma the dot is the decimal point, so "1.234" is
  // read as 1.234.
  if (kept.find(',') != std::string::npos) {
    std::string br;
    for (char c : kept) {
      if (c == '.') continue;
      br += c == ',' ? '.' : c;
    }
    kept = br;
  }
  const auto number = plain_float(kept);
  if (!number) return fallback;
  // A readable negative price becomes 0, not the fallback.
  return std::max(0.0, *number);
}

std::optional<std::string> _wpp_only_date(const json& value) {
  const std::string text = ascii::trim(detail::console_empty(value) ? "" : detail::console_text(value));
  if (text.empty()) return std::nullopt;
  static const std::regex shape("^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})$");
  std::smatch m;
  if (!std::regex_match(text, m, shape)) return std::nullopt;
  const int year = std::stoi(m[1].str());
  const int month = std::stoi(m[2].str());
  const int day = std::stoi(m[3].str());
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days such as 2024-2-30. Year 0 is valid for chrono, so it needs its own test.
  // "2024-2-9" passes and comes out as "2024-02-09".
  if (year < 1 || !ymd.ok()) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return std::string(buf);
}

std::string _format_phone_br(const json& value) {
  std::string digits = routing::_scope_digits(value);
  // The country code is dropped only when 10 or 11 digits remain. In an 11-digit number a leading
  // 55 is the area code and stays: 55987654321 gives "(55) 98765-4321".
  if (digits.rfind("55", 0) == 0 && (digits.size() == 12 || digits.size() == 13)) digits.erase(0, 2);
  if (digits.size() == 11) return "(" + digits.substr(0, 2) + ") " + digits.substr(2, 5) + "-" + digits.substr(7);
  if (digits.size() == 10) return "(" + digits.substr(0, 2) + ") " + digits.substr(2, 4) + "-" + digits.substr(6);
  if (value.is_null()) return "";
  return detail::console_text(value);
}

}  // namespace quorvel::messaging
