/*
 * Pins down how percentages and scores become grades, and how team means and payable months are
 * decided, by calling the functions with literal values at and around each limit. The tests share
 * no state and can run in any order. A change to a cut point, to the rounding or to the treatment
 * of null and text input shows up here as a changed label or number.
 */
#include "indicators/c1_c3/classification.hpp"

#include <gtest/gtest.h>

namespace o = quorvel::indicators;
using nlohmann::ordered_json;

namespace {

// One value with its expected labels; c2 is also the expectation for C3, which is graded on the
// same bands.
struct BandCase {
  double value;
  const char* c1;
  const char* c2;
};

// The C1 scale is not monotonic: Ótimo covers values above 50 up to 70, and 70.01 falls back to
// Regular. C2 and C3 rise up to 100, and 100.5 is Regular again.
TEST(C1C3Classification, BandsAreOpenBelowAndClosedAbove) {
  const BandCase cases[] = {
      {0, "Regular", "Regular"},         {10, "Regular", "Regular"},      {10.5, "Suficiente", "Regular"},
      {25, "Suficiente", "Regular"},     {25.01, "Suficiente", "Suficiente"}, {30, "Suficiente", "Suficiente"},
      {50, "Bom", "Suficiente"},         {50.01, "Ótimo", "Bom"},         {70, "Ótimo", "Bom"},
      {70.01, "Regular", "Bom"},         {75, "Regular", "Bom"},          {100, "Regular", "Ótimo"},
      {100.5, "Regular", "Regular"}};
  for (const auto& c : cases) {
    EXPECT_EQ(o::c1_classificacao(c.value), c.c1) << c.value;
    EXPECT_EQ(o::c2_classificacao(c.value), c.c2) << c.value;
    EXPECT_EQ(o::c3_classificacao(c.value), c.c2) << c.value;
  }
}

TEST(C1C3Classification, RoundingTakesTheExactBinaryValueAndTiesToEven) {
  EXPECT_DOUBLE_EQ(o::round_percent(2.675), 2.67);   // stored just below
  EXPECT_DOUBLE_EQ(o::round_percent(12.345), 12.35);  // stored just above
  // 0.125 and 0.375 are exact in binary, so they are real ties: 12.5 goes to the even 12 and 37.5
  // to the even 38.
  EXPECT_DOUBLE_EQ(o::round_percent(0.125), 0.12);
  EXPECT_DOUBLE_EQ(o::round_percent(0.375), 0.38);
  EXPECT_DOUBLE_EQ(o::percent_of(1, 3), 33.33);
  EXPECT_DOUBLE_EQ(o::percent_of(2, 3), 66.67);
  // A zero denominator gives 0 instead of a division.
  EXPECT_DOUBLE_EQ(o::percent_of(5, 0), 0);
}

TEST(C1C3Classification, MeanOfTeamMeansWeighsEachTeamOnceByItsIne) {
  EXPECT_EQ(o::media_das_medias_por_equipe({}), ordered_json(0));
  // Team A: 50 and 100 (mean 75); team B: 0. The pooled mean 50 is not used.
  EXPECT_EQ(o::media_das_medias_por_equipe({{{"nu_ine", "A"}, {"percentual", 50}},
                                            {{"nu_ine", "A"}, {"percentual", 100}},
                                            {{"nu_ine", "B"}, {"percentual", 0}}}),
            ordered_json(37.5));
  // A team renamed and moved to another unit in mid-quadrimestre is still one
  // team: (40 + 60) / 2 = 50 and 80 -> 65.
  EXPECT_EQ(o::media_das_medias_por_equipe(
                {{{"nu_ine", "0001"}, {"no_equipe", "Azul"}, {"nu_cnes", "1"}, {"percentual", 40}},
                 {{"nu_ine", "0001"}, {"no_equipe", "Azul Nova"}, {"nu_cnes", "2"}, {"percentual", 60}},
                 {{"nu_ine", "0002"}, {"no_equipe", "Verde"}, {"percentual", 80}}}),
            ordered_json(65.0));
  // Rows without an INE form one group; a null percentage counts as 0.
  EXPECT_EQ(o::media_das_medias_por_equipe({{{"percentual", 90}}, {{"nu_ine", ""}, {"percentual", nullptr}}}),
            ordered_json(45.0));
}

// The grade depends on score / max. Above 0.75 is Ótimo, from 0.5 inclusive is Bom, above 0.25 is
// Suficiente and the rest is Regular, so 15/20 = 0.75 is still Bom.
TEST(C1C3Classification, SpecialTeamGradeAndPayableMonth) {
  // Score and maximum are JSON values so that null and numeric text can be passed; a null score,
  // or a null or zero maximum, grades as Regular.
  struct Case {
    ordered_json score, max;
    const char* grade;
  } cases[] = {{7.5, 10, "Bom"},         {7.51, 10, "Ótimo"},       {5, 10, "Bom"},
               {4.99, 10, "Suficiente"}, {2.5, 10, "Regular"},      {2.51, 10, "Suficiente"},
               {15, 20, "Bom"},          {8, 0, "Regular"},         {8, nullptr, "Regular"},
               {nullptr, 10, "Regular"}, {"8", 10, "Ótimo"}};
  for (const auto& c : cases) EXPECT_EQ(o::classificar_nota_final(c.score, c.max), c.grade) << c.score << "/" << c.max;
  EXPECT_EQ(o::classificar_nota_final(8), "Ótimo");
  // Numeric text such as "8" is converted, but text that is no number throws.
  EXPECT_THROW(o::classificar_nota_final("oito"), std::invalid_argument);
  // A month is payable only below 100 percent; text is compared as a number, and a null row counts
  // as payable.
  EXPECT_TRUE(o::mes_valido_para_pagamento({{"percentual", 99.9}}));
  EXPECT_FALSE(o::mes_valido_para_pagamento({{"percentual", 100}}));
  EXPECT_FALSE(o::mes_valido_para_pagamento({{"percentual", 120}}));
  EXPECT_FALSE(o::mes_valido_para_pagamento({{"percentual", "100"}}));
  EXPECT_TRUE(o::mes_valido_para_pagamento(nullptr));
  // Adding or removing a special team report means updating this count.
  EXPECT_EQ(o::QUALIDADE_ESPECIAIS_RELATORIOS().size(), 16u);
}

}  // namespace
