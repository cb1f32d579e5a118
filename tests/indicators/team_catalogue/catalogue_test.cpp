// Bands, weights, the riverside catalogue with its reference scoring, the
// special-team catalogue and the per-person report registry.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "indicators/team_catalogue/bands_weights.hpp"
#include "indicators/team_catalogue/riverside.hpp"
#include "indicators/team_catalogue/special_catalogue.hpp"
#include "indicators/team_catalogue/special_reports.hpp"

namespace o = quorvel::indicators;
using Json = nlohmann::ordered_json;

TEST(TeamBands, StandardAndAccessBoundsAreExclusiveBelowInclusiveAbove) {
  // The value column is Json so that numbers, numeric text, null and empty text share one table.
  // Null, empty text and the text "nan" end in Regular on both scales, and "80" is read as the
  // number 80.
  const std::vector<std::tuple<Json, const char*, const char*>> cases = {
      // value, standard, access
      {75, "Bom", "Regular"},          {75.01, "Ótimo", "Regular"},   {100, "Ótimo", "Regular"},
      {100.5, "Regular", "Regular"},   {50, "Suficiente", "Bom"},     {25, "Regular", "Suficiente"},
      {25.01, "Suficiente", "Suficiente"}, {0, "Regular", "Regular"}, {-3, "Regular", "Regular"},
      {nullptr, "Regular", "Regular"}, {"", "Regular", "Regular"},     {70, "Bom", "Ótimo"},
      {70.01, "Bom", "Regular"},       {30, "Suficiente", "Suficiente"}, {10, "Regular", "Regular"},
      {10.5, "Regular", "Suficiente"}, {"80", "Ótimo", "Regular"},     {"nan", "Regular", "Regular"},
  };
  for (const auto& [v, padrao, acesso] : cases) {
    EXPECT_EQ(o::classificar_padrao(v), padrao) << v.dump();
    EXPECT_EQ(o::classificar_acesso(v), acesso) << v.dump();
  }
  // Text that is not a number throws instead of falling into Regular. A decimal comma counts as
  // such text, so "80,5" must not be read as 80.
  EXPECT_THROW(o::classificar_padrao("80,5"), std::invalid_argument);
  EXPECT_THROW(o::classificar_acesso("oitenta"), std::invalid_argument);
}

TEST(TeamWeights, PublishedThenAdoptedAndTheWarningOfAKeySet) {
  EXPECT_EQ(o::peso_de("r4_diabetes"), 1.5);
  EXPECT_EQ(o::peso_de("p5_tuberculose"), 3.0);
  // A key with no weight gives an empty result, not an error.
  EXPECT_FALSE(o::peso_de("c1_mais_acesso"));
  for (const auto& [k, _] : o::PESOS_PUBLICADOS()) EXPECT_FALSE(o::peso_adotado(k)) << k;
  // The warning judges the key set as a whole: it is empty when all keys have published weights,
  // and one key without a weight is enough to bring the no-weight reason.
  EXPECT_EQ(o::aviso_pesos(std::vector<std::string>{"r1_mais_acesso", "cr4_tuberculose"}), "");
  EXPECT_EQ(o::aviso_pesos(std::vector<std::string>{}), o::MOTIVO_SEM_PESO);
  EXPECT_EQ(o::aviso_pesos(std::vector<std::string>{"r1_mais_acesso", "c1_mais_acesso"}), o::MOTIVO_SEM_PESO);
  // An empty set is neither published nor defined, although a plain "all of them" check would be
  // true for no keys. This agrees with the no-weight warning for the empty list above.
  EXPECT_FALSE(o::pesos_publicados(std::vector<std::string>{}));
  EXPECT_FALSE(o::pesos_definidos(std::vector<std::string>{}));

  // A published table that lost P2: its adopted weight takes over, with the warning.
  std::vector<o::PesoIndicador> publicados;
  for (const auto& p : o::PESOS_PUBLICADOS())
    if (p.first != "p2_gestacao") publicados.push_back(p);
  // The reduced table is passed in as an argument, so the checks below use it while the default
  // tables stay as they are for the other tests.
  const o::TabelasPeso t{publicados, o::PESOS_ADOTADOS()};
  EXPECT_TRUE(o::peso_adotado("p2_gestacao", t));
  EXPECT_EQ(o::peso_de("p2_gestacao", t), 2.0);
  // P1 still has its published weight here; the single adopted weight of P2 sets the warning for
  // both.
  EXPECT_EQ(o::aviso_pesos(std::vector<std::string>{"p1_mais_acesso", "p2_gestacao"}, t), o::MOTIVO_PESO_ADOTADO);
}

namespace {
// Counts that meet every practice of the child report, so a test can spoil one count and read the
// loss from 100. It returns a new object on each call, which lets the callers change it freely.
Json crianca_completa() {
  return {{"count_c2_fai_b", 6},        {"count_c2_fai_c", 2},      {"count_c2_fp_c", 2},
          {"count_c2_fac_c", 1},        {"count_c2_fvdt_c", 1},     {"count_c2_fvdt_total_d", 6},
          {"count_c2_fvdt_30d_d", 1},   {"count_c2_fvdt_6m_d", 1},  {"count_c2_fv_penta_e", 3},
          {"count_c2_fv_polio_e", 3},   {"count_c2_fv_scr_scrv_e", 2}, {"count_c2_fv_pneumo_e", 2}};
}
}  // namespace

TEST(RiversideScoring, ChildPregnancyAndCancerPreventionByHand) {
  auto c = crianca_completa();
  EXPECT_EQ(o::pontos_r2_referencia(c), 100);
  c["count_c2_fvdt_total_d"] = nullptr;  // loaded before the column existed
  EXPECT_EQ(o::pontos_r2_referencia(c), 75);
  // A missing column and a null one must score alike: the practice that needs it loses its 25
  // points and the others keep theirs.
  c.erase("count_c2_fvdt_total_d");
  EXPECT_EQ(o::pontos_r2_referencia(c), 75);
  c = crianca_completa();
  // Seven visits in total do not make up for a missing visit in the first 30 days; the practice
  // needs all of its counts.
  c["count_c2_fvdt_total_d"] = 7;
  c["count_c2_fvdt_30d_d"] = 0;
  EXPECT_EQ(o::pontos_r2_referencia(c), 75);
  c = crianca_completa();
  c["count_c2_fv_scr_scrv_e"] = "1";  // numeric text, one dose short
  EXPECT_EQ(o::pontos_r2_referencia(c), 75);
  c["count_c2_fai_b"] = 6.9;  // cut to 6
  EXPECT_EQ(o::pontos_r2_referencia(c), 75);
  // The short vaccine dose is still in place from above, but the bad text must throw before any
  // score comes back.
  c["count_c2_fai_b"] = "seis";
  EXPECT_THROW(o::pontos_r2_referencia(c), std::invalid_argument);

  EXPECT_EQ(o::pontos_r3_referencia(Json::object()), 0);
  // The visit practice needs three visits and an interval of 30 days together: 29 days fails, two
  // visits 60 days apart fail, and an unknown interval counts as not met.
  const std::vector<std::tuple<int, Json, int>> visitas = {{3, 29, 0}, {3, 30, 10}, {2, 60, 0}, {3, nullptr, 0}};
  for (const auto& [n, dias, pontos] : visitas)
    EXPECT_EQ(o::pontos_r3_referencia({{"count_c3_fvdt_e", n}, {"count_c3_fvdt_e_intervalo_dias", dias}}), pontos);
  // Tests of the first trimester with hepatitis C missing, third trimester
  // complete (10), puerperium consultation (10), oral health by a procedure (15).
  const Json gestacao = {{"count_c3_g_sifilis_1t", 1}, {"count_c3_g_hiv_1t", 1}, {"count_c3_g_hbv_1t", 1},
                         {"count_c3_g_hcv_1t", 0},     {"count_c3_h_sifilis_3t", 2}, {"count_c3_h_hiv_3t", 1},
                         {"count_c3_fai_i", 1},        {"count_c3_fp_k", 1},       {"count_c3_fai_c", 3},
                         {"count_c3_fp_c", 2}};
  EXPECT_EQ(o::pontos_r3_referencia(gestacao), 10 + 10 + 15 + 10);  // + blood pressure 3 + 2 = 5

  // The figures fit the mean of two proportions, each given as a denominator and its numerator:
  // 1/4 and 1/2 give (25 + 50) / 2 = 37.5. A zero denominator adds 0 but still counts in the mean,
  // hence 50 in the first case.
  EXPECT_DOUBLE_EQ(o::percentual_r6_referencia(10, 10, 0, 0), 50.0);
  EXPECT_DOUBLE_EQ(o::percentual_r6_referencia(4, 1, 2, 1), 37.5);
  EXPECT_DOUBLE_EQ(o::percentual_r6_referencia(0, 0, 0, 0), 0.0);
}

TEST(RiversideCatalogue, SourcesFiltersAndNewColumns) {
  const auto fontes = o::fontes_esfr();
  ASSERT_EQ(fontes.size(), 6u);
  EXPECT_EQ(fontes[0].filtro, "AND nu_cbo IN ('225142','225170','225130','223565','223505')");
  // 60 tells the two rules apart, since the standard scale would call it Bom.
  EXPECT_EQ(fontes[0].classificador(60), "Ótimo");  // the access rule
  EXPECT_EQ(fontes[1].coluna_nova, "count_c2_fvdt_total_d");
  EXPECT_EQ(fontes[2].coluna_nova, "count_c3_fvdt_e_intervalo_dias");
  // Only the child and pregnancy sources name a new column; they are the two columns the scoring
  // test also feeds with null.
  for (std::size_t i : {0u, 3u, 4u, 5u}) EXPECT_FALSE(fontes[i].coluna_nova) << fontes[i].key;
  EXPECT_EQ(fontes[5].filtro, "AND report = 'c7_prevencao_cancer' AND elegivel_indicador = TRUE");
  EXPECT_EQ(fontes[5].tabela, "linha_cuidado");
  for (const auto& k : o::ESFR_KEYS) {
    int soma = 0;
    for (const auto& p : o::esfr_definicao(k).boas_praticas) soma += p.pontos;
    // R1 has no points to add up, so its sum is 0; for the other keys the practices must share out
    // exactly 100.
    EXPECT_EQ(soma, k == o::R1 ? 0 : 100) << k;
  }
}

TEST(SpecialCatalogue, FamiliesDefinitionsAndCodeSets) {
  const auto eapp = o::definicoes("eapp");
  ASSERT_EQ(eapp.size(), 6u);
  EXPECT_EQ(o::definicoes("ecr").size(), 4u);
  // An unknown or empty family yields an empty list here, whereas pesos_publicados_da_familia
  // throws for it further down.
  EXPECT_TRUE(o::definicoes("esf").empty());
  EXPECT_TRUE(o::definicoes("").empty());
  for (const auto& d : eapp) {
    EXPECT_FALSE(d.contains("pontos"));
    const bool proporcao = d["tipo"] == "proporcao";
    // An indicator is a proportion exactly when it lists no good practices, so neither side may
    // change alone.
    EXPECT_EQ(d["boas_praticas"].empty(), proporcao) << d["chave"];
  }
  EXPECT_EQ(eapp[0]["tipo"], "proporcao");
  EXPECT_EQ(eapp[5]["tipo"], "proporcao");
  EXPECT_EQ(o::familia_da_chave("cr3_rastreio_ist"), "ecr");
  EXPECT_EQ(o::familia_da_chave("p6_cancer_colo"), "eapp");
  EXPECT_FALSE(o::familia_da_chave("c1_mais_acesso"));
  EXPECT_TRUE(o::pesos_publicados_da_familia("eapp"));
  EXPECT_TRUE(o::pesos_publicados_da_familia("ecr"));
  EXPECT_THROW(o::pesos_publicados_da_familia("esf"), std::out_of_range);
  const auto& c = o::CODIGOS();
  EXPECT_EQ(c.PROC_PA, std::vector<std::string>{"0301100039"});
  EXPECT_EQ(c.PROC_HBA1C, (std::vector<std::string>{"0202010503", "ABEX008"}));
  EXPECT_EQ(c.IST_ECR.at("sifilis").size(), 4u);
  EXPECT_EQ(c.IST_ECR.at("sifilis").back(), "0202031160");
  EXPECT_EQ(c.IST_ECR.at("hiv"), c.IST_EAPP.at("hiv"));
  EXPECT_EQ(c.GESTACAO_ECR.at("sifilis").size(), 8u);
  EXPECT_EQ(c.GESTACAO_ECR.at("hiv").size(), 5u);
  EXPECT_EQ(c.GESTACAO_ECR.at("hcv"), c.GESTACAO_EAPP.at("hcv"));
  EXPECT_EQ(c.PROC_TB_HIV_CR, (std::vector<std::string>{"0214010058", "0202031500"}));
  EXPECT_EQ(o::CBO().size(), 24u);
  EXPECT_EQ(o::TODAS_AS_CHAVES().front(), "p1_mais_acesso");
  EXPECT_EQ(o::TODAS_AS_CHAVES().back(), "cr4_tuberculose");
  // CR2 keeps its own points although its text says it scores like P2.
  EXPECT_EQ(o::INDICADOR("cr2_gestacao").pontos[0].pontos, 30);
  EXPECT_EQ(o::INDICADOR("cr2_gestacao").descricao, "Boas práticas de cada gestação (mesma pontuação da P2).");

  // The points add up to 60 + 30 = 90, not the required 100.
  o::IndicadorEspecial torto{"P9", "eapp", "x", "pontos", "", {{"A", "a", 60}, {"B", "b", 30}}, "p9_torto"};
  // The exception is caught by hand because its text matters too: it must be the key of the faulty
  // entry.
  try {
    o::detail::conferir_pontos(torto);
    FAIL() << "a points list of 90 was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "p9_torto");
  }
}

TEST(SpecialReports, RegistryKeysScoresAndConfigurations) {
  EXPECT_EQ(o::TODAS().size(), 15u);
  EXPECT_EQ(o::TODAS().front(), "r2_cuidado_infantil");
  EXPECT_EQ(o::TODAS().back(), "cr4_tuberculose");
  EXPECT_EQ(o::CHAVES_ESFR().size(), 5u);
  EXPECT_EQ(o::CHAVES_ESUS().size(), 10u);
  // R1 is in the riverside catalogue but has no per-person report, which is why five riverside
  // keys are registered and not six.
  EXPECT_FALSE(o::relatorio_especial("r1_mais_acesso"));
  // Addresses are compared, not texts: the reports must share one SQL object, with R6 alone using
  // its own. The function therefore has to return a reference to the stored string, not a copy.
  for (const auto& k : o::TODAS())
    EXPECT_EQ(&o::score_sql(k), k == "r6_prevencao_cancer" ? &o::SQL_SCORE_R6_PESSOA() : &o::SQL_SCORE_PESSOA());
  EXPECT_THROW(o::score_sql("c4_diabetes"), std::out_of_range);
  EXPECT_THROW(o::config_linha_cuidado("r1_mais_acesso"), std::out_of_range);
  // The screen configuration answers null for an unknown key, while the score and the care-line
  // configuration throw.
  for (const char* k : {"r1_mais_acesso", "c4_diabetes", ""}) EXPECT_TRUE(o::config_para_tela(k).is_null()) << k;

  const auto* r2 = o::relatorio_especial("r2_cuidado_infantil");
  EXPECT_EQ(r2->curto, "Desenvolvimento infantil");
  EXPECT_EQ(r2->espelha, "c2_cuidado_infantil");
  EXPECT_EQ(o::config_linha_cuidado("r2_cuidado_infantil")["note_label"], "Nota Final R2 - Desenvolvimento infantil");
  EXPECT_EQ(o::config_linha_cuidado("cr4_tuberculose")["note_label"],
            "Nota Final CR4 - Cuidado da pessoa com tuberculose no Consultório na Rua");
  EXPECT_EQ(o::relatorio_especial("p1_mais_acesso")->titulo, "P1 - Mais Acesso à Atenção Primária Prisional");
  const auto& r3 = o::relatorio_especial("r3_gestacao_puerperio")->praticas[0];
  EXPECT_EQ(std::tie(r3.key, r3.letra, r3.curto, r3.points), std::make_tuple("a", "A", "Consultas", 15));
  EXPECT_EQ(o::config_para_tela("r3_gestacao_puerperio")["practices"][0]["title"], "A - Consultas");
  // These reports measure a proportion, so they carry a single practice worth the full 100 points.
  for (const char* k : {"p1_mais_acesso", "cr1_mais_acesso", "p6_cancer_colo"}) {
    const auto& p = o::relatorio_especial(k)->praticas;
    ASSERT_EQ(p.size(), 1u) << k;
    EXPECT_EQ(p[0].points, 100);
  }
  for (const auto& k : o::TODAS()) {
    const auto linha = o::config_linha_cuidado(k);
    // The four child and pregnancy reports are the ones with an integral report; for the rest the
    // field is present but null.
    const bool integral = k == "r2_cuidado_infantil" || k == "r3_gestacao_puerperio" || k == "p2_gestacao" ||
                          k == "cr2_gestacao";
    EXPECT_EQ(linha["integral"], integral) << k;
    EXPECT_EQ(linha["integral_report"].is_null(), !integral) << k;
    EXPECT_TRUE(linha["limitations"].empty());
    EXPECT_EQ(linha["nota_peso"], o::config_para_tela(k)["noteWeight"]) << k;
    // The fixed size catches a field added or dropped without a matching change here.
    EXPECT_EQ(linha.size(), 16u);
  }
  EXPECT_EQ(o::config_linha_cuidado("r4_diabetes")["nota_peso"], 1.5);
  EXPECT_EQ(o::config_para_tela("p2_gestacao")["integralReport"], "p2_acompanhamento_integral");
  // One practice against two short titles cannot be paired, and the mismatch must throw.
  EXPECT_THROW(o::detail::parear_praticas("r3_gestacao_puerperio", {{"A", "a", 100}}, {"x", "y"}), std::logic_error);
}
