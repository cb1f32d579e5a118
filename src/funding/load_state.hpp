#pragma once

// Whether a period's funding figures rest on every report of the indicator
// panel, told as the overall dashboard tells it ("Carga completa pendente ...
// Resultados parciais"): the figures keep their formulas, and the pages say
// beside them which reports of the period are not loaded.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::funding {

using Json = nlohmann::ordered_json;

inline constexpr const char* CARGA_INDISPONIVEL =
    "Não foi possível consultar a situação da carga do Orvalis 360: os valores podem ser parciais.";

// {"parcial": bool, "relatorios_pendentes": [{"report", "label"}, ...],
// "aviso": text, "resumo": text} of the client (its base in either form;
// the controls are read under the underscore form the engine writes) and
// quadrimestre: the reports in the full load's order under the names the
// load board gives them, and the words the pages draw beside partial
// figures, whole and in short ("" when they are not partial). An empty
// period is not partial. When the state cannot be read (the failure is
// logged): "parcial" null, no report, CARGA_INDISPONIVEL as "aviso" and
// "erro", and a short "resumo".
Json finance_load_state(const std::string& base, const std::string& period);

// The words beside partial figures of `period` that lack `labels` (none:
// every report loaded one by one, the complete load not registered), whole
// and in short.
std::string partial_notice(const std::string& period, const std::vector<std::string>& labels);
std::string partial_summary(const std::string& period, std::size_t missing);

}  // namespace quorvel::funding
