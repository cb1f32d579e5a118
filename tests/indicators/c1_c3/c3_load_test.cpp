#include <gtest/gtest.h>

#include "c13_world.hpp"
#include "indicators/c1_c3/dashboards.hpp"
#include "indicators/c1_c3/queries.hpp"
#include "indicators/c1_c3/team_types.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/integral/page_queries.hpp"

using namespace c13;

namespace {

const std::string VITALS = ", nu_pressao_sistolica, nu_pressao_diastolica, nu_peso, nu_altura, ds_filtro_proced_avaliados";

std::string consult(long id, long fcp, int day, const std::string& ciaps, const std::string& exams = "", int team = 2) {
  return fai(id, fcp, day, 2, 2, team, 2, ciaps, "", 2, VITALS,
             ", 120, 80, 62.5, 1.6, " + (exams.empty() ? std::string("NULL") : "'" + exams + "'"));
}

std::string problem(long id, long cid, const std::string& ciap_id, const std::string& cid_id, const std::string& start) {
  return "INSERT INTO tb_prontuario (co_seq_prontuario, co_cidadao) VALUES (" + std::to_string(id) + ", " +
         std::to_string(cid) + ");"
         "INSERT INTO tb_problema_evolucao (co_seq_problema_evolucao, co_situacao_problema, dt_inicio_problema, "
         "co_sequencial_evolucao, co_unico_evolucao) VALUES (" + std::to_string(id) + ", 1, " +
         (start.empty() ? "NULL" : "'" + start + "'") + ", 1, 'e" + std::to_string(id) + "');"
         "INSERT INTO tb_problema (co_seq_problema, co_ciap, co_cid10, co_prontuario, co_ultimo_problema_evolucao, "
         "nu_uuid_problema) VALUES (" + std::to_string(id) + ", " + ciap_id + ", " + cid_id + ", " +
         std::to_string(id) + ", " + std::to_string(id) + ", 'p" + std::to_string(id) + "');";
}

std::string prenatal(long id, const std::string& dum, const std::string& outcome) {
  return "INSERT INTO tb_pre_natal (co_seq_pre_natal, co_problema, dt_ultima_menstruacao, dt_desfecho, "
         "tp_fonte_idade_gestacional) VALUES (" + std::to_string(id) + ", " + std::to_string(id) + ", '" + dum + "', " +
         (outcome.empty() ? "NULL" : "'" + outcome + "'") + ", 'DUM');";
}

// Q2.2025 (May to August). P1 (problem 501, team Azul): DUM 2024-09-01,
// birth 2025-05-20, puerperium to 2025-07-01; first consultation on day 84
// (12 weeks exactly), dTpa on day 140 (20 weeks exactly), 7 consultations
// with blood pressure and weight, the four tests in the first trimester,
// syphilis and HIV on day 196, a puerperium consultation, three visits in
// the pregnancy and one in the puerperium: all but k, 10 + 9 x 9 = 91.
// P2 (502, Verde): a CID Z34 entry dated by the attendance DUM 2024-08-10,
// birth estimated 2025-05-31, puerperium to 2025-07-12; first consultation
// on day 85 and dTpa on day 139 (both too late / too early); one oral-health
// attendance: k only, 9. P3 (503, eAP Sol): birth 2025-06-25, puerperium to
// 2025-08-06, so it counts in August, not in June; e and j waived: 18.
// P4 (504): puerperium to 2025-09-05, in the next quadrimestre. P5 (505): an
// abortion code in the follow-up window, scanned but not stored.
void write_c3(EngineWorld& w) {
  write_places(w);
  std::string s = citizen(11, {110}, "Paula", "1995-03-01", CNS_ANA, "", 2) +
                  citizen(12, {120}, "Rita", "1993-04-02", "", CPF_BRUNO, 3) +
                  citizen(13, {130}, "Sara", "1990-05-03", "700000000000131", "", 5) +
                  citizen(14, {140}, "Tina", "1991-06-04", "700000000000141", "", 2) +
                  citizen(15, {150}, "Úrsula", "1992-07-05", "700000000000151", "", 2);
  s += "INSERT INTO tb_ciap (co_seq_ciap, co_ciap, ds_ciap_filtro) VALUES (1, 'W78', 'gravidez');"
       "INSERT INTO tb_cid10 (co_cid10, nu_cid10, tp_agravo, no_cid10, no_cid10_filtro, st_ativo) VALUES "
       "(1, 'Z34', 1, 'Gravidez normal', 'gravidez normal', 1);"
       "INSERT INTO tb_dim_imunobiologico (co_seq_dim_imunobiologico, nu_identificador) VALUES (1, '57');";
  s += problem(501, 11, "1", "NULL", "2024-09-15") + prenatal(501, "2024-09-01", "2025-05-20");
  s += problem(502, 12, "NULL", "1", "2024-10-01") +
       "INSERT INTO tb_fat_rel_op_gestante (co_seq_fat_rel_op_gestante, co_fat_cidadao_pec, dt_fai_dum) VALUES "
       "(1, 120, '2024-08-10');";
  s += problem(503, 13, "1", "NULL", "2024-10-01") + prenatal(503, "2024-09-20", "2025-06-25");
  s += problem(504, 14, "1", "NULL", "2024-10-20") + prenatal(504, "2024-10-15", "2025-07-25");
  s += problem(505, 15, "1", "NULL", "2024-09-20") + prenatal(505, "2024-09-10", "2025-05-10");
  const std::string t1 = "|0214010074|0214010040|0214010104|0214010090|", t3 = "|0214010074|0214010040|";
  s += consult(1, 110, 20241124, "|W78|", t1) + consult(2, 110, 20241222, "|W78|") + consult(3, 110, 20250119, "|W78|") +
       consult(4, 110, 20250216, "|W78|") + consult(5, 110, 20250316, "|W78|", t3) + consult(6, 110, 20250413, "|W78|") +
       consult(7, 110, 20250511, "|W78|") + consult(8, 110, 20250601, "|W18|");
  s += acs_visit(1, 110, 20250105) + acs_visit(2, 110, 20250205) + acs_visit(3, 110, 20250305) +
       acs_visit(4, 110, 20250610) + vaccine(1, 110, 20250119, 1);
  s += consult(20, 120, 20241103, "|W78|", "", 3) + vaccine(2, 120, 20241227, 1) +
       "INSERT INTO tb_fat_atendimento_odonto (co_seq_fat_atd_odnt, co_fat_cidadao_pec, co_dim_tempo, co_dim_cbo_1, "
       "co_dim_tp_particip_cidadao, co_dim_tp_particip_prof_conv) VALUES (1, 120, 20250110, 6, 1, 1);";
  s += consult(30, 150, 20250201, "|W82|");
  w.pec_exec(s);
}

TEST(C3Load, PregnanciesOnTheWeekBoundariesScoreAsCountedByHand) {
  C13World w;
  write_c3(w);
  auto last = w.load("c3_gestacao_puerperio");
  ASSERT_EQ(last.status, 200) << last.text;
  EXPECT_EQ(last.body["page_rows"], 4);  // P1, P2, P3 and the excluded P5
  EXPECT_EQ(last.body["processed_rows"], 3);
  EXPECT_EQ(w.own_scalar("SELECT string_agg(order_by || ':' || competencia || ':' || pontos, ',' ORDER BY order_by) "
                         "FROM orvalis_360_c3_mun"),
            "501:2025-07:91,502:2025-07:9,503:2025-08:18");
  EXPECT_EQ(w.own_scalar(
                "SELECT concat_ws(',', dt_dum, dt_parto, dt_fim_puerperio, dt_primeira_consulta, ig_primeira_consulta, "
                "count_c3_fai_b, count_c3_fai_c, count_c3_fai_d, count_c3_fai_i, count_c3_fvdt_e, count_c3_fvdt_j, "
                "count_c3_fvdt_e_intervalo_dias, count_c3_fv_dtpa_f, count_c3_g_hcv_1t, count_c3_h_hiv_3t, "
                "pratica_a_ok, pratica_f_ok, pratica_k_ok) FROM orvalis_360_c3_mun WHERE order_by = 501"),
            "2024-09-01,2025-05-20,2025-07-01,2024-11-24,12.00,7,7,7,1,3,1,59,1,1,1,t,t,f");
  EXPECT_EQ(w.own_scalar("SELECT concat_ws(',', dt_dum, dt_parto, dt_primeira_consulta, pratica_a_ok, "
                         "count_c3_fv_dtpa_f, count_c3_fao_k, tipo_equipe) FROM orvalis_360_c3_mun WHERE order_by = 502"),
            "2024-08-10,2025-05-31,2024-11-03,f,0,1,70");
  EXPECT_EQ(w.own_scalar("SELECT concat_ws(',', tipo_equipe, pratica_e_ok, pratica_e_dispensada, pratica_j_ok, "
                         "pratica_j_dispensada, count_c3_fvdt_e) FROM orvalis_360_c3_mun WHERE order_by = 503"),
            "76,t,t,t,t,0");

  auto d = w.dashboard("c3_gestacao_puerperio");
  ASSERT_EQ(d.status, 200) << d.text;
  const auto& t = d.body["totals"];
  EXPECT_EQ(t["numerador"], 118);
  EXPECT_EQ(t["denominador"], 300);
  EXPECT_EQ(t["percentual"], 39.33);  // (91 + 9 + 18) / 3 teams
  EXPECT_EQ(t["percentual_agregado"], 39.33);
  EXPECT_EQ(t["classificacao"], "Suficiente");
  EXPECT_EQ(t["equipes"], 3);
  ASSERT_EQ(d.body["competencias"].size(), 2u);
  EXPECT_EQ(d.body["competencias"][0]["gestantes"], 2);
  EXPECT_EQ(d.body["competencias"][0]["percentual"], 50.0);
  EXPECT_EQ(d.body["competencias"][1]["percentual"], 18.0);
  EXPECT_EQ(d.body["competencias"][1]["classificacao"], "Regular");
}

// The C3 page statement and its integral follow-up twin read the same
// pregnancies and evidence; the twin stops at its cut-off. On the PEC of
// the test above, with the cut-off on P1's delivery day (2025-05-20, so P1
// is still listed): P1's seven consultations, blood pressures and weights,
// three visits from the first consultation, dTpa and the four tests count
// in both; the puerperium consultation (2025-06-01) and visit (2025-06-10)
// only in C3. P2's single consultation, her dTpa one day early and her
// dental attendance count in both. The twin's page holds P1 to P4 (P5 ended
// before the cut-off), the C3 page P1, P2, P3 and the excluded P5.
TEST(C3Load, TheLoadStatementAndItsIntegralTwinCountTheSameEvidence) {
  namespace o = quorvel::indicators;
  C13World w;
  write_c3(w);
  auto params = quorvel::testing::pg_params();
  params["dbname"] = w.pec.name();
  auto conn = quorvel::db::Connection::open(quorvel::db::Keywords(params.begin(), params.end()));
  quorvel::db::Cursor cur(*conn);
  auto run = [&](const std::string& sql, ordered_json values) {
    o::add_tipos_efetivos_params(values, o::parametros_tipos_efetivos(ordered_json()));
    const o::BoundSql q = o::bind_named(sql, values);
    cur.execute(q.sql, q.params);
    return cur.fetchall();
  };
  const std::string columns[] = {"count_c3_fai_b", "count_c3_fai_c",   "count_c3_fai_d",      "count_c3_fai_i",
                                 "count_c3_fvdt_e", "count_c3_fvdt_j", "count_c3_fv_dtpa_f", "count_c3_g_sifilis_1t",
                                 "count_c3_g_hcv_1t", "count_c3_h_hiv_3t", "count_c3_fao_k",  "count_c3_exclusao"};
  auto counts = [&](const quorvel::db::Rows& rows) {
    std::string out;
    for (const auto& r : rows) {
      out += (out.empty() ? "" : " ") + r["order_by"].dump() + ":" + r["dt_primeira_consulta"].get<std::string>();
      for (const auto& c : columns) out += "," + r[c].dump();
    }
    return out;
  };

  const auto load = run(o::c3_page_sql(), {{"quadrimestre", "Q2.2025"},
                                           {"startQuad", "2025-05-01"},
                                           {"endQuad", "2025-08-31"},
                                           {"startQuadRaw", 20250501},
                                           {"endQuadRaw", 20250831},
                                           {"limit", 1000},
                                           {"last_id", 0},
                                           {"co_ibge", "3550308"}});
  ASSERT_EQ(load.size(), 3u);
  EXPECT_EQ(load[0]["__page_total_rows"], 4);
  const quorvel::db::Rows load_p12(load.begin(), load.begin() + 2);
  EXPECT_EQ(counts(load_p12),
            "501:2024-11-24,7,7,7,1,3,1,1,1,1,1,0,0 502:2024-11-03,1,1,1,0,0,0,0,0,0,0,1,0");

  const auto twin = run(o::c3_integral_page_sql(), {{"quadrimestre", "Q2.2025"},
                                                    {"data_corte", "2025-05-20"},
                                                    {"end_quad", "2025-08-31"},
                                                    {"limit", 1000},
                                                    {"last_id", 0},
                                                    {"co_ibge", "3550308"}});
  ASSERT_EQ(twin.size(), 4u);
  EXPECT_EQ(twin[0]["__page_total_rows"], 4);
  const quorvel::db::Rows twin_p12(twin.begin(), twin.begin() + 2);
  EXPECT_EQ(counts(twin_p12),
            "501:2024-11-24,7,7,7,0,3,0,1,1,1,1,0,0 502:2024-11-03,1,1,1,0,0,0,0,0,0,0,1,0");

  // The riverside variant with Azul listed: its page also keeps P5, whose
  // puerperium runs past the cut-off, and it shows only Azul's P1 and P4
  // (P5 has the abortion code); P1's gestation ends on the cut-off, so her
  // counts are the same, with the 59 days between her first and last visit.
  const auto riverside = run(o::c3_integral_page_sql(true), {{"quadrimestre", "Q2.2025"},
                                                             {"data_corte", "2025-05-20"},
                                                             {"end_quad", "2025-08-31"},
                                                             {"limit", 1000},
                                                             {"last_id", 0},
                                                             {"co_ibge", "3550308"},
                                                             {"integral_ines", {"0000000101"}}});
  ASSERT_EQ(riverside.size(), 2u);
  EXPECT_EQ(riverside[0]["__page_total_rows"], 5);
  EXPECT_EQ(riverside[1]["order_by"], 504);
  EXPECT_EQ(counts(quorvel::db::Rows(riverside.begin(), riverside.begin() + 1)), "501:2024-11-24,7,7,7,0,3,0,1,1,1,1,0,0");
  EXPECT_EQ(riverside[0]["count_c3_fvdt_intervalo_dias_e"], 59);
}

TEST(C3Load, ARowOfAClosedMonthStaysWhereAndAsItWasStored) {
  C13World w;
  write_c3(w);
  w.expect_closed_month_kept("c3_gestacao_puerperio", "orvalis_360_c3_mun");
}

// Rows of Q2.2025 filed under a month other than the one their puerperium
// ends in, with May closed and June to August open, and no load run: 901
// ends on 2025-07-10 but sits in closed May, 902 ends on 2025-05-20 (closed
// May) but sits in August, 903 ends on 2025-09-05 (after the quadrimestre,
// so August) but sits in June.
void write_misfiled_c3(EngineWorld& w) {
  w.own_exec("DELETE FROM orvalis_360_c3_mun;"
             "INSERT INTO orvalis_360_c3_mun (quadrimestre, competencia, competencia_label, mes, ano, competencia_fim, "
             "order_by, co_cidadao, dt_dum, dt_fim_puerperio, elegivel_indicador, pontos) VALUES "
             "('Q2.2025', '2025-05', '05/2025', 5, 2025, '2025-05-31', 901, 1, '2024-10-01', '2025-07-10', TRUE, 50), "
             "('Q2.2025', '2025-08', '08/2025', 8, 2025, '2025-08-31', 902, 2, '2024-08-01', '2025-05-20', TRUE, 50), "
             "('Q2.2025', '2025-06', '06/2025', 6, 2025, '2025-06-30', 903, 3, '2024-12-01', '2025-09-05', TRUE, 50)");
}

std::string filed_months(EngineWorld& w) {
  return w.own_scalar("SELECT string_agg(order_by || ':' || competencia || ',' || competencia_label || ',' || mes || "
                      "',' || ano || ',' || competencia_fim, ' ' ORDER BY order_by) FROM orvalis_360_c3_mun");
}

TEST(C3Normalisation, TheListAndTheDashboardRepairTheOpenMonthsBeforeTheyRead) {
  namespace o = quorvel::indicators;
  const std::vector<std::string> open = {"2025-06", "2025-07", "2025-08"};
  const std::string repaired =
      "901:2025-07,07/2025,7,2025,2025-07-31 902:2025-08,08/2025,8,2025,2025-08-31 "
      "903:2025-08,08/2025,8,2025,2025-08-31";
  C13World w;
  write_places(w);

  // The dashboard built afresh reads the repaired months: July 1, August 2.
  write_misfiled_c3(w);
  o::EngineRequest dashboard = w.open_months_request("c3_gestacao_puerperio", open);
  dashboard.page_cache = true;
  o::Handles h = w.own_handles();
  auto d = o::c3_dashboard_branch(dashboard, h);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->status, 200) << d->body;
  const auto summary = ordered_json::parse(d->body);
  std::vector<std::string> months;
  for (const auto& m : summary["competencias"])
    months.push_back(m["competencia"].get<std::string>() + "=" + std::to_string(m["gestantes"].get<int>()));
  EXPECT_EQ(months, (std::vector<std::string>{"2025-07=1", "2025-08=2"}));
  EXPECT_EQ(filed_months(w), repaired);  // committed

  // The list, filtered by July, finds 901 there, and the repair stays.
  write_misfiled_c3(w);
  o::EngineRequest list = w.open_months_request("c3_gestacao_puerperio", open, "nominal");
  list.limit = 25;
  list.body = {{"draw", 1}, {"formData", {{"competenciaForm", "2025-07"}}}};
  o::Handles lh = w.own_handles();
  auto l = o::c3_nominal_branch(list, lh);
  ASSERT_EQ(l.status, 200) << l.body;
  const auto page = ordered_json::parse(l.body);
  EXPECT_EQ(page["recordsTotal"], 3);
  ASSERT_EQ(page["data"].size(), 1u) << l.body;
  EXPECT_EQ(page["data"][0]["order_by"], 901);
  EXPECT_EQ(page["data"][0]["competencia"], "2025-07");
  EXPECT_EQ(filed_months(w), repaired);

}

// Q1.2025 runs from 2025-01-01 to 2025-04-30. With March the only open
// month, a row moves into it from closed February and a wrong label is put
// right; rows whose puerperium ends in a closed month (January, April) stay.
// Without a list of months every row is brought in line; a row already
// right is not written (its month number stays wrong) and a row without an
// end of puerperium is never touched.
TEST(C3Normalisation, OnlyRowsWhoseDerivedMonthIsOpenChange) {
  C13World w;
  w.own_exec("INSERT INTO orvalis_360_c3_mun (quadrimestre, competencia, competencia_label, mes, ano, competencia_fim, "
             "order_by, dt_fim_puerperio) VALUES "
             "('Q1.2025', '2025-03', 'errado', 3, 2025, '2025-03-31', 1, '2025-03-15'), "
             "('Q1.2025', '2025-02', '02/2025', 2, 2025, '2025-02-28', 2, '2025-03-20'), "
             "('Q1.2025', '2025-03', '03/2025', 3, 2025, '2025-03-31', 3, '2025-06-02'), "
             "('Q1.2025', '2025-03', '03/2025', 1, 1999, '2025-03-31', 4, '2025-03-01'), "
             "('Q1.2025', '2025-03', '03/2025', 3, 2025, '2025-03-31', 5, '2024-12-20'), "
             "('Q1.2025', '2025-03', 'sem fim', 3, 2025, '2025-03-31', 6, NULL), "
             "('Q1.2024', '2024-01', '01/2024', 1, 2024, '2024-01-31', 7, '2024-02-10')");
  auto c = quorvel::db::connect();
  quorvel::db::Cursor cur(*c);
  const struct {
    std::string quad, start, end;
    std::optional<std::vector<std::string>> open;
    std::int64_t rewritten;
  } calls[] = {
      {"Q1.2025", "2025-01-01", "2025-04-30", std::vector<std::string>{}, 0},
      {"Q1.2025", "2025-01-01", "2025-04-30", std::vector<std::string>{"2025-03"}, 2},
      {"Q1.2025", "2025-01-01", "2025-04-30", std::nullopt, 2},
      {"Q1.2024", "2024-01-01", "2024-04-30", std::nullopt, 1},
  };
  const std::string after[] = {
      "1:2025-03,errado,3,2025,2025-03-31 2:2025-02,02/2025,2,2025,2025-02-28 3:2025-03,03/2025,3,2025,2025-03-31 "
      "4:2025-03,03/2025,1,1999,2025-03-31 5:2025-03,03/2025,3,2025,2025-03-31 6:2025-03,sem fim,3,2025,2025-03-31 "
      "7:2024-01,01/2024,1,2024,2024-01-31",
      "1:2025-03,03/2025,3,2025,2025-03-31 2:2025-03,03/2025,3,2025,2025-03-31 3:2025-03,03/2025,3,2025,2025-03-31 "
      "4:2025-03,03/2025,1,1999,2025-03-31 5:2025-03,03/2025,3,2025,2025-03-31 6:2025-03,sem fim,3,2025,2025-03-31 "
      "7:2024-01,01/2024,1,2024,2024-01-31",
      "1:2025-03,03/2025,3,2025,2025-03-31 2:2025-03,03/2025,3,2025,2025-03-31 3:2025-04,04/2025,4,2025,2025-04-30 "
      "4:2025-03,03/2025,1,1999,2025-03-31 5:2025-01,01/2025,1,2025,2025-01-31 6:2025-03,sem fim,3,2025,2025-03-31 "
      "7:2024-01,01/2024,1,2024,2024-01-31",
      "1:2025-03,03/2025,3,2025,2025-03-31 2:2025-03,03/2025,3,2025,2025-03-31 3:2025-04,04/2025,4,2025,2025-04-30 "
      "4:2025-03,03/2025,1,1999,2025-03-31 5:2025-01,01/2025,1,2025,2025-01-31 6:2025-03,sem fim,3,2025,2025-03-31 "
      "7:2024-02,02/2024,2,2024,2024-02-29",
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    const auto& call = calls[i];
    EXPECT_EQ(quorvel::indicators::normalize_orvalis_c3_competencias(cur, "_mun", call.quad, call.start, call.end,
                                                                      call.open),
              call.rewritten)
        << i;
    c->commit();
    EXPECT_EQ(filed_months(w), after[i]) << i;
  }
}

}  // namespace
