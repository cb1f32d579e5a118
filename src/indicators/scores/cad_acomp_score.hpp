// The registration and follow-up score (Componente II, report cad_acomp) of
// a team row of the registration cache: registration points (0.75 to 3.0)
// plus follow-up points (1.75 to 7.0), both from results that compare the
// team's counts with its parameter, capped when the team holds more
// individual forms than one and a half times its parameter; and the
// municipality's score card over all team rows. Pure functions.
#pragma once

#include <utility>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

// A counter read as a number: absent, null, false, 0 and "" give 0; a text
// is parsed as a decimal number (a text that is not one throws).
double cad_number(const nlohmann::ordered_json& v);

double _score_cad_resultado_x(const nlohmann::ordered_json& resultado);
double _score_cad_resultado_y(const nlohmann::ordered_json& resultado);
// The same bands compared with the value as given.
double score_cad_resultado_x(double resultado);
double score_cad_resultado_y(double resultado);

// (registration points, follow-up points) after the cap.
std::pair<double, double> _aplicar_limite_cadastro_score(const nlohmann::ordered_json& row, double score_x,
                                                         double score_y);
// The details record of a team row (zero, single-period or monthly shape).
nlohmann::ordered_json _score_cad_details(const nlohmann::ordered_json& row);
double _score_cad_percentual(const nlohmann::ordered_json& row);

// A team's mean result under `key` over the months of a details record, or
// the record's own value without months.
double resultado_cad_equipe(const nlohmann::ordered_json& score_cad, const std::string& key);

// The municipality's card over the team rows (each with `_score_cad`
// attached); null without rows.
nlohmann::ordered_json score_card_componente_ii_dashboard(const nlohmann::ordered_json& rows,
                                                          const nlohmann::ordered_json& populacao_ibge);

// Rounding of the score: to 2 decimals of the exact binary value, ties to even.
double round_half_even_2(double v);
// The dashboard's rounding: (v × 100 + 0.5) cut toward zero, / 100.
double round_score_dashboard(double v);

}  // namespace quorvel::indicators
