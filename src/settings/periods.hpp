// The rules of the two kinds of period (quadrimestre "Q2.2026" and PBF
// vigência "202602"): validation, defaults from the calendar, the selector
// values and choices, labels and the merging of period lists.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/local_time.hpp"

namespace quorvel::settings {

// Any value handed to the period rules: text, a number, a JSON value or
// nothing. Nothing counts as the empty text; other values by their text form.
class AnyValue {
public:
  AnyValue() = default;
  AnyValue(std::nullptr_t) {}
  AnyValue(const char* text) : text_(text ? text : "") {}
  AnyValue(std::string_view text) : text_(text) {}
  AnyValue(const std::string& text) : text_(text) {}
  AnyValue(const std::optional<std::string>& text) : text_(text.value_or("")) {}
  AnyValue(int number) : text_(std::to_string(number)) {}
  AnyValue(long number) : text_(std::to_string(number)) {}
  AnyValue(long long number) : text_(std::to_string(number)) {}
  AnyValue(double number);
  AnyValue(const nlohmann::ordered_json& json);
  const std::string& text() const { return text_; }

private:
  std::string text_;
};

// The clock the period rules read "now" from (the host's local time unless a
// test installs another). An empty function restores the host clock.
void set_clock(std::function<settings::DateTime()> clock);
settings::DateTime now();

std::string valid_quad(const AnyValue& value);      // canonical "Qn.YYYY" or ""
std::string valid_vigencia(const AnyValue& value);  // six digits or ""
std::string default_quad(const std::optional<settings::DateTime>& now = std::nullopt);
std::string default_vigencia(const std::optional<settings::DateTime>& now = std::nullopt);
// Q1..Q3 of every selector year, oldest first: the years 2026 up to the later
// of 2027 and the year after `now`.
std::vector<std::string> fixed_quad_values(const std::optional<settings::DateTime>& now = std::nullopt);
// YYYY01 and YYYY02 of the same years.
std::vector<std::string> fixed_vigencia_values(const std::optional<settings::DateTime>& now = std::nullopt);
// Choices of a quadrimestre selector: [{"value": "Q1.2026", "selected": bool}, ...]
// (the current quadrimestre is selected for an invalid value).
nlohmann::ordered_json quad_choices(const AnyValue& selected = {});
std::string vigencia_label(const AnyValue& value);
// First and last day (YYYY-MM-DD) of the quadrimestre (the current one for an
// invalid value); two empty texts when none can be formed.
std::pair<std::string, std::string> quad_period(const AnyValue& value = {});
// The selected period merged into `generated`: empties and repeats dropped,
// sorted when every value is of one kind of period.
std::vector<std::string> period_values(const AnyValue& selected, const std::vector<std::string>& generated);

namespace detail {

// Sort keys (year, number) of the two kinds of period; (0, 0) for a value
// that is not one.
std::pair<int, int> _quad_sort_key(const AnyValue& value);
std::pair<int, int> _vigencia_sort_key(const AnyValue& value);
// `values` in a stable order of `key`.
std::vector<std::string> sorted_by(std::vector<std::string> values, std::pair<int, int> (*key)(const AnyValue&));

}  // namespace detail

}  // namespace quorvel::settings
