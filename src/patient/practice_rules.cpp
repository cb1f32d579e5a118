/*
 * Supplies the shared pieces from which patient cards are built: the current day, date arithmetic,
 * scores, summary sentences, tolerant JSON reads and the blank card itself. A card starts in
 * base_card with every field present, and set_status and set_message then overwrite parts of it.
 * Scores and summaries first pass the practices through effective_practices, so both count the
 * same set. The one mutable state is the optional fixed day, which today and set_today share under
 * a mutex.
 */
#include "patient/practice_rules.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "patient/context_values.hpp"
#include "patient/practice_status.hpp"
#include "settings/local_time.hpp"

namespace quorvel::patient {

namespace {

// Being a function-local static, the mutex is created on first use, so it is ready even when
// another static object's constructor asks for the day.
std::mutex& today_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a reference to the shared optional, so the caller must hold today_mutex for as long as
// it uses that reference.
std::optional<Date>& fixed_today() {
  static std::optional<Date> day;
  return day;
}

}  // namespace

Date today() {
  {
    // The test and the read happen under one lock; otherwise set_today could clear the optional
    // between them. The inner block releases the lock before the clock is read.
    std::lock_guard lock(today_mutex());
    if (fixed_today()) return *fixed_today();
  }
  const std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct, whereas localtime would return a buffer shared between
  // threads. The result is the day in the process's time zone, which near midnight can differ from
  // the UTC day.
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 give March 2025.
  return Date{std::chrono::year(local.tm_year + 1900), std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
              std::chrono::day(static_cast<unsigned>(local.tm_mday))};
}

// The fixed day applies to the whole process until it is replaced; an empty optional brings back
// the system clock.
void set_today(std::optional<Date> day) {
  std::lock_guard lock(today_mutex());
  fixed_today() = day;
}

// Going through sys_days carries over month and year ends: 31 December 2024 plus 1 gives 1 January
// 2025. Negative counts go back.
Date plus_days(Date date, int days) { return Date{std::chrono::sys_days(date) + std::chrono::days(days)}; }

std::string month_key(Date date) { return iso_date(date).substr(0, 7); }

ordered_json rounded_percentage(double value) {
  char text[64];
  // Rounding through text gives the double nearest to the two-decimal value, so 66.666 becomes
  // 66.67.
  std::snprintf(text, sizeof text, "%.2f", value);
  const double rounded = std::strtod(text, nullptr);
  // A whole result is stored as a JSON integer, so 50.0 is written as 50. The 1e15 bound keeps the
  // cast within long long.
  if (std::floor(rounded) == rounded && std::fabs(rounded) < 1e15) return static_cast<long long>(rounded);
  return rounded;
}

ordered_json weighted_percentage(std::string_view report, const ordered_json& practices, bool eligible) {
  // Null means that there is no score, as distinct from 0, which means eligible with nothing
  // achieved.
  if (!eligible) return nullptr;
  long long total = 0, achieved = 0;
  for (const auto& practice : effective_practices(practices)) {
    const int weight = practice_weight(report, value_text(field(practice, "key")));
    total += weight;
    if (value_text(field(practice, "status")) == "alcancado") achieved += weight;
  }
  // With no practices left, or with all weights zero, there is nothing to divide by.
  if (total <= 0) return nullptr;
  // The 100.0 makes this a floating-point division: weights 10 and 20 achieved out of a total of
  // 50 give 60.
  return rounded_percentage(static_cast<double>(achieved) * 100.0 / static_cast<double>(total));
}

// Counts practices without their weights, so "1 de 2" can stand beside a percentage other than 50.
// A blank suffix adds neither a word nor a space before the full stop.
std::string achievement_summary(const ordered_json& practices, std::string_view suffix) {
  const ordered_json effective = effective_practices(practices);
  long long achieved = 0;
  for (const auto& practice : effective) {
    if (value_text(field(practice, "status")) == "alcancado") ++achieved;
  }
  const std::string complement = trimmed(suffix);
  return std::to_string(achieved) + " de " + std::to_string(effective.size()) +
         " boas práticas aplicáveis alcançadas" + (complement.empty() ? "" : " " + complement) + ".";
}

std::string rolling_validity(std::optional<Date> last_event, int months) {
  if (!last_event || months <= 0) return {};
  // The last valid day is the event plus the months, and the loss falls one day later: an event on
  // 10 January 2024 with 12 months stops scoring on 11 January 2025.
  const Date loss = plus_days(add_calendar_months(*last_event, months), 1);
  return "Registro mais recente em " + date_label(last_event) + "; deixa de pontuar em " + date_label(loss) +
         " se não houver novo registro válido.";
}

Date b2_completion_deadline(Date first) {
  using namespace std::chrono;
  const year target_year = first.year() + years(1);
  const Date target_end{year_month_day_last(target_year, month_day_last(first.month()))};
  const Date cutoff = add_calendar_months(target_end, -12);
  // For a first date of 15 March 2024, target_end is 31 March 2025 and the cutoff 31 March 2024.
  // The 15th is before the cutoff, so the deadline is the day before 1 March 2025, that is 28
  // February. A first date of 31 March 2024 reaches the cutoff and gets 31 March 2025.
  if (sys_days(first) >= sys_days(cutoff)) return target_end;
  return plus_days(Date{target_year, first.month(), day(1)}, -1);
}

// Returns a reference into row, or to a shared null when row is no object or lacks the key, so
// callers need no presence check. The row must outlive the result; do not keep the reference when
// passing a temporary.
const ordered_json& field(const ordered_json& row, const std::string& key) {
  static const ordered_json null_value;
  if (!row.is_object()) return null_value;
  const auto it = row.find(key);
  return it == row.end() ? null_value : *it;
}

bool flag(const ordered_json& row, const std::string& key) { return json::truthy(field(row, key)); }

std::optional<Date> date_field(const ordered_json& row, const std::string& key) { return date_value(field(row, key)); }

// A date-time reaches the answer in ISO form with six digits of microseconds
// when it has any; a date and any other value as their text.
std::string iso_text(const ordered_json& value) {
  return value.is_string() ? settings::isoformat_text(value_text(value)) : value_text(value);
}

// The order of the arguments is the order of preference. A string of blanks counts as text, and if
// all are empty the result is empty.
std::string first_text(std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    if (!v.empty()) return v;
  }
  return {};
}

ordered_json base_card(std::string_view codigo, std::string_view nome, std::string_view titulo, ordered_json carga) {
  ordered_json card = ordered_json::object();
  card["codigo"] = std::string(codigo);
  card["nome"] = std::string(nome);
  card["titulo"] = std::string(titulo);
  card["resumo"] = "";
  card["aplicavel"] = false;
  card["elegivel"] = false;
  card["disponivel"] = false;
  card["motivo"] = "";
  // Called at this point because ordered_json keeps insertion order: the status fields take their
  // place between `motivo` and `prazo`.
  set_status(card, "indisponivel");
  card["prazo"] = "";
  card["recomendacao"] = "";
  card["praticas"] = ordered_json::array();
  card["codigos"] = ordered_json::array();
  card["percentual"] = nullptr;
  card["carga"] = std::move(carga);
  return card;
}

void set_status(ordered_json& record, std::string_view status) {
  const ordered_json fields = status_fields(std::string(status));
  // Overwriting an existing key keeps its position, so later status changes do not reorder the
  // card. Keys not in status_fields are left alone.
  for (auto it = fields.begin(); it != fields.end(); ++it) record[it.key()] = it.value();
}

void set_message(ordered_json& card, const std::string& text) {
  card["recomendacao"] = text;
  card["resumo"] = text;
  card["motivo"] = text;
}

// Changes ASCII letters alone; the bytes of accented UTF-8 letters pass through, so "não" becomes
// "NãO".
std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace quorvel::patient
