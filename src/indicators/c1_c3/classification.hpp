// Bands and headline figures of the access, child-care and pregnancy
// indicators (C1 to C3), shared by their dashboards and by the families
// that reuse them: the three classification rules, the mean of the team
// means, the two-decimal rounding of every percentage, and the grade and
// payable-month rules of the special-team quality component.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

// Rounding to 2 decimals of the exact binary value, an exact tie to the even digit.
double round_percent(double value);
// numerador / denominador * 100 rounded (the division first); 0 when denominador is 0.
double percent_of(double numerador, double denominador);

// "Ótimo" (50, 70], "Bom" (30, 50], "Suficiente" (10, 30], else "Regular".
std::string c1_classificacao(double percentual);
// "Ótimo" (75, 100], "Bom" (50, 75], "Suficiente" (25, 50], else "Regular".
std::string c2_classificacao(double percentual);
std::string c3_classificacao(double percentual);

// The mean of the team means of per-team monthly items (`nu_ine`,
// `percentual`): a team is its INE alone ("sem-ine" when empty), so a team
// renamed or moved during the quadrimestre weighs once. Each month weighs the
// same inside its team and each team the same in the result; a null
// percentage counts as 0. Rounded to 2 places; the integer 0 without rows.
nlohmann::ordered_json media_das_medias_por_equipe(const std::vector<nlohmann::ordered_json>& rows);

// --- Special-team quality component ----------------------------------------------
// The sixteen special-team report keys (riverside R1..R6, prison P1..P6, street CR1..CR4).
const std::vector<std::string>& QUALIDADE_ESPECIAIS_RELATORIOS();
// The team families graded on the component: esfr, eapp, ecr.
const std::vector<std::string>& QUALIDADE_ESPECIAIS_FAMILIAS();
// The grade of a score out of a maximum (10.0 when null is not given): the
// score scaled to 0..10; > 7.5 "Ótimo", >= 5 "Bom", > 2.5 "Suficiente", else
// "Regular". Numbers or numeric text; other text throws std::invalid_argument.
std::string classificar_nota_final(const nlohmann::ordered_json& score,
                                   const nlohmann::ordered_json& max_score = 10.0);
// A month counts for payment while its suspension is below 100 percent.
bool mes_valido_para_pagamento(const nlohmann::ordered_json& suspensao);

}  // namespace quorvel::indicators
