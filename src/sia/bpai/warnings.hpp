// Warnings shown beside BPA-I lines: the line's conformity reasons, what
// the file does with values the layout cannot carry, missing values, the
// SIGTAP attributes and rule texts of the line's catalogue, and the quantity
// warnings per patient and procedure. None keeps a line out of the file.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sia/bpai/content.hpp"

namespace quorvel::sia {

std::vector<std::string> avisos_da_linha(const nlohmann::ordered_json& row, const CatalogoDasLinhas& catalogo,
                                         const std::string& cmp_value = "");
std::vector<std::string> avisos_de_conferencia(const nlohmann::ordered_json& row, const CatalogoBpai* catalogo);
// Row position (from 0) -> its quantity warning.
std::map<std::size_t, std::string> avisos_de_quantidade(const std::vector<nlohmann::ordered_json>& rows,
                                                        const CatalogoDasLinhas& catalogo);

}  // namespace quorvel::sia
