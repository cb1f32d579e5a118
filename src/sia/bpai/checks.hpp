// The judgements of a BPA-I line before the file is written: conformity
// (every way the line breaks the field rules; the line is still written and
// the reasons are shown) and the SIGTAP catalogue of the line's own
// competence, which alone keeps a line out of the file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sia/bpai/content.hpp"

namespace quorvel::sia {

std::vector<std::string> motivos_da_linha(const nlohmann::ordered_json& row, const std::string& cmp_value = "");
// "Linha origem <index>: <name> - <reasons>", or none for a conforming line.
std::optional<std::string> validate_row(const nlohmann::ordered_json& row, long long index,
                                        const std::string& cmp_value = "");

// The competence a line belongs to for its catalogue.
std::string competencia_catalogo_linha(const nlohmann::ordered_json& row, const std::string& cmp_value);
// The line's view in the map: its competence's, else the processing
// competence's, else none.
const CatalogoBpai* catalogo_para_linha(const CatalogoDasLinhas& catalogo, const nlohmann::ordered_json& row,
                                        const std::string& cmp_value = "");
// The client's BPA-I view of a competence, or none when the store has no
// catalogue that serves it.
std::optional<CatalogoBpai> catalogo_do_bpai(const std::string& cliente, const std::string& cmp_value);
// One view per competence of the processing competence and the lines;
// common::HttpError 422 naming the first competence without a catalogue.
CatalogoDasLinhas catalogos_das_linhas(const std::string& cliente, const std::vector<nlohmann::ordered_json>& rows,
                                       const std::string& cmp_value);
std::vector<nlohmann::ordered_json> filtrar_procedimentos_elegiveis(const std::vector<nlohmann::ordered_json>& rows,
                                                                    const std::string& cliente,
                                                                    const std::string& cmp_value);

}  // namespace quorvel::sia
