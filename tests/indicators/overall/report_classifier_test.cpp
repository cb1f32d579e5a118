#include "indicators/overall/report_classifier.hpp"

#include <gtest/gtest.h>

#include "indicators/emulti/catalogue.hpp"
#include "indicators/oral_health/config.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;

namespace {

// Two months of one team: numerators a and b over denominators c and d.
ordered_json meses(double a, double c, double b, double d) {
  return {{{"numerador", a}, {"denominador", c}, {"classificacao", "X"}},
          {{"numerador", b}, {"denominador", d}, {"classificacao", "Y"}}};
}

}  // namespace

TEST(ReportClassifier, EachReportIsClassedByItsOwnBands) {
  struct Case {
    const char* report;
    ordered_json linhas;
    std::string expected;
  } cases[] = {
      // 40 % is "Bom" on the access bands and "Suficiente" on the C2 bands.
      {"c1_mais_acesso", meses(30, 100, 50, 100), "Bom"},
      {"r1_mais_acesso", meses(30, 100, 50, 100), "Bom"},
      {"c2_cuidado_infantil", meses(30, 100, 50, 100), "Suficiente"},
      {"c3_gestacao_puerperio", meses(30, 100, 50, 100), "Suficiente"},
      {"c5_hipertensao", meses(30, 100, 50, 100), "Suficiente"},
      {"p4_rastreio_ist", meses(30, 100, 50, 100), "Suficiente"},
      // 37.5 % on the C2 bands; exactly 75 % is still "Bom".
      {"c2_cuidado_infantil", meses(30, 100, 45, 100), "Suficiente"},
      {"c7_prevencao_cancer", meses(70, 100, 80, 100), "Bom"},
      // Denominators summing to 0 give 0 %.
      {"c2_cuidado_infantil", meses(3, 0, 4, 0), "Regular"},
      // No rule for the integral follow-up: the row with the larger denominator decides.
      {"c2_acompanhamento_integral", meses(1, 5, 1, 9), "Y"},
      // R6 takes its two subgroups: 50 x 1/2 + 50 x 2/2 = 75 % -> "Bom".
      {"r6_prevencao_cancer", {{{"r6_num_a", 1}, {"r6_den_a", 2}, {"r6_num_b", 2}, {"r6_den_b", 2}}}, "Bom"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(o::classificacao_da_equipe_no_mes(c.report, c.linhas), c.expected) << c.report << " " << c.linhas.dump();
  EXPECT_FALSE(o::classificador_do_relatorio("geral"));
  // M1 is a mean per person: (10 + 20) / (5 + 5) = 3, not 300 %.
  EXPECT_EQ(o::classificacao_da_equipe_no_mes("m1_media_atendimentos", meses(10, 5, 20, 5)),
            o::emulti_classificacao("m1_media_atendimentos", ordered_json(3.0)));
  EXPECT_EQ(o::classificador_do_relatorio("b3_taxa_exodontia")(12.5),
            o::saude_bucal_classificacao("b3_taxa_exodontia", 12.5));
}
