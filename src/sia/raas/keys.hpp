// The key lists of a RAAS row (sheet-level, editable, carried for
// reference) and the row order of a generation.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::sia::raas {

const std::vector<std::string>& RAAS_FOLHA_FIELDS();
const std::vector<std::string>& RAAS_EDITABLE_FIELDS();
const std::vector<std::string>& RAAS_REFERENCE_FIELDS();

// Copies of the rows with `_folha` filled (the patient key when it was
// empty), sheets in the order of their first row, and within a sheet by
// action date and procedure code; stable.
std::vector<nlohmann::ordered_json> sort_raas_rows(const std::vector<nlohmann::ordered_json>& linhas);
// The same, reusing the rows it is given.
std::vector<nlohmann::ordered_json> sort_raas_rows(std::vector<nlohmann::ordered_json>&& linhas);

// Whether the row's team INE is among the allowed ones; no list admits all.
bool equipe_permitida(const nlohmann::ordered_json& row, const nlohmann::ordered_json& allowed_team_ines);

}  // namespace quorvel::sia::raas
