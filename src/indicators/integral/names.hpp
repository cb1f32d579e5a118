// Integral follow-up: the report keys and their accepted forms, the practice
// catalogue of each report, the practice statuses, the per-client table
// names and the dates every generation is judged by (cut-off, quadrimestre
// of a date, last day of a quadrimestre).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "indicators/engine/calendar.hpp"

namespace quorvel::indicators {

inline constexpr std::string_view C2_INTEGRAL_REPORT = "c2_acompanhamento_integral";
inline constexpr std::string_view C3_INTEGRAL_REPORT = "c3_acompanhamento_integral";

inline constexpr std::string_view STATUS_ACHIEVED = "alcancado";
inline constexpr std::string_view STATUS_POSSIBLE = "ainda_pode_alcancar";
inline constexpr std::string_view STATUS_LOST = "prazo_perdido";
inline constexpr std::string_view STATUS_EXEMPT = "dispensado";
inline constexpr std::string_view STATUS_NO_TIME = "nao_ha_tempo";
inline constexpr std::string_view STATUS_NOT_APPLICABLE = "ainda_nao_aplicavel";
// Every per-status count follows this order.
inline constexpr std::array<std::string_view, 6> PRACTICE_STATUSES = {
    STATUS_ACHIEVED, STATUS_POSSIBLE, STATUS_LOST, STATUS_EXEMPT, STATUS_NO_TIME, STATUS_NOT_APPLICABLE};
bool valid_practice_status(std::string_view status);

using IntegralPractices = std::vector<std::pair<std::string, std::string>>;  // (letter, label)

const IntegralPractices& C2_PRACTICES();
const IntegralPractices& C3_PRACTICES();
const IntegralPractices& R2_PRATICAS();
const IntegralPractices& R3_PRATICAS();
const IntegralPractices& GESTACAO_PRATICAS();

// The six normal keys: C2, C3, then the special reports in their order.
const std::vector<std::string>& INTEGRAL_REPORTS();

// The normal key of any accepted form (trimmed, lower-cased); anything else
// throws std::invalid_argument "Relatório integral inválido: 'x'" (None for null).
std::string normalize_integral_report(const nlohmann::ordered_json& report);
bool is_special_integral_report(const std::string& normal_key);
// The practices of a report (normalised first).
const IntegralPractices& integral_practices(const nlohmann::ordered_json& report);

// Plain per-client names; callers quote them.
std::string integral_meta_table_name(const std::string& base);
std::string integral_data_table_name(const nlohmann::ordered_json& report, const std::string& base);
// The same as "public"."name", ready for SQL.
std::string integral_meta_table(const std::string& base);
std::string integral_data_table(const nlohmann::ordered_json& report, const std::string& base);

// A date from a row value: "YYYY-MM-DD", or a date-time text whose date part
// is taken; anything else throws std::invalid_argument.
Date integral_as_date(const nlohmann::ordered_json& value);
// The earlier of the quadrimestre end and the reference day (today's local
// date when none is given).
Date integral_cutoff(const nlohmann::ordered_json& end_quad, const std::optional<nlohmann::ordered_json>& today = std::nullopt);
// "Q<n>.<year>" of a date; none for a null or empty value.
std::optional<std::string> quadrimestre_for_date(const nlohmann::ordered_json& value);
std::string quadrimestre_of(Date day);
// Last day of "Qn.YYYY" (any case, surrounding blanks allowed); anything
// else throws std::invalid_argument "Quadrimestre inválido: 'x'".
Date integral_quad_end(const nlohmann::ordered_json& quadrimestre);

// Day arithmetic and the texts of action dates.
Date add_days(Date day, int days);
long long days_between(Date from, Date to);  // to - from
std::string br_date(Date day);                // dd/mm/yyyy

// The literal form of an argument in messages: 'text' or None.
std::string literal_form(const nlohmann::ordered_json& value);

}  // namespace quorvel::indicators
