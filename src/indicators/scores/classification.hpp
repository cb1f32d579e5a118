// The class rules shared by the overall score and the funding figures: the
// comparison form of a class word, the points of a class, the class of one
// team in one competence month and the final class on the 0 to 10 scale.
// Pure functions.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

// A per-indicator rule: a percentage to a class word.
using Classificador = std::function<std::string(double)>;

// NFKD, non-ASCII dropped, lower case; blanks kept. A missing, null, false,
// zero or empty value gives "".
std::string _normaliza_classificacao(const nlohmann::ordered_json& texto);
// 1.0 ("timo"), 0.75 ("bom"), 0.5 ("suficiente") or 0.25, by containment.
double pontuacao_por_classificacao(const nlohmann::ordered_json& classificacao);
// "Ótimo" above 8.5, "Bom" from 7, "Suficiente" from 5, else "Regular", on
// the score scaled to 10; a text that is no number throws std::invalid_argument.
std::string classificar_score_final(const nlohmann::ordered_json& score,
                                    const nlohmann::ordered_json& max_score = 10);
// A number of a row ("numero"): doubles as they are, decimal text parsed; none otherwise.
std::optional<double> numero(const nlohmann::ordered_json& value);
// Compensated (Neumaier) sum in list order.
double soma_compensada(const std::vector<double>& values);
// To 2 decimals of the exact binary value, ties to even.
double arredonda_2(double value);

// The class of one team in one month of `report` from its rows. The
// report's classifier is given by the caller (none when the report has
// none); for the riverside R6 report `classificar_r6` classes the
// subgroups' reference percentage instead.
std::string classificacao_da_equipe_no_mes(const std::string& report, const nlohmann::ordered_json& linhas,
                                           const Classificador& classificador,
                                           const Classificador& classificar_r6 = {});

}  // namespace quorvel::indicators
