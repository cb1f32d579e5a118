// From PEC rows to RAAS sheets: each unit and patient's rows cut into care
// episodes, each episode given its sheet values, and its equal actions
// merged with their quantities summed.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::sia::raas {

inline constexpr long long MAX_QTD_ACAO = 999999;

// The rows of one episode merged into grouped actions, in opening order.
std::vector<nlohmann::ordered_json> grouped_proc_rows(const std::vector<nlohmann::ordered_json>& rows);

// One assembled row per grouped action, each carrying its sheet's fields and
// `_folha`; the input rows are not changed.
std::vector<nlohmann::ordered_json> preparar_linhas_raas(const std::vector<nlohmann::ordered_json>& rows,
                                                         const std::string& srv, const std::string& clf);

}  // namespace quorvel::sia::raas
