// The catalogue of the oral-health indicators B1 to B6: report keys, the
// texts of each report, its weight in the overall grade, its two practices
// and the classification bands of a result.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

inline constexpr const char* BUCAL_B1 = "b1_primeira_consulta";
inline constexpr const char* BUCAL_B2 = "b2_tratamento_concluido";
inline constexpr const char* BUCAL_B3 = "b3_taxa_exodontia";
inline constexpr const char* BUCAL_B4 = "b4_escovacao_supervisionada";
inline constexpr const char* BUCAL_B5 = "b5_procedimentos_preventivos";
inline constexpr const char* BUCAL_B6 = "b6_tratamento_restaurador";

bool is_saude_bucal_report(const std::string& report);

// A fresh configuration record of a report; a key that is not one of the
// six gives B1's record (its `report` then reads "b1_primeira_consulta").
nlohmann::ordered_json saude_bucal_config(const std::string& report);

// "Otimo", "Bom", "Suficiente" or "Regular" (written without accent). The
// result may be a number, numeric text, null or empty text (both 0); other
// text throws std::invalid_argument. A key that is not one of B1 to B5 is
// classified by the B6 bands.
std::string saude_bucal_classificacao(const std::string& report, const nlohmann::ordered_json& percentual);
std::string saude_bucal_classificacao(const std::string& report, double percentual);

// A stored figure (number, numeric text or boolean) as a double; 0 for null
// or empty text. Text that is not a number throws std::invalid_argument.
double bucal_number(const nlohmann::ordered_json& value);

}  // namespace quorvel::indicators
