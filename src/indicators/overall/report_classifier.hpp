// The per-indicator rule of each report, for the class of one team in one
// competence month: the C1, C2 and C3 bands (C2 also for the care lines and
// the per-person special reports), the riverside access bands for R1, and
// the oral-health and eMulti rules of the report.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "indicators/scores/classification.hpp"

namespace quorvel::indicators {

// The rule that classes a percentage of `report`; empty for any other report.
Classificador classificador_do_relatorio(const std::string& report);

// classificacao_da_equipe_no_mes with the report's own rule and the
// riverside standard bands for R6.
std::string classificacao_da_equipe_no_mes(const std::string& report, const nlohmann::ordered_json& linhas);

}  // namespace quorvel::indicators
