#include <gtest/gtest.h>

#include "c13_world.hpp"

using namespace c13;

namespace {

std::string child_consult(long id, long fcp, int day, const std::string& ciaps = "|ABP004|", int team = 2) {
  return fai(id, fcp, day, 2, 2, team, 2, ciaps, "", 2, ", nu_peso, nu_altura", ", 9.5, 0.7");
}

}  // namespace

namespace c13 {

// Q2.2025. K1 (fact 210, Azul, born 2023-06-10, two years in June): a
// consultation on day 10 and 8 more coded ABP004 with weight and height,
// community-agent visits on days 5 and 60, penta x3 and pneumo x2 two months
// apart, polio three times 30 days apart, SCR at 12 and 15 months: 100.
// K2 (facts 220 and 221, Verde, born 2023-07-05): the first consultation
// coded A98 (no CDS proof), 8 ABP004 consultations, 9 weight records, polio
// three times 29 days apart (two doses), SCR at 11 and 13 months (one): c
// only, 20. K3 (fact 230, born 2023-05-20): registered in another
// municipality, not eligible. K4 (fact 240, "=Vitor", eAP Sol, born
// 2023-08-01): practice d waived, 20.
void write_c2(EngineWorld& w) {
  write_places(w);
  std::string s = citizen(21, {210}, "Kauã", "2023-06-10", CNS_ANA, "", 2) +
                  citizen(22, {220, 221}, "Lia", "2023-07-05", "", CPF_BRUNO, 3) +
                  citizen(23, {230}, "Mateus", "2023-05-20", "700000000000231", "", 3, "01", 3) +
                  citizen(24, {240}, "=Vitor", "2023-08-01", "700000000000241", "", 5);
  s += "INSERT INTO tb_dim_imunobiologico (co_seq_dim_imunobiologico, nu_identificador) VALUES "
       "(1, '42'), (2, '22'), (3, '26'), (4, '24');";
  const int k1[] = {20230620, 20230720, 20230820, 20231020, 20231220, 20240220, 20240420, 20240720, 20241020};
  long id = 0;
  for (int day : k1) s += child_consult(++id, 210, day);
  s += acs_visit(1, 210, 20230615, "st_acomp_crianca") + acs_visit(2, 210, 20230809, "st_acomp_crianca");
  long v = 0;
  for (int day : {20230810, 20231010, 20231210}) s += vaccine(++v, 210, day, 1);
  for (int day : {20230810, 20230909, 20231009}) s += vaccine(++v, 210, day, 2);
  for (int day : {20230810, 20231010}) s += vaccine(++v, 210, day, 3);
  for (int day : {20240610, 20240910}) s += vaccine(++v, 210, day, 4);
  s += child_consult(++id, 220, 20230715, "|A98|", 3);
  for (int day : {20230805, 20230905, 20231005, 20231205, 20240205, 20240405, 20240705, 20241005})
    s += child_consult(++id, 220, day, "|ABP004|", 3);
  for (int day : {20230905, 20231004, 20231102}) s += vaccine(++v, 220, day, 2);
  for (int day : {20240605, 20240805}) s += vaccine(++v, 220, day, 4);
  w.pec_exec(s);
}

}  // namespace c13

namespace {

TEST(C2Load, ARowOfAClosedMonthStaysWhereAndAsItWasStored) {
  C13World w;
  write_c2(w);
  w.expect_closed_month_kept("c2_cuidado_infantil", "orvalis_360_c2_mun");
}

TEST(C2Load, ChildrenScoreAsCountedByHandAndDoseGapsNeedThirtyDays) {
  C13World w;
  write_c2(w);
  auto last = w.load("c2_cuidado_infantil");
  ASSERT_EQ(last.status, 200) << last.text;
  EXPECT_EQ(last.body["page_rows"], 4);
  EXPECT_EQ(w.own_scalar("SELECT string_agg(order_by || ':' || competencia || ':' || elegivel_indicador || ':' || "
                         "pontos, ',' ORDER BY order_by) FROM orvalis_360_c2_mun"),
            "210:2025-06:true:100,221:2025-07:true:20,230:2025-05:false:0,240:2025-08:true:20");
  EXPECT_EQ(w.own_scalar("SELECT concat_ws(',', count_c2_fai_a, count_c2_fai_b, count_c2_fai_c, count_c2_fvdt_30d_d, "
                         "count_c2_fvdt_6m_d, count_c2_fv_penta_e, count_c2_fv_polio_e, count_c2_fv_pneumo_e, "
                         "count_c2_fv_scr_scrv_e) FROM orvalis_360_c2_mun WHERE order_by = 210"),
            "1,9,9,1,1,3,3,2,2");
  EXPECT_EQ(w.own_scalar("SELECT concat_ws(',', count_c2_fai_a, count_c2_fai_b, count_c2_fai_c, count_c2_fv_polio_e, "
                         "count_c2_fv_scr_scrv_e, pratica_c_ok, pratica_e_ok) FROM orvalis_360_c2_mun WHERE order_by = 221"),
            "0,8,9,2,1,t,f");
  EXPECT_EQ(w.own_scalar("SELECT concat_ws(',', motivo_inelegibilidade, count_c2_fai_b) FROM orvalis_360_c2_mun "
                         "WHERE order_by = 230"),
            "Sem cadastro individual válido na competência,0");
  EXPECT_EQ(w.own_scalar("SELECT concat_ws(',', tipo_equipe, pratica_d_ok, pratica_d_dispensada) FROM "
                         "orvalis_360_c2_mun WHERE order_by = 240"),
            "76,t,t");

  auto d = w.dashboard("c2_cuidado_infantil");
  ASSERT_EQ(d.status, 200) << d.text;
  const auto& t = d.body["totals"];
  EXPECT_EQ(t["numerador"], 140);
  EXPECT_EQ(t["denominador"], 300);
  EXPECT_EQ(t["percentual"], 46.67);  // teams 100, 20 and 20
  EXPECT_EQ(t["percentual_agregado"], 46.67);
  EXPECT_EQ(t["classificacao"], "Suficiente");
  EXPECT_EQ(t["equipes"], 3);
  EXPECT_EQ(d.body["total_rows"], 4);
  EXPECT_EQ(d.body["total_nao_considerados"], 1);
  ASSERT_EQ(d.body["competencias"].size(), 3u);  // May has only the ineligible child
  EXPECT_EQ(d.body["competencias"][0]["competencia"], "2025-06");
  EXPECT_EQ(d.body["competencias"][0]["criancas"], 1);
  EXPECT_EQ(d.body["competencias"][0]["classificacao"], "Ótimo");
}

}  // namespace
