// Warnings of a RAAS row: its motives, what the file cannot carry unchanged,
// what the SIA review criticises, what was suggested and should be
// confirmed, and the catalogue rule checks. A warning only informs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sia/catalogue/rule_set.hpp"

namespace quorvel::sia::raas {

// None without a client or a six-digit competence.
std::optional<Regras> regras_do_catalogo(const std::string& cliente, const std::string& cmp_value);

std::vector<std::string> avisos_de_conferencia(const nlohmann::ordered_json& row, const Regras* regras);
// Position in `linhas` (0-based) to the text for that row.
std::map<std::size_t, std::string> avisos_de_quantidade(const std::vector<nlohmann::ordered_json>& linhas,
                                                        const Regras* regras);
std::vector<std::string> avisos_da_linha(const nlohmann::ordered_json& row, const std::string& cmp_value = "",
                                         const std::string& cliente = "", const Regras* regras = nullptr);

}  // namespace quorvel::sia::raas
