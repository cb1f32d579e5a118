// Parameters of the per-person statement of the special teams: team list,
// date windows (PEC day keys year*10000 + month*100 + day), the code lists
// as POSIX regular expressions and the professional rules.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

using Dia = std::chrono::year_month_day;

// The last day of month `mes` of `ano` (month 0 is December of the year
// before, month 13 January of the next).
Dia fim_do_mes(int ano, int mes);
// PEC day key of a date.
long long _raw(const Dia& dia);
// The same day `meses` months earlier, clamped to the end of a shorter month.
Dia _meses_atras(const Dia& dia, int meses);
// ISO text of a date.
std::string iso(const Dia& dia);

// Whole codes between "|" separators: \|(A|B)\|, sorted and deduplicated.
std::string _re_filtro(std::vector<std::string> codigos);
// Codes beginning with a prefix: \|(A15|A16)[0-9A-Z]*\|.
std::string _re_filtro_prefixos(std::vector<std::string> prefixos);
// One code beginning with a prefix: ^(E10|E11).
std::string _re_prefixos(std::vector<std::string> prefixos);

// The parameter map for one family ("ecr" picks the street-team sets, any
// other value the prison ones), closing day and team list. Dates are ISO
// texts, day keys integers, lists text arrays.
nlohmann::ordered_json parametros(std::string_view familia, const Dia& competencia_fim,
                                  const nlohmann::ordered_json& ines);

}  // namespace quorvel::indicators
