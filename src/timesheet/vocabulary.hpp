// The fixed vocabulary of the time-sheet report: modes, dimensions with
// their labels, default dimensions, the breakdown limit and the display of a
// coded dimension value.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::timesheet {

inline constexpr std::array<std::string_view, 3> MODES{"production", "daily_distinct", "monthly_distinct"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> DIMENSIONS{{
    {"profissional", "Profissional"},
    {"dia", "Dia"},
    {"periodo", "Período do dia"},
    {"tipo_ficha", "Tipo de ficha"},
    {"unidade", "Unidade de saúde"},
    {"equipe", "Equipe"},
    {"cbo", "CBO"},
}};
inline constexpr std::array<std::string_view, 4> DEFAULT_DIMENSIONS{"profissional", "dia", "periodo", "tipo_ficha"};
inline constexpr int BREAKDOWN_LIMIT = 200;
// The option lists of a report, in this order.
inline constexpr std::array<std::string_view, 4> FILTER_KEYS{"unidade", "equipe", "profissional", "cbo"};

bool is_mode(std::string_view mode);
bool is_dimension(std::string_view key);
// The label of a dimension key (empty for an unknown one).
std::string_view dimension_label(std::string_view key);
// "cnes:", "ine:", "cbo:" for unidade, equipe and cbo; none for the others.
std::optional<std::string_view> code_prefix(std::string_view key);

// The label ("Não informado" when empty), followed by " · " and the code
// when the value carries the key's own code prefix.
std::string _label_with_code(std::string_view key, const std::optional<std::string>& value,
                             const std::optional<std::string>& label);

}  // namespace quorvel::timesheet
