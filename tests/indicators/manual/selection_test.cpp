#include <gtest/gtest.h>

#include "indicators/engine/catalogue.hpp"
#include "indicators/manual/request.hpp"
#include "indicators/manual/worker.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;
using V = std::vector<std::string>;

TEST(ManualSelection, ExpandsEachChoice) {
  EXPECT_EQ(o::manual_report_selection(" Todos "), o::MANUAL_ORVALIS_REPORTS());
  EXPECT_EQ(o::manual_report_selection("RESUMO_FISCAL"), V{"fiscal"});
  EXPECT_EQ(o::manual_report_selection("c2_cuidado_infantil"),
            (V{"c2_cuidado_infantil", "c2_acompanhamento_integral", "r2_cuidado_infantil", "r2_acompanhamento_integral"}));
  EXPECT_EQ(o::manual_report_selection("c2_acompanhamento_integral"), V{"c2_acompanhamento_integral"});
  EXPECT_EQ(o::manual_report_selection("c7_prevencao_cancer"), (V{"c7_prevencao_cancer", "r6_prevencao_cancer"}));
  EXPECT_EQ(o::manual_report_selection("p2_gestacao"), (V{"p2_gestacao", "p2_acompanhamento_integral"}));
  EXPECT_EQ(o::manual_report_selection("c6_pessoa_idosa"), V{"c6_pessoa_idosa"});
  for (const ordered_json& bad : {ordered_json("geral"), ordered_json(""), ordered_json(nullptr), ordered_json("c9")})
    EXPECT_THROW(o::manual_report_selection(bad), o::InvalidManualChoice) << bad.dump();
  EXPECT_EQ(o::painel_por_report("cad_acomp"), "orvalis_360");
  EXPECT_EQ(o::painel_por_report("geral"), "orvalis_360");
  for (const char* r : {"fiscal", "Resumo", "C1", "CAD_ACOMP"}) EXPECT_EQ(o::painel_por_report(r), "tarnel_360") << r;
}

TEST(ManualSelection, GroupLabelsAndFullLoads) {
  EXPECT_EQ(o::manual_report_group_label({"fiscal"}), "Tarnel 360");
  EXPECT_EQ(o::manual_report_group_label(o::MANUAL_ORVALIS_REPORTS()), "Todos os indicadores");
  V reversed(o::MANUAL_ORVALIS_REPORTS().rbegin(), o::MANUAL_ORVALIS_REPORTS().rend());
  EXPECT_EQ(o::manual_report_group_label(reversed), "38 indicadores");
  EXPECT_TRUE(o::is_full_load_selection(reversed));
  EXPECT_FALSE(o::is_full_load_selection({"cad_acomp"}));
  EXPECT_EQ(o::manual_report_group_label({"c1_mais_acesso", "r1_mais_acesso"}), "C1 e R1");
  EXPECT_EQ(o::manual_report_group_label(o::manual_report_selection("c3_gestacao_puerperio")),
            "C3 e R3 com acompanhamento integral");
  EXPECT_EQ(o::manual_report_group_label({"a", "b", "c", "d"}), "4 indicadores");
  EXPECT_EQ(o::manual_report_group_label({}), "");
  EXPECT_EQ(o::manual_report_group_label({"sem_rotulo"}), "sem_rotulo");
  const std::string id = o::new_generation_id();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, o::new_generation_id());
}
