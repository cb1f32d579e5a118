// Value helpers of the patient indicator context: document digits and
// masking, JSON-valued columns, code display strings, counts read from
// published rows, and the counted progress of a practice.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace quorvel::patient {

using ordered_json = nlohmann::ordered_json;

// The digit characters of the value's text, in order (missing values give "").
std::string document_digits(const ordered_json& value);

// A CPF as "***.456.789-**", a CNS as "123 **** **** 4567", any other
// document of more than four digits as asterisks and its last four digits;
// four digits or fewer give the empty text.
std::string mask_document(const ordered_json& value);

// A JSON-valued column: null gives the fallback, an object or array is kept,
// anything else is parsed from its text (a failed parse gives the fallback).
ordered_json json_value(const ordered_json& value, const ordered_json& fallback);

// A date read from a row value: the first ten characters of its text as an
// ISO date (YYYY-MM-DD, YYYYMMDD or an ISO week date), so a timestamp text
// gives its own calendar day; anything else gives none.
std::optional<std::chrono::year_month_day> date_value(const ordered_json& value);

// YYYY-MM-DD.
std::string iso_date(std::chrono::year_month_day date);

// dd/mm/yyyy; the empty text for no date.
std::string date_label(std::optional<std::chrono::year_month_day> date);

// Completed years from `birth` to `reference`; none when either is missing.
std::optional<int> age_on(std::optional<std::chrono::year_month_day> birth,
                          std::optional<std::chrono::year_month_day> reference);

// The same day `months` calendar months later (earlier when negative), lowered
// to the last day of a shorter target month.
std::chrono::year_month_day add_calendar_months(std::chrono::year_month_day date, int months);

// The last day of a quadrimestre key ("Q1.2026": 30/04, "Q2": 31/08,
// "Q3": 31/12; the letter in either case); none for any other value.
std::optional<std::chrono::year_month_day> quad_end(const ordered_json& value);

// One display string per code entry: "tipo codigo — descricao", leaving out
// empty parts; entries that yield nothing are skipped.
ordered_json code_strings(const ordered_json& entries);

// The sum of the named count columns of a row, each read as a whole number
// and raised to 0; missing or unreadable values add nothing.
long long count_value(const ordered_json& row, std::initializer_list<std::string_view> columns);

struct Units {
  std::string_view singular = "registro";
  std::string_view plural = "registros";
};

// One source of a practice's count: {label, realizado, necessario, faltam,
// status, texto}; without a requirement the item is informative.
ordered_json quantity_item(std::string_view label, std::optional<long long> completed,
                           std::optional<long long> required = std::nullopt, Units units = {});

// A practice's counted progress: {realizado, considerado, necessario, faltam,
// resumo, itens}. With `cap_completed` the counted figure never exceeds the
// requirement.
ordered_json quantity_progress(std::optional<long long> completed, std::optional<long long> required, Units units,
                               const ordered_json& items = nullptr, bool cap_completed = false);

}  // namespace quorvel::patient
