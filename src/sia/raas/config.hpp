// The RAAS entity configuration as a run uses it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::sia::raas {

// A copy whose `uf_codigo` holds the resolved two-digit state code (or "")
// and whose `_config_warnings` lists the configuration warnings once each.
// Preparing a prepared record changes nothing.
nlohmann::ordered_json preparar_config_raas(const nlohmann::ordered_json& config, const std::string& co_ibge = "");

}  // namespace quorvel::sia::raas
