// The per-person statement of the prison (eAPP) and street-clinic (eCR)
// indicators over the PEC: the contact and team-link layer, the identity
// and registration state of each linked person, the shared event layer,
// one indicator block and the final projection (33 columns, ordered by
// team INE and row key). Every value reaches the text as a named
// placeholder bound from `parametros`; only fixed texts and integer
// weights are written into it.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::indicators {

inline constexpr std::string_view _VALIDA_EAPP = "NOT p.obito AND NOT p.saiu";
inline constexpr std::string_view _VALIDA_EAPP_ADULTO =
    "NOT p.obito AND NOT p.saiu AND p.nasc < (%(fim)s::DATE - INTERVAL '18 years')";
inline constexpr std::string_view _VALIDA_ECR = "NOT p.obito AND NOT p.saiu AND NOT p.fora_area";
inline constexpr std::string_view _VALIDA_NENHUMA = "TRUE";
inline constexpr std::string_view _ZERO_CONTAGENS = "0 AS ca, 0 AS cb, 0 AS cc, 0 AS cd, 0 AS ce";

// Contact, team-link and identity CTEs (eq ... pessoa), without "WITH".
std::string _sql_contatos(std::string_view familia);
// The reason of ineligibility for a validity expression.
std::string _motivo(std::string_view valida);
// Event CTEs fai, fao, fp, fac, fvdt, dtpa, atend, ev_aval, ev_todos.
const std::string& _SQL_EVENTOS();
// The final SELECT reading the block's final CTE `cte` as `s`.
std::string _sql_projecao(std::string_view cte);

std::string _sql_p1(std::string_view prefixo, std::string_view valida, std::string_view cbo);
std::string _sql_ist(std::string_view prefixo, std::string_view valida, std::string_view cbo);
// Throws std::invalid_argument unless `pesos` has four weights.
std::string _sql_tb(std::string_view prefixo, std::string_view valida, std::string_view consulta,
                    const std::vector<int>& pesos);
// Throws std::invalid_argument unless `pesos` has five weights.
std::string _sql_gestacao(std::string_view prefixo, std::string_view valida, std::string_view consulta,
                          std::string_view proc, const std::vector<int>& pesos);
std::string _sql_p3(std::string_view valida);
std::string _sql_p6(std::string_view valida);

// Indicator key -> (final CTE name, block text); std::invalid_argument
// "Família desconhecida: ..." for a family other than eapp and ecr.
std::map<std::string, std::pair<std::string, std::string>> _blocos(std::string_view familia);
// The whole statement; std::invalid_argument "Indicador X não é da família Y".
std::string sql_pessoas(std::string_view familia, std::string_view chave);

}  // namespace quorvel::indicators
