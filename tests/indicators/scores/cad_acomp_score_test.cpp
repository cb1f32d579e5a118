/*
 * Checks the score of a team row and of the municipal card. A row's counts become two percentages,
 * registration (x, at most 3 points) and follow-up (y, at most 7), each percentage is turned into
 * points by bands, and the sum is a mark out of 10. Rows with monthly entries are scored from the
 * mean of the months, and the card repeats the banding on totals over all rows. Since the lowest
 * band still gives 0.75 and 1.75, a row with a parameter but no counts gets 2.5, not 0.
 */
#include "indicators/scores/cad_acomp_score.hpp"

#include <gtest/gtest.h>

#include "indicators/scores/classification.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;

TEST(CadAcompScore, PointsBands) {
  struct Case {
    ordered_json result;
    double x, y;
  };
  // The edges differ: 85 itself stays in the second band, while 65 and 45 belong to the band they
  // open. Null and empty text fall into the lowest band, and numeric text is read as a number.
  const Case cases[] = {{85, 2.25, 5.25},  {85.01, 3.0, 7.0},    {65, 2.25, 5.25},      {64.99, 1.5, 3.5},
                        {45, 1.5, 3.5},    {44.99, 0.75, 1.75},  {nullptr, 0.75, 1.75}, {"", 0.75, 1.75},
                        {"90", 3.0, 7.0}};
  for (const auto& c : cases) {
    EXPECT_EQ(o::_score_cad_resultado_x(c.result), c.x) << c.result.dump();
    EXPECT_EQ(o::_score_cad_resultado_y(c.result), c.y) << c.result.dump();
  }
}

TEST(CadAcompScore, ZeroParameterGivesTheZeroShape) {
  const ordered_json d = o::_score_cad_details({{"parametro", 0}});
  EXPECT_EQ(d, ordered_json::parse(R"({"nota": 0, "nota_max": 10, "percentual": 0, "classificacao": "Regular",
    "score_x": 0, "score_y": 0, "cadastro_resultado": 0, "acomp_resultado": 0})"));
  // JSON equality treats 0 and 0.0 as equal, so the integer type needs a check of its own.
  EXPECT_TRUE(d["nota"].is_number_integer());
}

TEST(CadAcompScore, SinglePeriodCases) {
  struct Case {
    const char* name;
    ordered_json row;
    double nota, percentual, cadastro, acomp;
  };
  // Each mark includes the other half's floor. "registration" is 1.5 + 1.75 = 3.25 and "follow-up"
  // is 0.75 + 3.5 = 4.25. At exactly 3000 forms the cap does not apply yet: 3.0 + 1.75 = 4.75.
  const Case cases[] = {
      // 3100 forms over a limit of 3000: the registration points drop from 3.0 to 2.25.
      {"cap", {{"parametro", 2000}, {"qt_fci_atualizado", 2600}, {"qt_fcdt_atualizado", 2600}, {"qt_fci_atrasado", 500}},
       4.0, 40.0, 195.0, 0},
      {"at the limit", {{"parametro", 2000}, {"qt_fci_atualizado", 2600}, {"qt_fcdt_atualizado", 2600},
        {"qt_fci_atrasado", 400}}, 4.75, 47.5, 195.0, 0},
      // (400 × 1.5 + 600 × 0.75) / 2000 = 52.5 %: 1.5 points.
      {"registration", {{"parametro", 2000}, {"qt_fci_atualizado", 1000}, {"qt_fcdt_atualizado", 400}}, 3.25, 32.5,
       52.5, 0},
      // 100 × (1 + 1.2 + 1.3 + 2.5) / 1000 = 60 %: 3.5 points.
      {"follow-up", {{"parametro", 1000}, {"sem_criterio", 100}, {"somente_idosos_ou_criancas", 100},
        {"somente_beneficiarios", 100}, {"idosos_ou_criancas_beneficiarios", 100}}, 4.25, 42.5, 0, 60.0},
  };
  for (const auto& c : cases) {
    const ordered_json d = o::_score_cad_details(c.row);
    EXPECT_EQ(d["nota"].get<double>(), c.nota) << c.name;
    EXPECT_EQ(d["percentual"].get<double>(), c.percentual) << c.name;
    EXPECT_EQ(d["cadastro_resultado"].get<double>(), c.cadastro) << c.name;
    EXPECT_EQ(d["acomp_resultado"].get<double>(), c.acomp) << c.name;
    // The key's presence tells a monthly score from a single-period one.
    EXPECT_FALSE(d.contains("mensal")) << c.name;
  }
}

TEST(CadAcompScore, MonthsAreScoredByTheirMean) {
  // One month with a registration result of 150 %, one with parameter 0: mean 75 %, 2.25 points.
  ordered_json row = {{"parametro", 1000},
                      {"mensal", {{{"parametro", 1000}, {"qt_fci_atualizado", 1000}, {"qt_fcdt_atualizado", 0}},
                                  {{"parametro", 0}}, "not a month"}}};
  row["mensal"][0]["qt_fci_atualizado"] = 1000;
  // With 0 here the month would reach only 1000 × 0.75 / 1000 = 75 %; with 1000 all forms take the
  // 1.5 weight and it reaches 150 %.
  row["mensal"][0]["qt_fcdt_atualizado"] = 1000;
  const ordered_json d = o::_score_cad_details(row);
  EXPECT_EQ(d["criterio_percentual"], "media_mensal_quadrimestre");
  // The text entry is skipped, but the month with parameter 0 is kept and counts in the mean.
  ASSERT_EQ(d["mensal"].size(), 2u);
  EXPECT_EQ(d["mensal"][1]["nota"], 0);
  EXPECT_EQ(d["cadastro_resultado"].get<double>(), 75.0);  // 150 % and 0 %
  // Points come from the mean percentage. Averaging the months' own points, 3.0 and 0, would give
  // 1.5 instead.
  EXPECT_EQ(d["score_x"].get<double>(), 2.25);
  EXPECT_EQ(d["nota"].get<double>(), 4.0);
  // A row whose parameter is 0 is still scored by its months.
  row["parametro"] = 0;
  EXPECT_EQ(o::_score_cad_details(row)["nota"].get<double>(), 4.0);
  // Bad monthly text: the single-period shape.
  EXPECT_FALSE(o::_score_cad_details({{"parametro", 1000}, {"mensal", "["}}).contains("mensal"));
  // The months may also arrive as JSON text.
  EXPECT_EQ(o::_score_cad_details({{"parametro", 1000}, {"mensal", R"([{"parametro": 1000}])"}})["mensal"].size(), 1u);
}

TEST(CadAcompScore, Rounding) {
  // 0.125 and 0.375 are exact in binary, so they are true ties and go to the even digit. 2.675 is
  // stored slightly below its decimal value and therefore rounds down.
  EXPECT_EQ(o::round_half_even_2(0.125), 0.12);
  EXPECT_EQ(o::round_half_even_2(0.375), 0.38);
  EXPECT_EQ(o::round_half_even_2(2.675), 2.67);
  EXPECT_EQ(o::round_half_even_2(5.75 / 10 * 100), 57.5);
  // The score card's class word is the overall score's, on the 0 to 10 scale.
  EXPECT_EQ(o::classificar_score_final(8.5, 10), "Bom");
  EXPECT_EQ(o::classificar_score_final(8.51, 10), "Ótimo");
  // A maximum of 0 gives the lowest class instead of a division by zero.
  EXPECT_EQ(o::classificar_score_final(9, 0), "Regular");
}

TEST(CadAcompScore, ScoreCard) {
  // No rows means no card at all, which differs from a card with the lowest mark.
  EXPECT_TRUE(o::score_card_componente_ii_dashboard(ordered_json::array(), 1000).is_null());
  // Nothing registered, no IBGE population, parameters of 4000: both results 0.
  ordered_json rows = {{{"parametro", 2000}}, {{"parametro", 2000}}};
  // The parameters sum to 4000, so the criterion stays the IBGE population even though that is 0;
  // the result is then 0 % and the mark 0.75 + 1.75.
  ordered_json card = o::score_card_componente_ii_dashboard(rows, 0);
  EXPECT_EQ(card["nota_score_card"].get<double>(), 2.5);
  EXPECT_EQ(card["criterio_populacao"], "populacao_ibge");
  EXPECT_EQ(card["populacao_considerada"], 0);
  // 5000 registered against parameters of 6000: municipal totals over the IBGE population.
  rows = {{{"parametro", 3000}, {"qt_fci_atualizado", 2500}, {"qt_fcdt_atualizado", 2500}},
          {{"parametro", 3000}, {"qt_fci_atualizado", 2500}, {"qt_fcdt_atualizado", 2500}}};
  // The divisor matters here: over the parameters the result would be 5000 × 1.5 / 6000 = 125 %,
  // worth 3.0 points rather than 0.75.
  card = o::score_card_componente_ii_dashboard(rows, 20000);
  EXPECT_EQ(card["criterio_populacao"], "populacao_ibge");
  EXPECT_EQ(card["populacao_considerada"], 20000);
  EXPECT_EQ(card["populacao_cadastrada"], 5000);
  EXPECT_EQ(card["soma_parametro"], 6000);
  // 5000 × 1.5 / 20000 = 37.5 %: 0.75 + 1.75.
  EXPECT_EQ(card["nota_score_card"].get<double>(), 2.5);
  // Parameters summing to 0: the mean of the teams' own results.
  rows = {{{"parametro", 0}, {"qt_fci_atualizado", 10}, {"_score_cad", {{"cadastro_resultado", 90}}}},
          {{"parametro", 0}, {"_score_cad", {{"cadastro_resultado", 50}}}}};
  // The rows bring their results in "_score_cad", so these must be filled in before the card is
  // built. With no follow-up result that half takes its floor of 1.75.
  card = o::score_card_componente_ii_dashboard(rows, 0);
  EXPECT_EQ(card["criterio_populacao"], "populacao_cadastrada");
  EXPECT_EQ(card["nota_score_card"].get<double>(), 4.0);  // mean 70 %: 2.25 + 1.75
}
