// The RAAS entity configuration as a run uses it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::sia::raas {

// The client suffix, trimmed: letters, digits and '_' only. Throws
// common::HttpError 422 when it is missing or holds anything else.
std::string safe_cliente_suffix(const nlohmann::ordered_json& cliente);
// "raas_entidade_config" / "rl_integrador" followed by the client suffix.
std::string raas_table_name(const std::string& cliente);
std::string integrador_table_name(const std::string& cliente);

// Every column of the client's settings row; common::HttpError 422
// "Configuracao RAAS nao encontrada." when there is none.
nlohmann::ordered_json get_raas_config(const std::string& cliente);

// A copy whose `uf_codigo` holds the resolved two-digit state code (or "")
// and whose `_config_warnings` lists the configuration warnings once each.
// Preparing a prepared record changes nothing.
nlohmann::ordered_json preparar_config_raas(const nlohmann::ordered_json& config, const std::string& co_ibge = "");

}  // namespace quorvel::sia::raas
