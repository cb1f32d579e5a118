// The small pieces of the funding projection: Component III keys by group,
// the empty projection, modality options, excluded-team rows and money ranges.
#include "funding/projection_blocks.hpp"

#include <gtest/gtest.h>

namespace fin = quorvel::funding;
using Json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

namespace {

// Checks the small builders that the funding projection is put together from, each called directly
// with hand-made JSON and no database. They choose the indicator keys for a group, make the
// projection returned when nothing can be computed, list modality options, describe excluded teams
// and write money ranges. The helper here builds an indicator object whose keys keep the order
// given, because ordered_json preserves insertion order and some of the expected results depend on
// it.
Json indicadores(std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* k : keys) out[k] = {{"nota", 1}};
  return out;
}

// Two orders are at work. For esfr and eapp the keys come out by number whatever the input order,
// so r5 before r2 becomes r2, r5. The other groups keep the input's order, as with c2 before c1.
// Keys of other families and cad_acomp are left out, and the prefix match respects case, so
// C1_maiusculo is dropped.
TEST(ProjectionBlocks, ComponentIiiKeysFollowTheGroup) {
  const struct {
    Json indicators;
    std::string group;
    Keys expected;
  } cases[] = {
      {Json::object(), "esfr", {}},
      {Json::object(), "esf_eap", {}},
      {indicadores({"r5_hipertensao", "cad_acomp", "r2_cuidado_infantil"}), "esfr",
       {"r2_cuidado_infantil", "r5_hipertensao"}},
      {indicadores({"cad_acomp", "c2_cuidado_infantil", "c1_mais_acesso", "b1_primeira_consulta"}), "esf_eap",
       {"c2_cuidado_infantil", "c1_mais_acesso"}},
      {indicadores({"b2_tratamento_concluido", "c1_mais_acesso", "b1_primeira_consulta"}), "esb",
       {"b2_tratamento_concluido", "b1_primeira_consulta"}},
      {indicadores({"m2_acoes_interprofissionais", "cad_acomp", "m1_media_atendimentos"}), "emulti",
       {"m2_acoes_interprofissionais", "m1_media_atendimentos"}},
      {indicadores({"cr1_mais_acesso", "C1_maiusculo", "cad_acomp"}), "outro", {"cr1_mais_acesso"}},
      {indicadores({"cr1_mais_acesso", "p1_mais_acesso"}), "", {"cr1_mais_acesso"}},
      {indicadores({"p6_cancer_colo", "p1_mais_acesso"}), "eapp", {"p1_mais_acesso", "p6_cancer_colo"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fin::_component_iii_keys(c.indicators, c.group), c.expected) << c.group;
}

TEST(ProjectionBlocks, EmptyProjectionCarriesItsReasonAndFreshContainers) {
  Json a = fin::_empty_finance_projection("sem cache geral");
  const Json b = fin::_empty_finance_projection("cache_mensal_pendente");
  EXPECT_EQ(a["available"], false);
  // The pending flag follows from the reason text: the two cache reasons checked below set it,
  // while this one leaves it false.
  EXPECT_EQ(a["cache_refresh_pending"], false);
  EXPECT_EQ(b["cache_refresh_pending"], true);
  EXPECT_EQ(fin::_empty_finance_projection("cache_geral_desatualizado")["cache_refresh_pending"], true);
  // The JSON type is checked because a number comparison would accept 0 for 0.0, although the two
  // are written differently.
  EXPECT_TRUE(a["paid_total"].is_number_float());
  EXPECT_TRUE(a["team_count"].is_number_integer());
  Keys got;
  for (const auto& [k, _] : a.items()) got.push_back(k);
  // The list is compared in order, so moving a field in the projection fails here as well as
  // adding or removing one.
  EXPECT_EQ(got, (Keys{"available", "reason", "rows", "groups", "cache_refresh_pending", "concept_counts",
                       "paid_total", "optimum_total", "gap_total", "paid_ii_total", "paid_iii_total",
                       "optimum_ii_total", "optimum_iii_total", "achieved_pct", "projected_min", "projected_max",
                       "optimum_min", "optimum_max", "exposure_min", "exposure_max", "team_count",
                       "excluded_rows"}));
  // Changing one result and then building another shows that the containers are not shared between
  // calls.
  a["excluded_rows"].push_back(1);
  EXPECT_TRUE(fin::_empty_finance_projection("x")["excluded_rows"].empty());
}

TEST(ProjectionBlocks, ProfileOptionsKeepKnownKeysAndEndWithNaoCalcular) {
  EXPECT_EQ(fin::_finance_profile_options(Json::object()),
            Json::parse(R"([{"key":"nao_calcular","label":"Não calcular"}])"));
  // The unknown key is skipped without an error, and nao_calcular is added although the input did
  // not list it, so two known keys give three options.
  const Json got = fin::_finance_profile_options({{"options", {"esf_40", "desconhecido", "eap_30"}}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["label"], "eSF · 40h");
  EXPECT_EQ(got[1]["label"], "eAP · 30h");
  EXPECT_EQ(got[2]["key"], "nao_calcular");
}

TEST(ProjectionBlocks, ExcludedRowsNameTheTeamAndSortByModalityThenName) {
  EXPECT_TRUE(fin::_finance_excluded_rows(Json::array(), Json::object(), Json::object(), Json::object()).empty());
  // The four teams cover the fallbacks. A missing name is replaced by the team code, here a number
  // that must become text, and without a code by a fixed phrase. An empty no_unidade does not
  // count as a unit, so ZETA takes its unit from no_estabelecimento.
  const Json teams = Json::parse(R"([
    {"no_equipe": "ZETA", "nu_ine": "0003", "no_unidade": "", "no_estabelecimento": "UBS Norte"},
    {"no_equipe": "", "nu_ine": 12345, "no_unidade_saude": "UBS Leste"},
    {"no_equipe": "", "nu_ine": ""},
    {"no_equipe": "ALFA", "nu_ine": "0004", "no_unidade": "UBS Sul"}])");
  const Json rows = fin::_finance_excluded_rows(teams, Json::object(), Json::object(), Json::object());
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> names;
  // Code-point order puts digits before letters, so the team named by its code 12345 comes first.
  for (const auto& r : rows) names.push_back(r["team"]);
  // Same modality for all: by name, code-point order.
  EXPECT_EQ(names, (Keys{"12345", "ALFA", "Equipe sem identificação", "ZETA"}));
  EXPECT_EQ(rows[0]["ine"], "12345");
  EXPECT_EQ(rows[2]["ine"], "");
  EXPECT_EQ(rows[3]["unidade"], "UBS Norte");
  EXPECT_EQ(rows[1]["unidade"], "UBS Sul");
  // The engine's own team records name the unit in no_unidade_saude.
  EXPECT_EQ(rows[0]["unidade"], "UBS Leste");
  EXPECT_EQ(rows[2]["unidade"], "");
  EXPECT_EQ(rows[1]["profile_configured_key"], "nao_calcular");
  EXPECT_EQ(rows[1]["financing_excluded"], true);
  EXPECT_EQ(rows[1]["component_iii_status"], "nao_calcular");
  EXPECT_EQ(rows[1]["gap_total"], 0);
  // The zero in an excluded row is an integer, and the equality check alone would also accept 0.0.
  EXPECT_TRUE(rows[1]["gap_total"].is_number_integer());
  EXPECT_EQ(rows[1]["profile_options"].back()["key"], "nao_calcular");
}

// Ends of 10 and 10.004 give one amount, while 0 and 0.005 give two, since the latter is written
// as 0,01. The ends keep the order they were passed in, even when the first is larger.
TEST(ProjectionBlocks, MoneyRange) {
  EXPECT_EQ(fin::finance_range(10, 10.004), "R$ 10,00");
  EXPECT_EQ(fin::finance_range(0, 0.005), "R$ 0,00 \u2013 R$ 0,01");
  EXPECT_EQ(fin::finance_range(2500.5, 1500), "R$ 2.500,50 \u2013 R$ 1.500,00");
  EXPECT_EQ(fin::finance_range("1234567.891", "1234567.891"), "R$ 1.234.567,89");
  // Empty text is an error here, whereas finance_money writes it as R$ 0,00. Numeric text, as in
  // the case before, is accepted.
  EXPECT_THROW(fin::finance_range("", 1), std::invalid_argument);
}

}  // namespace
