/*
 * Turns JSON values into finite doubles, and doubles into two-decimal text. An amount for people
 * passes through finance_number, then money_round_text, and finance_money only regroups the digits
 * of that text. Both written forms therefore show the same cents.
 */
#include "funding/money.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quorvel::funding {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Only plain decimal notation: optional sign, digits with at most one point,
// an optional exponent. strtod alone would also take hex, "inf" and "nan".
bool plain_decimal(std::string_view s) {
  // Accepts "12.", ".5" and "1e3". "1,5" stops at the comma and fails the end check, and "1e"
  // fails for want of exponent digits.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> finance_number(const Json& value) {
  double v = 0.0;
  if (value.is_boolean()) {
    v = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    v = value.get<double>();
  } else if (value.is_string()) {
    std::string_view s = value.get_ref<const std::string&>();
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    if (!plain_decimal(s)) return std::nullopt;
    // The copy gives strtod the terminating zero a string_view lacks. A text such as "1e999"
    // overflows to infinity here and is refused below.
    v = std::strtod(std::string(s).c_str(), nullptr);
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::string> money_round_text(double amount) {
  if (!std::isfinite(amount)) return std::nullopt;
  // printf rounds the exact binary value, an exact half to even.
  char buf[512];
  // The largest double has 309 digits before the point, so sign, point, cents and terminator fit
  // the buffer.
  std::snprintf(buf, sizeof buf, "%.2f", amount);
  std::string out = buf;
  if (out == "-0.00") out = "0.00";
  return out;
}

double money_round(double amount) {
  const auto text = money_round_text(amount);
  return text ? std::strtod(text->c_str(), nullptr) : 0.0;
}

std::string finance_money(const Json& value) {
  const auto text = money_round_text(finance_number(value).value_or(0.0));
  // The text always exists: an unreadable value became 0.0 and finance_number gives no infinite
  // one.
  const std::string& t = *text;
  const bool negative = t.front() == '-';
  const std::size_t start = negative ? 1 : 0;
  const std::size_t point = t.find('.');
  const std::string whole = t.substr(start, point - start);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // For "1234567" points go in before indexes 1 and 4, where 6 and 3 digits remain: "1.234.567".
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += '.';
    grouped += whole[i];
  }
  return std::string("R$ ") + (negative ? "-" : "") + grouped + "," + t.substr(point + 1);
}

}  // namespace quorvel::funding
