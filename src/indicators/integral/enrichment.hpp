// Integral follow-up of C2 and C3: from one row of evidence counts to the
// status of every good practice at the generation's cut-off, the suggested
// action of each, the totals and the points. Pure functions; a row without
// the dates it needs throws std::invalid_argument.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "indicators/integral/names.hpp"

namespace quorvel::indicators {

struct StatusPayload {
  nlohmann::ordered_json status_praticas = nlohmann::ordered_json::object();  // letter -> {label, status, acao}
  nlohmann::ordered_json acoes_sugeridas = nlohmann::ordered_json::array();   // [{pratica, acao}]
  int achieved = 0, possible = 0, lost = 0;
};

// The per-practice summary, the kept actions (catalogue order, one per
// practice, non-empty texts only) and the three totals.
StatusPayload integral_status_payload(const IntegralPractices& practices,
                                      const std::map<std::string, std::string>& statuses,
                                      const nlohmann::ordered_json& actions);

// A count of a row: missing, null or empty is 0; a real number is cut
// towards zero; any other text throws std::invalid_argument.
long long integral_count(const nlohmann::ordered_json& row, const std::string& column);

nlohmann::ordered_json c2_integral_enrich(const nlohmann::ordered_json& raw, Date cutoff);
nlohmann::ordered_json c3_integral_enrich(const nlohmann::ordered_json& raw, Date cutoff);

}  // namespace quorvel::indicators
