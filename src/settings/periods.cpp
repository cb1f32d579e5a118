/*
 * Holds the rules for two period notations, "Q1.2026" for a quadrimestre and "202601" for a
 * vigencia: checking, defaults by date, selector lists, labels, date ranges and sorting.
 * valid_quad and valid_vigencia return normalized text or an empty string, and the other functions
 * build on that, replacing an empty answer with a current period or a placeholder. The date comes
 * from now(), whose clock set_clock can replace for the whole process under a mutex. Sort keys are
 * (year, number) pairs shared with the code that lists available periods.
 */
#include "settings/periods.hpp"

#include <algorithm>
#include <mutex>

#include "common/text.hpp"
#include "settings/store.hpp"

namespace quorvel::settings {

namespace {

constexpr int kFirstSelectorYear = 2026;
constexpr int kLastFixedSelectorYear = 2027;

// --- Clock ----------------------------------------------------------------------

struct ClockState {
  // Guards `clock`, which one thread may replace while another reads it.
  std::mutex mutex;
  std::function<settings::DateTime()> clock;
};

// Created on first use, so the clock can also be set while other static objects are still being
// initialized.
ClockState& clock_state() {
  static ClockState state;
  return state;
}

// --- Text helpers --------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Changes ASCII letters only and does not depend on the locale; bytes of accented UTF-8 letters
// pass through unchanged.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// "Q", 1 to 3, ".", four digits, as the whole text: (year, number).
std::optional<std::pair<int, int>> split_quad(std::string_view text) {
  // The length is tested first, which makes the fixed positions below valid to read.
  if (text.size() != 7 || text[0] != 'Q' || text[1] < '1' || text[1] > '3' || text[2] != '.') return std::nullopt;
  int year = 0;
  for (size_t i = 3; i < 7; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    year = year * 10 + (text[i] - '0');
  }
  return std::make_pair(year, text[1] - '0');
}

std::string year_text(int year) { return std::to_string(year); }

std::string two_digits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

int last_selector_year(const std::optional<settings::DateTime>& when) {
  int year = when ? when->year : now().year;
  // The list reaches at least the fixed last year and otherwise one year ahead: 2026 gives 2027,
  // and 2027 gives 2028.
  return std::max(kLastFixedSelectorYear, year + 1);
}

}  // namespace

// --- AnyValue ---------------------------------------------------------------------

AnyValue::AnyValue(double number) : text_(nlohmann::ordered_json(number).dump()) {}

AnyValue::AnyValue(const nlohmann::ordered_json& json) {
  // Null leaves the text empty, which both period validators refuse.
  if (json.is_null()) return;
  if (json.is_string()) {
    text_ = json.get<std::string>();
  } else if (json.is_boolean()) {
    text_ = json.get<bool>() ? "True" : "False";
  } else {
    // A JSON number becomes its digits, so 202601 without quotes is still a valid vigencia.
    text_ = json.dump();
  }
}

// --- Clock -------------------------------------------------------------------------

void set_clock(std::function<settings::DateTime()> clock) {
  std::lock_guard lock(clock_state().mutex);
  // An empty function removes the replacement, and now() goes back to the host's clock.
  clock_state().clock = std::move(clock);
}

settings::DateTime now() {
  std::function<settings::DateTime()> clock;
  {
    std::lock_guard lock(clock_state().mutex);
    // The clock is copied under the lock and called after it is released, so a clock that itself
    // calls now() or set_clock does not deadlock.
    clock = clock_state().clock;
  }
  return clock ? clock() : settings::now_local();
}

// --- Period rules ----------------------------------------------------------------------

std::string valid_quad(const AnyValue& value) {
  // Lower case is accepted and normalized: "q2.2026" is returned as "Q2.2026".
  std::string text = ascii_upper(common::strip(value.text()));
  return split_quad(text) ? text : std::string();
}

std::string valid_vigencia(const AnyValue& value) {
  std::string digits;
  // Anything that is not a digit is skipped, so "2026-01" and "2026/01" both become "202601".
  for (char c : value.text()) {
    if (is_digit(c)) digits += c;
  }
  if (digits.size() != 6 || digits == "000000") return "";
  return digits;
}

std::string default_quad(const std::optional<settings::DateTime>& when) {
  settings::DateTime moment = when ? *when : now();
  // Each quadrimestre has four months: April still gives 1, May gives 2 and September gives 3.
  int number = moment.month <= 4 ? 1 : (moment.month <= 8 ? 2 : 3);
  return "Q" + std::to_string(number) + "." + year_text(moment.year);
}

std::string default_vigencia(const std::optional<settings::DateTime>& when) {
  settings::DateTime moment = when ? *when : now();
  // The year splits after June, so July 2026 gives "202602".
  return year_text(moment.year) + (moment.month <= 6 ? "01" : "02");
}

std::vector<std::string> fixed_quad_values(const std::optional<settings::DateTime>& when) {
  std::vector<std::string> out;
  // With a date in 2026 this covers 2026 and 2027, giving six values from Q1.2026 to Q3.2027.
  for (int year = kFirstSelectorYear; year <= last_selector_year(when); ++year) {
    for (int number = 1; number <= 3; ++number) out.push_back("Q" + std::to_string(number) + "." + year_text(year));
  }
  return out;
}

std::vector<std::string> fixed_vigencia_values(const std::optional<settings::DateTime>& when) {
  std::vector<std::string> out;
  for (int year = kFirstSelectorYear; year <= last_selector_year(when); ++year) {
    out.push_back(year_text(year) + "01");
    out.push_back(year_text(year) + "02");
  }
  return out;
}

nlohmann::ordered_json quad_choices(const AnyValue& selected) {
  std::string chosen = valid_quad(selected);
  if (chosen.empty()) chosen = current_quad();
  std::vector<std::string> values = fixed_quad_values();
  // A chosen period outside the generated years is added, so that the list has an entry marked as
  // selected; Q3.2025, for example, is then sorted to the front.
  if (std::find(values.begin(), values.end(), chosen) == values.end()) values.push_back(chosen);
  // Year part, then the "Qn" part, both compared as text.
  auto key = [](const std::string& v) {
    auto dot = v.find('.');
    if (dot == std::string::npos) return std::make_pair(std::string(), v);
    return std::make_pair(v.substr(dot + 1), v.substr(0, dot));
  };
  // Years have four digits here, so comparing them as text gives the same order as comparing
  // numbers.
  std::stable_sort(values.begin(), values.end(),
                   [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& v : values) out.push_back({{"value", v}, {"selected", v == chosen}});
  return out;
}

std::string vigencia_label(const AnyValue& value) {
  std::string v = valid_vigencia(value);
  if (v.empty()) return "Selecione a vigência";
  // "202602" becomes "2ª Vigência 2026"; an ending other than "01" gets the second label.
  return std::string(v.substr(4) == "01" ? "1ª" : "2ª") + " Vigência " + v.substr(0, 4);
}

std::pair<std::string, std::string> quad_period(const AnyValue& value) {
  std::string quad = valid_quad(value);
  if (quad.empty()) quad = current_quad();
  auto parts = split_quad(quad);
  // The fallback is checked as well: if it does not parse, both dates come back empty.
  if (!parts) return {"", ""};
  // Index 0 is a filler so that the quadrimestre number can be used directly as the index.
  static const int first_month[] = {0, 1, 5, 9};
  static const int last_month[] = {0, 4, 8, 12};
  int first = first_month[parts->second];
  int last = last_month[parts->second];
  // The last month is 4, 8 or 12, so the end day is 30, 31 or 31 and February never arises.
  // Q2.2026 gives 2026-05-01 and 2026-08-31.
  int last_day = (last == 4 || last == 6 || last == 9 || last == 11) ? 30 : 31;
  std::string year = quad.substr(3);
  return {year + "-" + two_digits(first) + "-01", year + "-" + two_digits(last) + "-" + two_digits(last_day)};
}

std::vector<std::string> period_values(const AnyValue& selected, const std::vector<std::string>& generated) {
  std::vector<std::string> kept;
  auto keep = [&](const std::string& v) {
    if (!v.empty() && std::find(kept.begin(), kept.end(), v) == kept.end()) kept.push_back(v);
  };
  // The selected value goes in first, unchecked, so it is kept even when it is no valid period;
  // empty and repeated values are dropped.
  keep(selected.text());
  for (const auto& v : generated) keep(v);
  if (kept.empty()) return kept;
  auto all = [&](std::string (*validate)(const AnyValue&)) {
    return std::all_of(kept.begin(), kept.end(), [&](const std::string& v) { return !validate(v).empty(); });
  };
  // Sorting needs every value to be of the same notation. A single value of another kind leaves
  // the list in insertion order, with the selected value in front.
  if (all(valid_quad)) return detail::sorted_by(kept, detail::_quad_sort_key);
  if (all(valid_vigencia)) return detail::sorted_by(kept, detail::_vigencia_sort_key);
  return kept;
}

namespace detail {

std::pair<int, int> _quad_sort_key(const AnyValue& value) {
  auto parts = split_quad(ascii_upper(value.text()));
  // Text that is no quadrimestre gets (0, 0) and sorts before real periods.
  return parts ? *parts : std::make_pair(0, 0);
}

std::pair<int, int> _vigencia_sort_key(const AnyValue& value) {
  std::string v = valid_vigencia(value);
  if (v.empty()) return {0, 0};
  // "202602" gives (2026, 2); valid_vigencia guarantees six digits, so both conversions succeed.
  return {std::stoi(v.substr(0, 4)), std::stoi(v.substr(4))};
}

std::vector<std::string> sorted_by(std::vector<std::string> values, std::pair<int, int> (*key)(const AnyValue&)) {
  // Values with equal keys keep their relative order. The vector was taken by value, so sorting it
  // does not touch the caller's list.
  std::stable_sort(values.begin(), values.end(),
                   [&](const std::string& a, const std::string& b) { return key(AnyValue(a)) < key(AnyValue(b)); });
  return values;
}

}  // namespace detail

}  // namespace quorvel::settings
