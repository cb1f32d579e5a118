/*
 * Checks how scores and percentages become class words, and class words become points. For a team
 * with several rows in a month, the function under test pools the rows into one percentage and
 * hands it to a classifier passed in by the caller, so the tests use recording lambdas to see
 * which number arrives, and whether one arrives at all. The rounding and summing helpers are
 * pinned at the end.
 */
#include "indicators/scores/classification.hpp"

#include <gtest/gtest.h>

namespace o = quorvel::indicators;
using nlohmann::ordered_json;

TEST(ClassRules, PointsAndNormalisedWords) {
  // Case and accents do not matter, a text naming two classes scores as the better one, and empty
  // or null scores as the lowest.
  const std::vector<std::pair<ordered_json, double>> points = {
      {"Ótimo", 1.0}, {"Otimo", 1.0}, {"BOM", 0.75}, {"Suficiente", 0.5}, {"Regular", 0.25}, {"", 0.25},
      {nullptr, 0.25}, {"ótimo e bom", 1.0}};
  for (const auto& [word, p] : points) EXPECT_EQ(o::pontuacao_por_classificacao(word), p) << word.dump();
  // Normalising does not trim: the trailing space survives. A value that is not text becomes
  // empty.
  EXPECT_EQ(o::_normaliza_classificacao("Ótimo "), "otimo ");
  EXPECT_EQ(o::_normaliza_classificacao(0), "");
}

TEST(ClassRules, FinalClassOnTheTenPointScale) {
  // The score is scaled to ten first, so 17 of 20 is 8.5 and still "Bom": that edge is exclusive,
  // while 7 and 5 belong to the class they open. A zero or null maximum gives "Regular".
  const std::vector<std::tuple<ordered_json, ordered_json, const char*>> cases = {
      {8.5, 10, "Bom"},  {8.51, 10, "Ótimo"},     {17, 20, "Bom"},        {7, 10, "Bom"},
      {5, 10, "Suficiente"}, {4.99, 10, "Regular"}, {9, 0, "Regular"}, {9, nullptr, "Regular"},
      {"9.5", "10", "Ótimo"}};
  for (const auto& [score, max, word] : cases)
    EXPECT_EQ(o::classificar_score_final(score, max), word) << score.dump() << "/" << max.dump();
  EXPECT_EQ(o::classificar_score_final(9), "Ótimo");
  // Text that is no number throws instead of falling to the lowest class.
  EXPECT_THROW(o::classificar_score_final("nove"), std::invalid_argument);
}

TEST(ClassRules, TeamMonthClass) {
  std::vector<double> seen;
  // Records each percentage it is given; the order of the calls below therefore fixes the order in
  // "seen".
  const o::Classificador spy = [&](double pct) {
    seen.push_back(pct);
    return pct >= 50 ? std::string("Bom") : std::string("Regular");
  };
  EXPECT_EQ(o::classificacao_da_equipe_no_mes("c2_cuidado_infantil", ordered_json::array(), spy), "");
  // One row: its own class, no number read.
  EXPECT_EQ(o::classificacao_da_equipe_no_mes("c2_cuidado_infantil",
                                              {{{"classificacao", "Bom"}, {"numerador", 0}, {"denominador", 9}}}, spy),
            "Bom");
  EXPECT_TRUE(seen.empty());
  // Several rows: the ratio of the sums, times 100 (times 1 for M1).
  o::classificacao_da_equipe_no_mes(
      "c2_cuidado_infantil", {{{"numerador", 30}, {"denominador", 100}}, {{"numerador", "45"}, {"denominador", 100}}},
      spy);
  o::classificacao_da_equipe_no_mes(
      "m1_media_atendimentos", {{{"numerador", 10}, {"denominador", 5}}, {{"numerador", 20}, {"denominador", 5}}}, spy);
  o::classificacao_da_equipe_no_mes(
      "c2_cuidado_infantil", {{{"numerador", 1}, {"denominador", 0}}, {{"numerador", 2}, {"denominador", 0}}}, spy);
  // In turn: 75 / 200 × 100, with "45" read as a number; 30 / 10 × 1; and 0 for denominators that
  // sum to 0, where the classifier is still called.
  EXPECT_EQ(seen, (std::vector<double>{37.5, 3.0, 0.0}));
  // A row without a denominator, or no classifier: the row with the largest
  // (denominator, people) gives its class, the first one on ties.
  const ordered_json mixed = {{{"classificacao", "Regular"}, {"numerador", 1}, {"denominador", 9}, {"pessoas", 2}},
                              {{"classificacao", "Ótimo"}, {"numerador", 1}},
                              {{"classificacao", "Bom"}, {"numerador", 1}, {"denominador", 9}, {"pessoas", 2}}};
  // The first and third rows tie on (9, 2), so the first one's class is returned.
  EXPECT_EQ(o::classificacao_da_equipe_no_mes("c2_cuidado_infantil", mixed, spy), "Regular");
  EXPECT_EQ(o::classificacao_da_equipe_no_mes("c2_acompanhamento_integral", mixed, {}), "Regular");
  // Still three: neither fallback called the classifier.
  EXPECT_EQ(seen.size(), 3u);
  // R6: the two subgroups, 50 × a plus 50 × b, unrounded.
  double r6 = -1;
  // The second classifier serves R6. It answers "Bom" whatever the number, whereas the spy would
  // say "Regular" to the 41.67 computed below, so the result shows which one was used.
  const o::Classificador padrao = [&](double pct) {
    r6 = pct;
    return std::string("Bom");
  };
  const ordered_json r6_rows = {{{"r6_num_a", 1}, {"r6_den_a", 2}, {"r6_num_b", "1"}, {"r6_den_b", 3}},
                                {{"r6_num_a", 1}, {"r6_den_a", 2}, {"r6_num_b", 0}, {"r6_den_b", 0}}};
  EXPECT_EQ(o::classificacao_da_equipe_no_mes("r6_prevencao_cancer", r6_rows, spy, padrao), "Bom");
  // Each subgroup is pooled over the rows before weighting: a is 2/4 and b is 1/3, the second row
  // adding nothing to b.
  EXPECT_DOUBLE_EQ(r6, 50.0 * 2 / 4 + 50.0 * 1 / 3);
  // Without the fields of subgroup b there is no class, and no error either.
  EXPECT_EQ(o::classificacao_da_equipe_no_mes("r6_prevencao_cancer", {{{"r6_num_a", 1}, {"r6_den_a", 2}}}, spy, padrao),
            "");
  // Counts given as text must be whole numbers; "1.5" throws.
  EXPECT_THROW(o::classificacao_da_equipe_no_mes(
                   "r6_prevencao_cancer", {{{"r6_num_a", "1.5"}, {"r6_den_a", 2}, {"r6_num_b", 0}, {"r6_den_b", 0}}},
                   spy, padrao),
               std::invalid_argument);
}

TEST(ClassRules, RoundingAndSums) {
  EXPECT_EQ(o::arredonda_2(0.125), 0.12);
  EXPECT_EQ(o::arredonda_2(2.675), 2.67);
  EXPECT_EQ(o::arredonda_2(87.125), 87.12);
  // Plain addition from left to right would lose the 1.0 next to 1e16 and return 0.
  EXPECT_EQ(o::soma_compensada({1e16, 1.0, -1e16}), 1.0);
}
