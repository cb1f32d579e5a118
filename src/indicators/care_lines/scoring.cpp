/*
 * Builds SQL text and runs none of it, except for one formula computed here over counts already
 * read. A rule table picked by the report key drives the page query's scoring chain, where
 * evidence becomes flags and flags become points. The C7 builders work later, over stored rows
 * grouped by the caller, and share one subgroup table with the C++ formula. That table and the C7
 * rules carry the same weights separately, so a change to one has to be made in the other.
 */
#include "indicators/care_lines/scoring.hpp"

#include "common/text.hpp"
#include "indicators/c1_c3/classification.hpp"
#include "indicators/care_lines/config.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// SQL fragments for one practice. A rule's place in the list gives its letter, so reordering rules
// moves evidence and points to other output columns.
struct LetterRule {
  std::string count;     // the measure of `calc`
  std::string achieved;  // before the eligibility test
  std::string waived;
  int points;
};

const char* const kLetters[] = {"a", "b", "c", "d", "e", "f"};

// Team type 76 achieves the practice without any visit; the others need two visits and a 30-day
// interval. The outer parentheses keep the OR whole when the text is embedded.
std::string visits_rule(const char* letter) {
  return std::string("(tipo_equipe = '76' OR (count_") + letter + " >= 2 AND visitas_intervalo_dias >= 30))";
}

// Returns exactly six rules, which the caller indexes without a check; `none` fills unused letters
// so the output columns stay the same. Points add up to 100 per report, as in C4: 20 + 15 + 15 +
// 20 + 15 + 15.
std::vector<LetterRule> rules_of(const std::string& report) {
  const LetterRule none{"0", "FALSE", "FALSE", 0};
  if (report == C4_DIABETES || report == C5_HIPERTENSAO) {
    const int p = report == C4_DIABETES ? 20 : 25;
    const int q = report == C4_DIABETES ? 15 : 25;
    std::vector<LetterRule> v = {{"consulta_6m", "count_a >= 1", "FALSE", p},
                                 {"pa_6m", "count_b >= 1", "FALSE", q},
                                 {"antropo_12m", "count_c >= 1", "FALSE", q},
                                 {"visitas_12m", visits_rule("d"), "(tipo_equipe = '76')", p}};
    if (report == C4_DIABETES) {
      v.push_back({"hemoglobina_12m", "count_e >= 1", "FALSE", 15});
      v.push_back({"pe_diabetico_12m", "count_f >= 1", "FALSE", 15});
    } else {
      v.push_back(none);
      v.push_back(none);
    }
    return v;
  }
  if (report == C6_PESSOA_IDOSA)
    return {{"consulta_12m", "count_a >= 1", "FALSE", 25},
            {"antropo_12m", "count_b >= 1", "FALSE", 25},
            {"visitas_12m", visits_rule("c"), "(tipo_equipe = '76')", 25},
            {"influenza_12m", "count_d >= 1", "FALSE", 25},
            none,
            none};
  // Outside its age range a C7 practice is waived yet earns no points, unlike the visits of team
  // type 76, which are both waived and achieved.
  const std::string b = linha_cuidado_c7_faixa_b_sql();
  return {{"pccu_36m", "(idade BETWEEN 25 AND 64 AND count_a >= 1)", "NOT (idade BETWEEN 25 AND 64)", 20},
          {"hpv_ate_competencia", "(" + b + " AND count_b >= 1)", "NOT " + b, 30},
          {"saude_sexual_12m", "(idade BETWEEN 14 AND 69 AND count_c >= 1)", "NOT (idade BETWEEN 14 AND 69)", 30},
          {"mamografia_24m", "(idade BETWEEN 50 AND 69 AND count_d >= 1)", "NOT (idade BETWEEN 50 AND 69)", 20},
          none,
          none};
}

std::string joined(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

}  // namespace

const std::vector<C7Subgrupo>& C7_SUBGRUPOS() {
  static const std::vector<C7Subgrupo> v = {{"a", "faixa_c7_25_64", 20},
                                            {"b", "faixa_c7_9_14", 30},
                                            {"c", "faixa_c7_14_69", 30},
                                            {"d", "faixa_c7_50_69", 20}};
  return v;
}

// COALESCE turns a null sex into a plain false, so the negated form used as the C7 waiver does not
// become null through it. In LIKE, a doubled percent sign matches the same as a single one.
std::string linha_cuidado_c7_faixa_b_sql() {
  // Registered sex only: the gender identity decides the public, not this range.
  return "(idade BETWEEN 9 AND 14 AND (UPPER(COALESCE(ds_sexo, '')) IN ('F','FEMININO') OR "
         "UPPER(COALESCE(ds_sexo, '')) LIKE 'FEM%%'))";
}

// Three CTEs are needed because a SELECT cannot use its own aliases: `scored` reads the count_
// columns of `mapped`, and `final` reads the flags of `scored`. An eligible C4 row of team type 76
// with one consultation and no other evidence gets 20 + 20 = 40 points.
std::string linha_cuidado_scored_sql(const std::string& report) {
  const auto rules = rules_of(report);
  std::vector<std::string> counts, waived, achieved, points;
  for (std::size_t i = 0; i < 6; ++i) {
    const std::string l = kLetters[i];
    counts.push_back("(" + rules[i].count + ")::INTEGER AS count_" + l);
    waived.push_back("(elegivel_indicador AND (" + rules[i].waived + ")) AS pratica_" + l + "_dispensada");
    achieved.push_back("(elegivel_indicador AND (" + rules[i].achieved + ")) AS pratica_" + l + "_ok");
    points.push_back("CASE WHEN pratica_" + l + "_ok THEN " + std::to_string(rules[i].points) + " ELSE 0 END");
  }
  return "mapped AS (\n    SELECT calc.*, " + joined(counts, ", ") + "\n      FROM calc\n),\n"
         "scored AS (\n    SELECT mapped.*, " + joined(waived, ", ") + ",\n           " + joined(achieved, ", ") +
         "\n      FROM mapped\n),\n"
         "final AS (\n    SELECT scored.*, (" + joined(points, " + ") + ")::INTEGER AS pontos\n      FROM scored\n)";
}

std::string linha_cuidado_c7_contagens_sql() {
  std::vector<std::string> items;
  for (const auto& s : C7_SUBGRUPOS()) {
    items.push_back("COUNT(*) FILTER (WHERE " + s.column + " AND pratica_" + s.letter + "_ok)::INTEGER AS c7_num_" +
                    s.letter);
    items.push_back("COUNT(*) FILTER (WHERE " + s.column + ")::INTEGER AS c7_den_" + s.letter);
  }
  return joined(items, ",\n");
}

// NULLIF and COALESCE make an empty subgroup add 0, and its weight is not shared among the others.
// With 5 of 10 in a, 3 of 4 in b and the rest empty, the sum is 10 + 22.5 = 32.5.
std::string linha_cuidado_c7_percentual_sql() {
  std::vector<std::string> terms;
  for (const auto& s : C7_SUBGRUPOS())
    terms.push_back("COALESCE(COUNT(*) FILTER (WHERE " + s.column + " AND pratica_" + s.letter +
                    "_ok)::NUMERIC / NULLIF(COUNT(*) FILTER (WHERE " + s.column + "), 0) * " +
                    std::to_string(s.weight) + ", 0)");
  return joined(terms, " +\n");
}

std::pair<std::string, std::string> linha_cuidado_c7_pontos_sql() {
  std::vector<std::string> got, possible;
  for (const auto& s : C7_SUBGRUPOS()) {
    const std::string w = std::to_string(s.weight);
    got.push_back("CASE WHEN " + s.column + " AND pratica_" + s.letter + "_ok THEN " + w + " ELSE 0 END");
    possible.push_back("CASE WHEN " + s.column + " THEN " + w + " ELSE 0 END");
  }
  return {"(" + joined(got, " + ") + ")", "(" + joined(possible, " + ") + ")"};
}

// The percentage is not numerador over denominador. With one achieved row in a and one unachieved
// in b, those are 20 and 50, but percentual is 20.
std::string linha_cuidado_c7_cached_score_sql() {
  const auto [got, possible] = linha_cuidado_c7_pontos_sql();
  return "COALESCE(SUM(" + got + "), 0)::NUMERIC AS numerador,\nCOALESCE(SUM(" + possible +
         "), 0)::NUMERIC AS denominador,\nROUND((" + linha_cuidado_c7_percentual_sql() + ")::NUMERIC, 2) AS percentual";
}

std::string linha_cuidado_c7_score_sql() {
  return "COUNT(*)::INTEGER AS pessoas,\n" + linha_cuidado_c7_contagens_sql() + ",\n" +
         linha_cuidado_c7_cached_score_sql();
}

double linha_cuidado_c7_percentual_contagens(const ordered_json& contagens) {
  auto count = [&](const std::string& key) -> long long {
    if (!contagens.is_object()) return 0;
    auto it = contagens.find(key);
    if (it == contagens.end() || it->is_null()) return 0;
    auto n = common::whole_number(*it);
    return n ? *n : 0;
  };
  double total = 0;
  for (const auto& s : C7_SUBGRUPOS()) {
    const long long den = count("c7_den_" + s.letter);
    // Skips an empty subgroup, matching the SQL's zero term and avoiding a division by zero.
    if (den <= 0) continue;
    total += static_cast<double>(count("c7_num_" + s.letter)) / static_cast<double>(den) * s.weight;
  }
  return round_percent(total);
}

}  // namespace quorvel::indicators
