#pragma once

// Teams an operator took out of the funding calculation: one settings row
// "financiamento_nao_calcular:<client key>:<INE>" = "1" per excluded team.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::funding {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view FINANCE_NAO_CALCULAR = "nao_calcular";
inline constexpr std::string_view FINANCE_EXCLUSION_CONFIG_PREFIX = "financiamento_nao_calcular";

// The excluded INEs of the client, unique and sorted; empty for an empty client key.
std::vector<std::string> finance_excluded_ines(const Json& base);

// Sets (`excluded` true) or clears the flag of one team. `allowed_ines` none
// means no restriction. Answers {ine, financing_excluded, finance_refresh},
// finance_refresh true exactly when the stored flag changed. Refusals
// (common::InvalidValue): "Base ou INE inválido.", "Equipe fora do seu
// acesso.", "Cliente não encontrado." (and "Base vazia." from the base).
Json finance_set_calculation_excluded(const Json& base, const Json& ine, bool excluded,
                                      const std::optional<Json>& allowed_ines = std::nullopt);

// The `excluded_ines` of a funding snapshot: stripped texts, blanks dropped,
// unique and sorted.
std::vector<std::string> _finance_snapshot_excluded_ines(const Json& snapshot);

}  // namespace quorvel::funding
