// Motives: the fixed texts naming each defect of a RAAS row's sheet values
// and action values, in the order of the tests. A motive never keeps a row
// out of the editor or the file.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::sia::raas {

std::vector<std::string> motivos_da_folha(const nlohmann::ordered_json& row, const std::string& cmp_value = "");
std::vector<std::string> motivos_da_acao(const nlohmann::ordered_json& row, const std::string& cmp_value = "");
// The sheet motives followed by the action motives.
std::vector<std::string> motivos_da_linha(const nlohmann::ordered_json& row, const std::string& cmp_value = "");

}  // namespace quorvel::sia::raas
