/*
 * Pins the eMulti occupation lists, the SQL condition for new occupations, the report settings and
 * the classification bands to literal values, so a changed code or limit fails here.
 */
#include "indicators/emulti/catalogue.hpp"

#include <algorithm>

#include <gtest/gtest.h>


namespace o = quorvel::indicators;
using nlohmann::ordered_json;

TEST(EmultiCatalogue, SetsConfigurationAndClassification) {
  EXPECT_EQ(o::EMULTI_CBOS().size(), 27u);
  EXPECT_EQ(o::EMULTI_VALID_SHARED_CBOS().size(), 45u);
  EXPECT_EQ(o::EMULTI_VALID_COLLECTIVE_CBOS().size(), 48u);
  EXPECT_EQ(o::EMULTI_SUPERIOR_CBOS().size(), 26u);
  EXPECT_EQ(o::EMULTI_VALID_SHARED_ODONTO_CBOS().size(), 29u);
  auto has = [](const o::CodeList& l, const char* c) { return std::find(l.begin(), l.end(), c) != l.end(); };
  // 515305 tells the two shared lists apart: the general one holds it, the ODONTO one must not.
  EXPECT_TRUE(has(o::EMULTI_VALID_SHARED_CBOS(), "515305"));
  EXPECT_FALSE(has(o::EMULTI_VALID_SHARED_ODONTO_CBOS(), "515305"));
  EXPECT_EQ(o::EMULTI_CBOS_NOVOS_NA_COMPETENCIA(),
            "AND (COALESCE(n.nu_cbo, '') NOT IN ('225125', '223505', '223580', '223545', '223555') OR "
            "comp.competencia_fim >= DATE '2025-12-01')");
  EXPECT_EQ(o::emulti_config(o::EMULTI_M1)["practices"].size(), 1u);
  EXPECT_EQ(o::emulti_config(o::EMULTI_M2)["practices"][1], (ordered_json{{"key", "b"}, {"label", "Ações realizadas"}, {"points", 0}}));
  // A value on a limit stays in the lower band: for M1, 3 is Bom and 3.01 is Otimo. Null falls to
  // Regular, and the string "2.5" is read as a number.
  struct Case {
    const char* report;
    ordered_json value;
    const char* band;
  } cases[] = {{o::EMULTI_M1, 3, "Bom"},         {o::EMULTI_M1, 3.01, "Otimo"},     {o::EMULTI_M1, 1, "Regular"},
               {o::EMULTI_M1, nullptr, "Regular"}, {o::EMULTI_M1, "2.5", "Bom"},    {o::EMULTI_M2, 5, "Bom"},
               {o::EMULTI_M2, 2.5, "Suficiente"}, {o::EMULTI_M2, 2.51, "Bom"},      {o::EMULTI_M2, 1.0, "Regular"},
               {o::EMULTI_M2, 1.01, "Suficiente"}, {o::EMULTI_M2, 5.5, "Otimo"}};
  for (const auto& c : cases) EXPECT_EQ(o::emulti_classificacao(c.report, c.value), c.band) << c.value.dump();
  EXPECT_THROW(o::emulti_classificacao(o::EMULTI_M1, "abc"), std::invalid_argument);
  // 0.125 is an exact tie and goes to the even digit, 0.12; 2.675 is stored slightly below its
  // decimal value, hence 2.67.
  EXPECT_EQ(o::round2(0.125), 0.12);
  EXPECT_EQ(o::round2(2.675), 2.67);
}

