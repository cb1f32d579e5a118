/*
 * Pins the report catalogue: the size and order of its key lists, and the limits, labels and
 * condition keys looked up from them. The lists depend on each other, so adding or moving a report
 * usually means changing several of these expectations together.
 */
#include "indicators/engine/catalogue.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace o = quorvel::indicators;

TEST(OrvalisCatalogo, SizesAndOrders) {
  EXPECT_EQ(o::ORVALIS_360_REPORTS().size(), 39u);
  EXPECT_EQ(o::ORVALIS_360_REPORTS().front(), "geral");
  EXPECT_EQ(o::ORVALIS_360_REPORTS().back(), "cr4_tuberculose");
  EXPECT_EQ(o::MANUAL_ORVALIS_REPORTS().size(), 38u);
  EXPECT_EQ(o::MANUAL_ORVALIS_REPORTS().front(), "cad_acomp");
  EXPECT_EQ(o::POR_PESSOA_REPORTS().size(), 15u);
  // The count equals the 38 manual reports less the six integral care ones, which the lookup test
  // checks are absent from this set.
  EXPECT_EQ(o::MANUAL_DASHBOARD_CACHE_REPORTS().size(), 32u);
  EXPECT_EQ(o::MANUAL_REPORT_LIMITS().size(), 39u);
  EXPECT_EQ(o::MANUAL_REPORT_LABELS().size(), 40u);
  EXPECT_EQ(o::INTEGRAL_CARE_REPORTS().size(), 6u);
  EXPECT_EQ(o::SAUDE_DASHBOARD_RESUMO_VERSAO, 1);
  // Every key of the panel list has a label, in the same order, then "fiscal".
  for (size_t i = 0; i < o::ORVALIS_360_REPORTS().size(); ++i)
    EXPECT_EQ(o::MANUAL_REPORT_LABELS()[i].first, o::ORVALIS_360_REPORTS()[i]);
  EXPECT_EQ(o::MANUAL_REPORT_LABELS().back().first, "fiscal");
}

TEST(OrvalisCatalogo, LookupsAndEdgeCases) {
  // "Resumo" has no entry among the labels, so its label is the key itself. "fiscal" has a label
  // and a limit yet is not a panel report.
  struct Case {
    const char* key;
    int limit;
    const char* label;
    bool orvalis;
  } cases[] = {
      {"geral", 15000, "Dashboard geral", true},   {"fiscal", 5000, "Tarnel 360", false},
      {"cad_acomp", 5000, "Vinculo e acompanhamento", true},
      {"c1_mais_acesso", 20000, "C1", true},       {"m1_media_atendimentos", 3000, "M1", true},
      {"r1_mais_acesso", 50000, "R1", true},       {"cr2_acompanhamento_integral", 5000, "CR2 integral", true},
      {"p6_cancer_colo", 50000, "P6", true},       {"Resumo", 15000, "Resumo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(o::manual_report_limit(c.key), c.limit);
    EXPECT_EQ(o::manual_report_label(c.key), c.label);
    EXPECT_EQ(o::is_orvalis_360_report(c.key), c.orvalis);
  }
  const auto& manual = o::MANUAL_ORVALIS_REPORTS();
  EXPECT_EQ(std::find(manual.begin(), manual.end(), "geral"), manual.end());
  EXPECT_FALSE(o::in_set(o::MANUAL_DASHBOARD_CACHE_REPORTS(), "geral"));
  for (const auto& k : o::INTEGRAL_CARE_REPORTS()) {
    EXPECT_FALSE(o::in_set(o::MANUAL_DASHBOARD_CACHE_REPORTS(), k));
    EXPECT_FALSE(o::in_set(o::POR_PESSOA_REPORTS(), k));
  }
  EXPECT_FALSE(o::in_set(o::POR_PESSOA_REPORTS(), "r1_mais_acesso"));
  EXPECT_EQ(o::condicao_do_r("r4_diabetes"), "c4_diabetes");
  // R_DEPOIS_DO_C lists this key under c7_prevencao_cancer, yet its condition is the key itself,
  // so neither mapping can be derived from the other.
  EXPECT_EQ(o::condicao_do_r("r6_prevencao_cancer"), "r6_prevencao_cancer");
  const auto& rdc = o::R_DEPOIS_DO_C();
  // Stops the test here on a wrong size, before index 3 is read.
  ASSERT_EQ(rdc.size(), 4u);
  EXPECT_EQ(rdc[3].first, "c7_prevencao_cancer");
  EXPECT_EQ(rdc[3].second, o::KeyList{"r6_prevencao_cancer"});
  // These two C reports must have no entry at all, not an entry with an empty list.
  for (const auto& [k, v] : rdc) {
    EXPECT_NE(k, "c6_pessoa_idosa");
    EXPECT_NE(k, "c2_cuidado_infantil");
  }
}
