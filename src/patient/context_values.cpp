/*
 * Turns loosely typed row values into dates, whole numbers, masked documents and Portuguese
 * progress texts. Values come in as JSON, are reduced to text or to an optional number or date,
 * and go out as display strings or JSON objects. Unreadable input becomes an empty optional, an
 * empty text or the caller's fallback, so one bad column does not stop a whole context. The
 * functions share no state and need no order of calls. Number reading is shared by the column
 * counts and the quadrimestre parser, while both progress builders use the same clamping and
 * wording helpers.
 */
#include "patient/context_values.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>

#include "common/iso_date.hpp"
#include "patient/practice_status.hpp"

namespace quorvel::patient {

namespace {

// A whole number from a row value: integers as they are, floats truncated
// toward zero, texts parsed as a whole decimal number (blanks allowed),
// booleans as 1 or 0; anything else is unreadable.
std::optional<long long> whole_number(const ordered_json& value) {
  // Null and blank text both read as 0, not as unreadable. A caller that must tell an absent value
  // from a zero has to test for it first, as quad_end does.
  if (value.is_null()) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) return static_cast<long long>(std::min<unsigned long long>(value.get<unsigned long long>(), LLONG_MAX));
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Infinity and NaN have no integer value, and converting them would be undefined, so they
    // leave before the cast.
    if (!std::isfinite(number)) return std::nullopt;
    return static_cast<long long>(std::trunc(number));
  }
  if (value.is_string()) {
    std::string text = trimmed(value.get<std::string>());
    if (text.empty()) return 0;
    std::string_view digits = text;
    // std::from_chars accepts a minus sign but no plus sign, so a leading plus is dropped here.
    if (digits.front() == '+') digits.remove_prefix(1);
    long long number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Both tests are needed: "12a" and "1.5" stop early without an error and are caught by the end
    // pointer, while a number too large for long long is caught by the error code.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

// Missing and negative counts both become 0, so the subtractions in the progress builders start
// from non-negative figures.
long long normalized(std::optional<long long> value) { return std::max(0LL, value.value_or(0)); }

// Only exactly 1 takes the singular; 0 takes the plural.
std::string unit_for(long long count, const Units& units) {
  return std::string(count == 1 ? units.singular : units.plural);
}

// The verb agrees with the number as well: 1 gives "falta 1 registro", 2 gives "faltam 2
// registros".
std::string missing_text(long long missing, const Units& units) {
  return std::string(missing == 1 ? "falta " : "faltam ") + std::to_string(missing) + " " + unit_for(missing, units);
}

}  // namespace

// Starting at position 0, substr accepts texts shorter than ten characters, the empty one
// included; the ISO reader then decides whether they are a date.
std::optional<std::chrono::year_month_day> date_value(const ordered_json& value) {
  return common::read_iso_date(value_text(value).substr(0, 10));
}

std::string iso_date(std::chrono::year_month_day date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

std::string date_label(std::optional<std::chrono::year_month_day> date) {
  if (!date) return {};
  char text[16];
  std::snprintf(text, sizeof text, "%02u/%02u/%04d", static_cast<unsigned>(date->day()),
                static_cast<unsigned>(date->month()), static_cast<int>(date->year()));
  return text;
}

std::optional<int> age_on(std::optional<std::chrono::year_month_day> birth,
                          std::optional<std::chrono::year_month_day> reference) {
  if (!birth || !reference) return std::nullopt;
  int years = static_cast<int>(reference->year()) - static_cast<int>(birth->year());
  // Month and day become one comparable number, 20 August being 820. A birthday on 29 February is
  // 229, so in a common year the age goes up on 1 March (301), not on 28 February (228).
  const auto month_day = [](const std::chrono::year_month_day& d) {
    return static_cast<unsigned>(d.month()) * 100 + static_cast<unsigned>(d.day());
  };
  // The birthday has not come yet in the reference year: born 2000-08-20, seen on 2026-08-19,
  // gives 26 and then 25.
  if (month_day(*reference) < month_day(*birth)) --years;
  return years;
}

std::chrono::year_month_day add_calendar_months(std::chrono::year_month_day date, int months) {
  using namespace std::chrono;
  // Adding to a year_month carries over the year and leaves the day out: November 2026 plus 3 is
  // February 2027. The type is written in full because the parameter hides its name.
  const year_month target = year_month(date.year(), date.month()) + std::chrono::months(months);
  const auto last = year_month_day_last(target.year(), month_day_last(target.month())).day();
  // Lowering the day loses information, so steps do not add up: 31 January plus 1 month twice ends
  // on 28 March in a common year, while plus 2 months at once gives 31 March. Count from the
  // original date instead of chaining calls.
  return {target.year(), target.month(), std::min(date.day(), last)};
}

std::optional<std::chrono::year_month_day> quad_end(const ordered_json& value) {
  std::string text = value_text(value);
  // The lambda takes unsigned char because toupper is undefined for negative values, which bytes
  // of accented text can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  const auto point = text.find('.');
  if (point == std::string::npos) return std::nullopt;
  std::string quarter = trimmed(std::string_view(text).substr(0, point));
  if (!quarter.empty() && quarter.front() == 'Q') quarter.erase(0, 1);
  // A decimal integer, blanks around it allowed; nothing for an empty part.
  const auto number = [](const std::string& part) -> std::optional<long long> {
    // whole_number would read an empty part as 0; stopping here keeps ".2026" and "Q1." from
    // passing as numbers.
    if (trimmed(part).empty()) return std::nullopt;
    return whole_number(ordered_json(part));
  };
  const auto q = number(quarter);
  const auto year = number(text.substr(point + 1));
  if (!q || !year || *q < 1 || *q > 3) return std::nullopt;
  // The day before the first day of the next month: that month must be in
  // the calendar too (years 1 to 9999).
  const long long next_year = *q == 3 ? *year + 1 : *year;
  if (*year < 1 || next_year > 9999) return std::nullopt;
  // Each quadrimestre has four months, so 1, 2 and 3 end in months 4, 8 and 12.
  const unsigned last_month = static_cast<unsigned>(*q) * 4;
  return std::chrono::year_month_day_last(std::chrono::year(static_cast<int>(*year)),
                                          std::chrono::month_day_last(std::chrono::month(last_month)));
}

std::string document_digits(const ordered_json& value) {
  std::string digits;
  for (char c : value_text(value)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

std::string mask_document(const ordered_json& value) {
  const std::string d = document_digits(value);
  // The length tested is that of the digits alone, so a CPF typed with dots and a dash is masked
  // like a bare one.
  if (d.size() == 11) return "***." + d.substr(3, 3) + "." + d.substr(6, 3) + "-**";
  if (d.size() == 15) return d.substr(0, 3) + " **** **** " + d.substr(11);
  if (d.size() > 4) return std::string(d.size() - 4, '*') + d.substr(d.size() - 4);
  return {};
}

ordered_json json_value(const ordered_json& value, const ordered_json& fallback) {
  if (value.is_null()) return fallback;
  if (value.is_object() || value.is_array()) return value;
  // A text column is parsed by its content, so "[1,2]" becomes an array. Other scalars are dumped
  // and parsed back, so the number 5 stays 5.
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  auto parsed = json::parse_bounded(text);
  return parsed ? *parsed : fallback;
}

ordered_json code_strings(const ordered_json& entries) {
  ordered_json out = ordered_json::array();
  if (!entries.is_array()) return out;
  for (const auto& entry : entries) {
    const auto part = [&](const char* key) {
      // An entry that is not an object yields three empty parts, hence an empty label, and is
      // dropped below.
      return entry.is_object() && entry.contains(key) ? trimmed(value_text(entry[key])) : std::string();
    };
    const std::string kind = part("tipo"), code = part("codigo"), description = part("descricao");
    // The separators appear only between filled parts: A, B and C give "A B — C", while A and C
    // without a code give "A — C".
    std::string label = kind.empty() ? code : (code.empty() ? kind : kind + " " + code);
    if (!description.empty()) label = label.empty() ? description : label + " — " + description;
    if (!label.empty()) out.push_back(label);
  }
  return out;
}

long long count_value(const ordered_json& row, std::initializer_list<std::string_view> columns) {
  long long total = 0;
  for (auto column : columns) {
    const std::string key(column);
    if (!row.is_object() || !row.contains(key)) continue;
    const auto number = whole_number(row[key]);
    // Each column is raised to 0 before it is added, so a negative one cannot lower the others: 3,
    // -2 and "4" give 7.
    if (number) total += std::max(0LL, *number);
  }
  return total;
}

ordered_json quantity_item(std::string_view label, std::optional<long long> completed,
                           std::optional<long long> required, Units units) {
  const long long done = normalized(completed);
  ordered_json item = ordered_json::object();
  item["label"] = std::string(label);
  item["realizado"] = done;
  // No requirement differs from a requirement of 0: the first gives an informative item with null
  // figures, the second an item that is met at once.
  if (!required) {
    item["necessario"] = nullptr;
    item["faltam"] = nullptr;
    item["status"] = "informativo";
    item["texto"] = std::to_string(done) + " " + unit_for(done, units);
    return item;
  }
  const long long needed = normalized(required);
  const long long missing = std::max(0LL, needed - done);
  item["necessario"] = needed;
  item["faltam"] = missing;
  item["status"] = missing > 0 ? "pendente" : "alcancado";
  // With 3 done of 5 needed, the text is "3 de 5 registros — faltam 2 registros".
  std::string text = std::to_string(done) + " de " + std::to_string(needed) + " " + unit_for(needed, units);
  text += missing > 0 ? " — " + missing_text(missing, units) : std::string(" — requisito atendido");
  item["texto"] = text;
  return item;
}

ordered_json quantity_progress(std::optional<long long> completed, std::optional<long long> required, Units units,
                               const ordered_json& items, bool cap_completed) {
  const long long done = normalized(completed);
  const long long needed = normalized(required);
  // With 7 done, 5 needed and the cap on, considerado is 5 while realizado stays 7. The cap
  // changes what is shown, not what is missing.
  const long long counted = cap_completed ? std::min(done, needed) : done;
  const long long missing = std::max(0LL, needed - counted);
  ordered_json progress = ordered_json::object();
  progress["realizado"] = done;
  progress["considerado"] = counted;
  progress["necessario"] = needed;
  progress["faltam"] = missing;
  std::string summary = std::to_string(counted) + " de " + std::to_string(needed) + " " + unit_for(needed, units);
  summary += missing == 0 ? std::string("; requisito atendido.") : "; " + missing_text(missing, units) + ".";
  progress["resumo"] = summary;
  // The default for items is null, which becomes an empty array, so readers of itens always get a
  // list.
  progress["itens"] = items.is_array() ? items : ordered_json::array();
  return progress;
}

}  // namespace quorvel::patient
