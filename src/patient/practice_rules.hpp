// Rules shared by the indicator cards: weighted percentage and achievement
// sentence of a card's practices, validity and deadline dates, today's date,
// and the small record pieces every card builder uses.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace quorvel::patient {

using ordered_json = nlohmann::ordered_json;
using Date = std::chrono::year_month_day;

// Today's local date; a fixed day while one is set (tests).
Date today();
void set_today(std::optional<Date> day);

Date plus_days(Date date, int days);
// "YYYY-MM".
std::string month_key(Date date);

// A percentage rounded to two decimals (ties to even on the exact binary
// value), as a whole number when it has no fraction.
ordered_json rounded_percentage(double value);

// Weighted share of achieved effective practices, 0 to 100; null when not
// eligible or no effective practice weighs anything.
ordered_json weighted_percentage(std::string_view report, const ordered_json& practices, bool eligible);

// "<achieved> de <effective> boas práticas aplicáveis alcançadas[ <suffix>]."
std::string achievement_summary(const ordered_json& practices, std::string_view suffix = "");

// "Registro mais recente em …; deixa de pontuar em … se não houver novo
// registro válido."; empty without a date or a positive window.
std::string rolling_validity(std::optional<Date> last_event, int months);

// The last day on which the conclusion of a B2 episode opened by a first
// consultation on `first_consultation` still counts.
Date b2_completion_deadline(Date first_consultation);

// A value of a row: the key's value, or null when the row lacks it.
const ordered_json& field(const ordered_json& row, const std::string& key);
// The value's truth as rows read it (null, false, 0 and "" are false).
bool flag(const ordered_json& row, const std::string& key);
// A date column of a row.
std::optional<Date> date_field(const ordered_json& row, const std::string& key);
// A timestamp as ISO text (six digits of microseconds when it has any), a
// date or any other value as its text ("" for null).
std::string iso_text(const ordered_json& value);
// The first non-empty text of the values.
std::string first_text(std::initializer_list<std::string> values);

// The first form of every card: the keys shared by all evaluators.
ordered_json base_card(std::string_view codigo, std::string_view nome, std::string_view titulo, ordered_json carga);
// Merges the status fields of `status` into `record`.
void set_status(ordered_json& record, std::string_view status);
// Sets resumo, motivo and recomendacao to the same text.
void set_message(ordered_json& card, const std::string& text);

// "A", "B", … for a practice key.
std::string upper(std::string_view text);

}  // namespace quorvel::patient
