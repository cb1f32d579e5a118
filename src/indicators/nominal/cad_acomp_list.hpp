// The nominal list of registration and follow-up (cad_acomp): one row per
// person of the client's latest published person table, as a table page
// with the two chart aggregates, a chart slice of it, a CSV download, or a
// page by row key.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "indicators/engine/load_request.hpp"

namespace quorvel::indicators {

// The readable ineligibility reason of a person row, rebuilt from its flags
// and its stored text.
std::string normalize_cad_acomp_reason(const nlohmann::ordered_json& row);

// The chart slice key of a chart filter's type, key and lower-cased label.
std::string cad_acomp_chart_key(const std::string& tipo, const std::string& key, const std::string& label);

http::Response cad_acomp_nominal_branch(const EngineRequest& req, Handles& handles);

}  // namespace quorvel::indicators
