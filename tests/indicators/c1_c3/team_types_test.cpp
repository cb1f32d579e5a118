/*
 * Exercises the helpers that turn team profiles into INE lists and build the C1 to C3 SQL,
 * comparing returned lists and text without running a query.
 */
#include "indicators/c1_c3/team_types.hpp"

#include <gtest/gtest.h>

#include "indicators/c1_c3/pregnancy.hpp"
#include "indicators/c1_c3/queries.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;

namespace {

TEST(C1C3TeamTypes, ListsComeFromTheFrozenProfilesElseTheAppliedOnes) {
  const ordered_json applied = {{"0002", "esf_40"}, {"0001", "eap_30"}, {"0003", "esfr_40"},
                                {"0004", "eap_20"}, {"0005", "ecr"}};
  auto lists = o::parametros_tipos_efetivos(ordered_json{{"aplicados", applied}});
  // Both eap_30 and eap_20 land in the eAP list, esf_40 and esfr_40 in the eSF list, and ecr in
  // neither.
  EXPECT_EQ(lists.perfil_eap_ines, (std::vector<std::string>{"0001", "0004"}));
  EXPECT_EQ(lists.perfil_esf_ines, (std::vector<std::string>{"0002", "0003"}));
  // A frozen map wins even when empty.
  lists = o::parametros_tipos_efetivos(ordered_json{{"em_carga", ordered_json::object()}, {"aplicados", applied}});
  EXPECT_TRUE(lists.perfil_eap_ines.empty());
  EXPECT_TRUE(lists.perfil_esf_ines.empty());
  EXPECT_TRUE(o::parametros_tipos_efetivos(nullptr).perfil_eap_ines.empty());
}

TEST(C1C3TeamTypes, BuildersSelectTheEffectiveTypeAndFilterOnThePecType) {
  const std::string expr = o::tipo_efetivo_sql("e.nu_ine", "t.nu_ms");
  // The eAP list is tested first, so an INE in both lists would give '76'; one in neither keeps
  // its PEC type.
  EXPECT_EQ(expr,
            "CASE WHEN e.nu_ine = ANY(%(perfil_eap_ines)s::TEXT[]) THEN '76' WHEN e.nu_ine = "
            "ANY(%(perfil_esf_ines)s::TEXT[]) THEN '70' ELSE t.nu_ms::TEXT END");
  EXPECT_THROW(o::tipo_efetivo_sql("e.nu_ine; DROP", "t.nu_ms"), std::invalid_argument);
  for (const std::string& sql : {o::c2_page_sql(), o::c3_page_sql()}) {
    EXPECT_NE(sql.find(expr + " AS tipo_equipe"), std::string::npos);
    // The filter reads the raw PEC type, so a profile can relabel a 70 or 76 team but cannot bring
    // in a team of another type.
    EXPECT_NE(sql.find("t.nu_ms IN ('70', '76')"), std::string::npos);
  }
  // C1 returns no team type.
  EXPECT_EQ(o::c1_page_sql().find("perfil_eap_ines"), std::string::npos);
}

TEST(C1C3TeamTypes, CanonicalPregnanciesTakeOnlyTheTwoBoundReferences) {
  const std::string sql = o::sql_gestacoes_canonicas("%(endQuad)s::DATE");
  // With position 0, rfind is a starts-with test: the fragment opens at the CTE name, without its
  // own WITH.
  EXPECT_EQ(sql.rfind("\nc3_cadastros AS (", 0), 0u);
  EXPECT_EQ(sql.back(), '\n');
  EXPECT_EQ(sql.find("__REF__"), std::string::npos);
  EXPECT_NE(sql.find("c3_gestacoes_canonicas AS ("), std::string::npos);
  EXPECT_NO_THROW(o::sql_gestacoes_canonicas("%(data_corte)s::DATE"));
  // Even a well-formed date literal is refused.
  EXPECT_THROW(o::sql_gestacoes_canonicas("'2025-01-01'::DATE"), std::invalid_argument);
}

}  // namespace
