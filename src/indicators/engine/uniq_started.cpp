/*
 * Answers each first-page question with one of two rules: a strict one that compares a JSON number
 * or boolean with 1 and refuses texts, and a lenient one that first reads the value as a whole
 * number and may throw. The exported readers just pick a rule, so changing a rule changes every
 * reader built on it.
 */
#include "indicators/engine/uniq_started.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

bool numerically_one(const ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() == 1;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 1;
  if (v.is_number_float()) return v.get<double>() == 1.0;
  return false;
}

bool whole_number_is_one(const ordered_json& v) {
  if (!json::truthy(v)) return false;
  if (v.is_string()) {
    auto n = common::whole_number(v);
    if (!n) throw std::invalid_argument("invalid literal for int() with base 10: '" + v.get<std::string>() + "'");
    return *n == 1;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) throw std::invalid_argument("cannot convert float to integer");
    // The cut makes 1.9 a first page here, though the strict rule refuses it; 0.9 becomes 0 and is
    // not one.
    return std::trunc(d) == 1.0;
  }
  if (v.is_boolean() || v.is_number()) return numerically_one(v);
  throw std::invalid_argument("int() argument must be a string or a number");
}

}  // namespace

bool first_page_of_cycle(const ordered_json& v) { return numerically_one(v); }
bool first_page_of_registration(const ordered_json& v) { return numerically_one(v); }
bool first_page_of_production_panel(const ordered_json& v) { return numerically_one(v); }
bool first_page_of_integral(const ordered_json& v) { return whole_number_is_one(v); }
bool first_page_for_profiles(const ordered_json& v) { return whole_number_is_one(v); }

}  // namespace quorvel::indicators
