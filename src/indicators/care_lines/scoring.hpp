// Scoring of the care lines: per row, the evidence count, achieved and
// waived flag of each practice letter and the points (the page query's
// `mapped`, `scored` and `final` CTEs); for C7, its four age subgroups, each
// with its own practice and weight, whose result is the weighted sum of the
// subgroup shares, written once as SQL over stored rows and once as a
// program formula over counts already read (both give the same figure).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

struct C7Subgrupo {
  std::string letter;
  std::string column;  // range column of the care-line table
  int weight;
};
// a 25-64 (20), b 9-14 registered female (30), c 14-69 (30), d 50-69 (20).
const std::vector<C7Subgrupo>& C7_SUBGRUPOS();

// The three scoring CTEs of the page query (C4, C5, C6; any other care line
// takes the C7 rules), comma-separated, without WITH.
std::string linha_cuidado_scored_sql(const std::string& report);
// Age 9 to 14 and registered female, over unqualified `idade` and `ds_sexo`.
std::string linha_cuidado_c7_faixa_b_sql();

// Select-list pieces over a group of stored C7 rows.
std::string linha_cuidado_c7_contagens_sql();   // c7_num_a, c7_den_a, ... c7_den_d
std::string linha_cuidado_c7_percentual_sql();  // the weighted subgroup sum, unrounded
std::pair<std::string, std::string> linha_cuidado_c7_pontos_sql();  // (points achieved, points possible) per row
std::string linha_cuidado_c7_score_sql();         // pessoas, the eight counts, numerador, denominador, percentual
std::string linha_cuidado_c7_cached_score_sql();  // numerador, denominador, percentual

// The C7 percentage from the eight counts (missing or null as 0), rounded to 2 places.
double linha_cuidado_c7_percentual_contagens(const nlohmann::ordered_json& contagens);

}  // namespace quorvel::indicators
