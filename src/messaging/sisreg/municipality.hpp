// Whether a SISREG record belongs to the client's municipality: IBGE codes
// are looked for under every field whose name marks a municipality code and
// compared with the client's code (seven digits, or six without the check
// digit under codigo_central_solicitante).
#pragma once

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "messaging/runtime/settings.hpp"

namespace quorvel::messaging::sisreg {

std::set<std::string> _sisreg_ibge_candidates(const nlohmann::ordered_json& value, const std::string& parent_key = "");
// `client` offers "co_ibge" (a plain record of the report, or an integration's code).
bool _sisreg_hit_matches_municipality(const nlohmann::ordered_json& client, const nlohmann::ordered_json& source);
bool _sisreg_hit_matches_municipality(const Integration& integration, const nlohmann::ordered_json& source);

}  // namespace quorvel::messaging::sisreg
