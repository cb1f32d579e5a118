// The integral follow-up of one per-person row, supplied by the integral
// follow-up module once the system is composed. Until something is
// registered, no row has a follow-up record.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

// In: `chave` the per-person report key; `linha` one per-person row as a
// name-keyed record holding at least id, competencia_fim, dt_nascimento,
// detalhes (a decoded object), visitas_intervalo_dias, count_a to count_i and
// pratica_a_ok to pratica_i_ok; `hoje` the reference day as an ISO date, or
// none for today.
// Out: the follow-up record (data_corte, status_praticas, acoes_sugeridas,
// total_alcancadas, total_ainda_possiveis, total_prazo_perdido), or none when
// the report has no follow-up or the row lacks what the rule needs.
using ParaALinha = std::function<std::optional<nlohmann::ordered_json>(
    std::string_view chave, const nlohmann::ordered_json& linha, const std::optional<std::string>& hoje)>;

// Registers (or, with an empty function, clears) the follow-up rule.
void definir_para_a_linha(ParaALinha regra);
// The registered rule's answer; none while nothing is registered.
std::optional<nlohmann::ordered_json> para_a_linha(std::string_view chave, const nlohmann::ordered_json& linha,
                                                   const std::optional<std::string>& hoje = std::nullopt);

}  // namespace quorvel::indicators
