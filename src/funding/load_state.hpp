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
// "erro", and a short "resumo". The reports whose last load failed are told
// apart (below).
Json finance_load_state(const std::string& base, const std::string& period);

// A report whose last load failed over a load concluded before keeps that
// load's figures: it is not among "relatorios_pendentes" but among
// "relatorios_com_erro", with "ultima_carga_concluida" (the local time of the
// last complete load, "dd/mm/aaaa hh:mm") and the words "aviso_erro" (whole)
// and "resumo_erro" (short); when every report has such a load and the period
// had a complete one, the figures are not partial.
std::string failed_notice(const std::string& period, const std::vector<std::string>& labels,
                          const std::string& last_whole);
std::string failed_summary(const std::string& last_whole);

// The words beside partial figures of `period` that lack `labels` (none:
// every report loaded one by one, the complete load not registered), whole
// and in short.
std::string partial_notice(const std::string& period, const std::vector<std::string>& labels);
std::string partial_summary(const std::string& period, std::size_t missing);

}  // namespace quorvel::funding
