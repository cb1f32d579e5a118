// The special-teams panel: the client's prison (eAPP) and street-clinic (eCR)
// teams of the team roll with the result of each of their indicators, read
// from the newest cached overall payload of the period (nothing is computed
// here), with the family's indicator definitions and weight state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

// The team roll: (base, allowed INEs or none, period) -> {disponivel,
// mensagem, equipes}; the team-profile questionnaire's list by default.
using ListarEquipes = std::function<nlohmann::ordered_json(
    const nlohmann::ordered_json& base, const std::optional<std::vector<std::string>>& allowed_ines,
    const nlohmann::ordered_json& quad)>;

// `forcar` is accepted and changes nothing: the panel never rebuilds the cache.
nlohmann::ordered_json painel(const std::string& base, const nlohmann::ordered_json& quad,
                              const std::optional<std::vector<std::string>>& allowed_ines = std::nullopt,
                              bool forcar = false, const ListarEquipes& listar = nullptr);

// The result record of one indicator entry of the overall payload.
nlohmann::ordered_json _resultado_da_equipe(const nlohmann::ordered_json& indicador);
// The newest cached overall payload of the client and period plus
// `_atualizado_em`; an empty record when there is none or it cannot be read.
nlohmann::ordered_json _payload_do_geral(const std::string& base, const std::string& quad);

}  // namespace quorvel::indicators
