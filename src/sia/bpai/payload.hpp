// The answer of a BPA-I generation: the file (Base64 and the path of the copy
// in the output folder), its totals and warning summaries, and every row of
// the run serialised for the browser's row editor, split into the rows in the
// file and the rows the SIA catalogue keeps out; and the rebuilding of that
// answer from rows posted back by the editor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sia/bpai/content.hpp"

namespace quorvel::sia {

const std::vector<std::string>& bpai_editable_fields();
const std::vector<std::string>& bpai_readonly_fields();

nlohmann::ordered_json _jsonable_bpai_value(const nlohmann::ordered_json& value);
// Stable, by procedure digits, attendance date, clean patient name, CPF
// digits (else CNS digits).
std::vector<nlohmann::ordered_json> sort_bpai_rows(const std::vector<nlohmann::ordered_json>& rows);
nlohmann::ordered_json serialize_bpai_rows(const std::vector<nlohmann::ordered_json>& rows,
                                           const std::string& cmp_value = "",
                                           const CatalogoDasLinhas* catalogo = nullptr,
                                           bool incluir_ignorados = false);

// Opens the client's catalogue snapshot around the whole build. Refusals
// are common::HttpError (a competence without catalogue, too many sheets).
nlohmann::ordered_json build_bpa_result_payload(const std::string& cliente, const nlohmann::ordered_json& config,
                                                const std::vector<nlohmann::ordered_json>& rows,
                                                const std::string& cmp_value, const nlohmann::ordered_json& unidade,
                                                const std::string& suffix = "",
                                                const nlohmann::ordered_json& extra = nullptr);
// The same taking the rows over (no copy of them is made).
nlohmann::ordered_json build_bpa_result_payload(const std::string& cliente, const nlohmann::ordered_json& config,
                                                std::vector<nlohmann::ordered_json>&& rows,
                                                const std::string& cmp_value, const nlohmann::ordered_json& unidade,
                                                const std::string& suffix = "",
                                                const nlohmann::ordered_json& extra = nullptr);

// The payload again from edited rows (file-name tag "editado"); no PEC read.
// The rows are taken over (a caller that keeps them passes a copy). Before
// the answer is built, its memory is counted in the request's account
// (contar_regeneracao).
nlohmann::ordered_json gerar_bpa_from_rows(const nlohmann::ordered_json& cliente, long long ano, long long mes,
                                           nlohmann::ordered_json rows,
                                           const nlohmann::ordered_json& unidade = nullptr,
                                           const std::optional<std::vector<std::string>>& allowed_team_ines =
                                               std::nullopt);

}  // namespace quorvel::sia
