// The care lines C4 to C7 end to end on small PEC populations written by
// hand: candidates and eligibility, the practice windows, the scores, the
// dashboards, the cached read and the nominal list with its CSV. Every
// expected figure is worked out from the person's records in the comments.
#include <cstring>

#include <gtest/gtest.h>

#include "../c1_c3/c13_world.hpp"
#include "db/db.hpp"
#include "indicators/c1_c3/team_types.hpp"
#include "indicators/care_lines/config.hpp"
#include "indicators/care_lines/dashboard.hpp"
#include "indicators/care_lines/queries.hpp"
#include "indicators/care_lines/scoring.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/connection.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/engine/schema.hpp"
#include "pec/pool.hpp"
#include "support/column_types.hpp"
#include "support/log_capture.hpp"

using namespace c13;

namespace {

class CareWorld : public C13World {
public:
  CareWorld() {
    quorvel::db::SchemaMigrationScope scope;
    auto c = quorvel::db::connect();
    quorvel::db::Cursor cur(*c);
    quorvel::indicators::ensure_orvalis_linha_cuidado_table(cur, quorvel::db::safe_base_suffix(base));
    c->commit();
    write_places(*this);
    pec_exec("INSERT INTO tb_ciap (co_seq_ciap, co_ciap, ds_ciap_filtro) VALUES (1, 'T90', 'diabetes');"
             "INSERT INTO tb_cid10 (co_cid10, nu_cid10, tp_agravo, no_cid10, no_cid10_filtro, st_ativo) VALUES "
             "(1, 'E11', 1, 'Diabetes tipo 2', 'diabetes tipo 2', 1);"
             "INSERT INTO tb_dim_ciap (co_seq_dim_ciap, nu_ciap) VALUES (1, 'T90');"
             "INSERT INTO tb_dim_cid (co_seq_dim_cid, nu_cid) VALUES (1, 'E11');"
             "INSERT INTO tb_dim_imunobiologico (co_seq_dim_imunobiologico, nu_identificador) VALUES "
             "(2, '67'), (3, '33');"
             "INSERT INTO tb_dim_identidade_genero (co_seq_dim_identidade_genero, nu_identificador, "
             "ds_identidade_genero) VALUES (1, '149', 'Homem transexual');");
  }
};

const std::string VITALS = ", nu_pressao_sistolica, nu_pressao_diastolica, nu_peso, nu_altura";

std::string problem(long id, long cid, const std::string& ciap, const std::string& cid10, int situation) {
  const std::string i = std::to_string(id);
  return "INSERT INTO tb_prontuario (co_seq_prontuario, co_cidadao) VALUES (" + i + ", " + std::to_string(cid) +
         ") ON CONFLICT DO NOTHING;"
         "INSERT INTO tb_problema_evolucao (co_seq_problema_evolucao, co_situacao_problema, co_sequencial_evolucao, "
         "co_unico_evolucao) VALUES (" + i + ", " + std::to_string(situation) + ", 1, 'e" + i + "');"
         "INSERT INTO tb_problema (co_seq_problema, co_ciap, co_cid10, co_prontuario, co_ultimo_problema_evolucao, "
         "nu_uuid_problema) VALUES (" + i + ", " + ciap + ", " + cid10 + ", " + i + ", " + i + ", 'p" + i + "');";
}

std::string attendance_problem(long id, long fai_id, long fcp, const std::string& dim_ciap, const std::string& dim_cid) {
  return "INSERT INTO tb_fat_atd_ind_problemas (co_seq_fat_atend_ind_problemas, co_fat_atd_ind, co_fat_cidadao_pec, "
         "co_dim_ciap, co_dim_cid) VALUES (" + std::to_string(id) + ", " + std::to_string(fai_id) + ", " +
         std::to_string(fcp) + ", " + dim_ciap + ", " + dim_cid + ");";
}

std::string procedure(long id, long fcp, int day, int cbo, const std::string& codes) {
  return "INSERT INTO tb_fat_proced_atend (co_seq_fat_proced_atend, co_fat_cidadao_pec, co_dim_tempo, co_dim_cbo, "
         "ds_filtro_procedimento) VALUES (" + std::to_string(id) + ", " + std::to_string(fcp) + ", " +
         std::to_string(day) + ", " + std::to_string(cbo) + ", '" + codes + "');";
}

std::string requested(long id, long fcp, int day, int cbo, const std::string& codes) {
  return fai(id, fcp, day, cbo, cbo, 2, 2, "", "", 2, ", ds_filtro_proced_solicitados", ", '" + codes + "'");
}

std::string rows_of(EngineWorld& w, const std::string& report) {
  return w.own_scalar("SELECT string_agg(order_by || ':' || competencia || ':' || pontos, ',' ORDER BY order_by, "
                      "competencia) FROM orvalis_360_linha_cuidado_mun WHERE report = '" + report + "'");
}

// Q2.2025 is May to August 2025.
// D1 (210, eSF Azul, E11 open on the problem list): a doctor's consultation
// with pressure, weight and height on 2025-02-28, the first day of August's
// 6-month window, so a, b and c hold in every month; glycated haemoglobin
// asked on 2024-07-31, the first day of July's 12-month window, so e holds
// May to July only; a foot assessment on 2025-06-15 (f from June); agent
// visits on 2025-01-10 (twice) and 2025-03-01: two days 50 days apart (d).
// May 85, June 100, July 100, August 85.
// D2 (220, eAP Sol): no problem list, a nurse's attendance recording T90
// on 2025-03-10: a candidate by the attendance; a (20) and d waived and
// achieved by the eAP rule (20): 40 every month.
// D3: E11 resolved and a doctor's attendance recording E11: not a candidate.
// D4: T90 recorded by a technician (322425) only: not a candidate.
// D5 (facts 250 and 251, micro-area FA, E11 open): a consultation on its
// older fact row, counted but not scored: 0, "Fora de área".
void write_c4(EngineWorld& w) {
  std::string s = citizen(21, {210}, "Dora", "1960-01-10", "700000000000211", "", 2) +
                  citizen(22, {220}, "Edna", "1970-05-05", "700000000000221", "", 5) +
                  citizen(23, {230}, "Fabi", "1971-05-05", "700000000000231", "", 2) +
                  citizen(24, {240}, "Gina", "1972-05-05", "700000000000241", "", 2) +
                  citizen(25, {250, 251}, "Hilda", "1973-05-05", "700000000000251", "", 2, "FA");
  s += problem(601, 21, "NULL", "1", 1) + problem(603, 23, "NULL", "1", 2) + problem(605, 25, "NULL", "1", 1);
  s += fai(1, 210, 20250228, 2, 2, 2, 2, "", "", 2, VITALS, ", 130, 85, 70, 1.7") +
       requested(2, 210, 20240731, 3, "|0202010503|") + procedure(1, 210, 20250615, 2, "|0301040095|") +
       acs_visit(1, 210, 20250110) + acs_visit(2, 210, 20250110) + acs_visit(3, 210, 20250301);
  s += fai(3, 220, 20250310, 3, 3, 5, 2) + attendance_problem(1, 3, 220, "1", "NULL");
  s += fai(4, 230, 20250115, 2, 2, 2, 2) + attendance_problem(2, 4, 230, "NULL", "1");
  s += fai(5, 240, 20250115, 4, 5, 2, 2) + attendance_problem(3, 5, 240, "1", "NULL");
  s += fai(6, 250, 20250401, 2, 2, 2, 2, "", "", 2, VITALS, ", 130, 85, 70, 1.7");
  w.pec_exec(s);
}

TEST(CareLineC4, CandidatesWindowsAndScoresAsCountedByHand) {
  CareWorld w;
  write_c4(w);
  auto last = w.load("c4_diabetes");
  ASSERT_EQ(last.status, 200) << last.text;
  EXPECT_EQ(last.body["page_rows"], 3);
  EXPECT_EQ(rows_of(w, "c4_diabetes"),
            "210:2025-05:85,210:2025-06:100,210:2025-07:100,210:2025-08:85,220:2025-05:40,220:2025-06:40,"
            "220:2025-07:40,220:2025-08:40,251:2025-05:0,251:2025-06:0,251:2025-07:0,251:2025-08:0");
  EXPECT_EQ(w.own_scalar("SELECT string_agg(concat_ws('/', competencia, count_a, count_b, count_c, count_d, count_e, "
                         "count_f, visitas_intervalo_dias, pratica_e_ok), ' ' ORDER BY competencia) FROM "
                         "orvalis_360_linha_cuidado_mun WHERE order_by = 210"),
            "2025-05/1/1/1/2/1/0/50/t 2025-06/1/1/1/2/1/1/50/t 2025-07/1/1/1/2/1/1/50/t 2025-08/1/1/1/2/0/1/50/f");
  EXPECT_EQ(w.own_scalar("SELECT concat_ws('/', tipo_equipe, pratica_d_ok, pratica_d_dispensada, detalhes->>"
                         "'condicao_ativa') FROM orvalis_360_linha_cuidado_mun WHERE order_by = 220 AND competencia = "
                         "'2025-05'"),
            "76/t/t/false");
  EXPECT_EQ(w.own_scalar("SELECT concat_ws('/', elegivel_indicador, fora_area, motivo_inelegibilidade, count_a, "
                         "pratica_a_ok, detalhes->>'condicao_ativa') FROM orvalis_360_linha_cuidado_mun WHERE order_by "
                         "= 251 AND competencia = '2025-05'"),
            "f/t/Fora de área/1/f/true");
  EXPECT_EQ(w.own_scalar("SELECT detalhes->'validade_praticas'->'d'->>'data_ancora' FROM orvalis_360_linha_cuidado_mun "
                         "WHERE order_by = 210 AND competencia = '2025-05'"),
            "2025-01-10");

  // A second load rewrites the same rows.
  ASSERT_EQ(w.load("c4_diabetes").status, 200);
  EXPECT_EQ(w.own_scalar("SELECT COUNT(*) FROM orvalis_360_linha_cuidado_mun"), "12");

  // Eligible rows: May 85 + 40 of 200, June and July 140, August 125; the
  // team means are 92.5 (Azul) and 40 (eAP Sol).
  auto d = w.dashboard("c4_diabetes");
  ASSERT_EQ(d.status, 200) << d.text;
  const auto& t = d.body["totals"];
  EXPECT_EQ(t["numerador"], 530.0);
  EXPECT_EQ(t["denominador"], 800.0);
  EXPECT_EQ(t["percentual"], 66.25);
  EXPECT_EQ(t["percentual_agregado"], 66.25);
  EXPECT_EQ(t["classificacao"], "Bom");
  EXPECT_EQ(t["equipes"], 2);
  EXPECT_EQ(t["nota_peso"], 1);
  ASSERT_EQ(d.body["competencias"].size(), 4u);
  EXPECT_EQ(d.body["competencias"][0]["percentual"], 62.5);
  EXPECT_EQ(d.body["competencias"][1]["percentual"], 70.0);
  EXPECT_EQ(d.body["competencias_resumo"][0]["pessoas"], 3);
  EXPECT_EQ(d.body["competencias_resumo"][0]["pessoas_nao_consideradas"], 1);
  EXPECT_EQ(d.body["total_rows"], 3);
  EXPECT_EQ(d.body["total_registros"], 12);
  EXPECT_EQ(d.body["total_considerados"], 2);
  EXPECT_EQ(d.body["total_registros_nao_considerados"], 4);
  EXPECT_EQ(d.body["last_id"], 251);
  EXPECT_EQ(d.body["config"]["label"], "C4 - Cuidado da pessoa com diabetes");
  EXPECT_EQ(d.body["data"].size(), 8u);

  // With eSF Azul riverside in the quadrimestre only D2 is left, counters
  // and search lists included; a per-person registry would keep Azul.
  C13World::riverside({"0000000101"});
  auto conn = quorvel::db::connect();
  quorvel::db::Cursor cur(*conn);
  auto river = quorvel::indicators::get_orvalis_linha_cuidado_dashboard(cur, "_mun", "Q2.2025", "c4_diabetes",
                                                                       quorvel::indicators::Control{}, {});
  EXPECT_EQ(river["total_rows"], 1);
  EXPECT_EQ(river["totals"]["percentual"], 40.0);
  EXPECT_EQ(river["searchable"]["nu_ine_no_equipe"], (ordered_json{{"0000000104", "eAP Sol"}}));
  auto scoped = quorvel::indicators::get_orvalis_linha_cuidado_dashboard(cur, "_mun", "Q2.2025", "c4_diabetes",
                                                                        quorvel::indicators::Control{}, {"0000000101"});
  EXPECT_EQ(scoped["total_registros"], 0);
  conn->rollback();
}

// The page figures on their own, on the people of write_c4: the C4
// candidates are the person keys 210, 220 and 251 (D3 and D4 are not).
TEST(CareLineC4, PageMetaGivesTheCandidateCountAndTheLastKeyOfThePage) {
  namespace o = quorvel::indicators;
  CareWorld w;
  write_c4(w);
  const ordered_json esus = o::get_esus_config(w.base);
  ASSERT_EQ(esus["status"], true) << esus.dump();
  auto session = quorvel::pec::abrir_dedicada(w.base, esus["config"], "orvalis_carga");
  const struct {
    std::int64_t last_id, limit;
    const char* expected;  // total_rows/next_last_id
  } cases[] = {{0, 10, "3/251"}, {0, 2, "2/220"}, {210, 10, "2/251"}, {220, 1, "1/251"}, {251, 10, "0/251"}};
  for (const char* name : {"otimizado", "plain"}) {
    for (const auto& c : cases) {
      o::LinhaCuidadoPage page;
      page.report = "c4_diabetes";
      page.quadrimestre = "Q2.2025";
      page.startQuad = "2025-05-01";
      page.endQuad = "2025-08-31";
      page.startQuadRaw = 20250501;
      page.endQuadRaw = 20250831;
      page.limit = c.limit;
      page.last_id = c.last_id;
      page.co_ibge = "3550308";
      ordered_json params = o::linha_cuidado_params(page);
      o::add_tipos_efetivos_params(params, o::parametros_tipos_efetivos());
      const std::string sql = std::string(name) == "plain" ? o::linha_cuidado_page_meta_sql("c4_diabetes")
                                                           : o::linha_cuidado_page_meta_sql_otimizado("c4_diabetes");
      const o::BoundSql q = o::bind_named(sql, params);
      auto cur = session->cursor();
      cur.execute(q.sql, q.params);
      const auto rows = cur.fetchall();
      ASSERT_EQ(rows.size(), 1u) << name;
      EXPECT_EQ(rows[0]["total_rows"].dump() + "/" + rows[0]["next_last_id"].dump(), c.expected)
          << name << " last_id " << c.last_id << " limit " << c.limit;
    }
  }
  session->rollback();
}

TEST(CareLineC4, ARowOfAClosedMonthStaysAsItWasStored) {
  CareWorld w;
  write_c4(w);
  w.expect_closed_month_untouched("c4_diabetes", "orvalis_360_linha_cuidado_mun");
}

// Iara (260, E11 open on the problem list) has an individual registration
// valid only up to 2025-05-31. A whole load lists her in every month of
// Q2.2025: registered in May, and June to August without a registration, so
// not considered, with the reason "Sem cadastro individual válido na
// competência" and 0 points. August loaded alone (the only open month, the
// run computing August only) must give the same August list.
TEST(CareLineC4, AMonthLoadedAloneListsTheSamePersonsAsTheWholeLoad) {
  CareWorld w;
  write_c4(w);
  w.pec_exec(citizen(26, {260}, "Iara", "1965-03-03", "700000000000261", "", 0) + problem(606, 26, "NULL", "1", 1) +
             "INSERT INTO tb_fat_cad_individual (co_seq_fat_cad_individual, co_fat_cidadao_pec, nu_cns, nu_micro_area, "
             "co_dim_tempo, co_dim_tempo_validade, st_ficha_inativa, co_dim_equipe, co_dim_unidade_saude, "
             "co_dim_tipo_saida_cadastro, st_responsavel_familiar) VALUES (260, 260, '700000000000261', '03', 20200101, "
             "20250531, 0, 2, 2, 3, 1);");
  const auto month = [&](const std::string& competencia) {
    return w.own_scalar("SELECT string_agg(concat_ws('/', order_by, tem_cadastro_individual, elegivel_indicador, "
                        "motivo_inelegibilidade, pontos), ' ' ORDER BY order_by) FROM orvalis_360_linha_cuidado_mun "
                        "WHERE report = 'c4_diabetes' AND competencia = '" + competencia + "'");
  };
  ASSERT_EQ(w.load("c4_diabetes").status, 200);
  EXPECT_EQ(w.own_scalar("SELECT string_agg(competencia || ':' || tem_cadastro_individual, ',' ORDER BY competencia) "
                         "FROM orvalis_360_linha_cuidado_mun WHERE report = 'c4_diabetes' AND order_by = 260"),
            "2025-05:true,2025-06:false,2025-07:false,2025-08:false");
  const std::string whole = month("2025-08");
  EXPECT_EQ(whole,
            "210/t/t/85 220/t/t/40 251/t/f/Fora de área/0 260/f/f/Sem cadastro individual válido na competência/0");

  ASSERT_EQ(w.load_open_months("c4_diabetes", {"2025-08"}, 1000, {"2025-08-01", "2025-08-31"}), 200);
  EXPECT_EQ(month("2025-08"), whole);
}

TEST(CareLineC4, NominalListFiltersByConditionSortsByPointsAndExports) {
  CareWorld w;
  write_c4(w);
  ASSERT_EQ(w.load("c4_diabetes").status, 200);
  // Column 14 of the C4 table is the score (team at 4, six practices).
  auto all = w.nominal("c4_diabetes", {{"order", {{{"column", 14}, {"dir", "desc"}}}}});
  ASSERT_EQ(all.status, 200) << all.text;
  EXPECT_EQ(all.body["recordsTotal"], 3);
  EXPECT_EQ(all.body["recordsFiltered"], 2);
  ASSERT_EQ(all.body["data"].size(), 2u);
  EXPECT_EQ(all.body["data"][0]["order_by"], 210);
  EXPECT_EQ(all.body["data"][0]["competencia"], "2025-08");
  EXPECT_EQ(all.body["config"]["practices"].size(), 6u);
  EXPECT_EQ(all.body["condicao_resumo"], (ordered_json{{"ativa", 1}, {"inativa", 1}, {"sem_informacao", 0}, {"total", 2}}));

  // Pages of one row each, both ways, give the same rows in the same order;
  // past the end a page is empty and the counts stay.
  for (const auto& [start, dir, expected] : std::vector<std::tuple<int, const char*, int>>{
           {0, "desc", 0}, {1, "desc", 1}, {0, "asc", 1}, {1, "asc", 0}, {2, "desc", -1}}) {
    auto one = w.nominal("c4_diabetes", {{"order", {{{"column", 14}, {"dir", dir}}}}, {"start", start}, {"length", 1}});
    ASSERT_EQ(one.status, 200) << one.text;
    EXPECT_EQ(one.body["recordsFiltered"], 2);
    EXPECT_EQ(one.body["condicao_resumo"], all.body["condicao_resumo"]);
    if (expected < 0) {
      EXPECT_TRUE(one.body["data"].empty()) << one.text;
    } else {
      ASSERT_EQ(one.body["data"].size(), 1u) << start << dir;
      EXPECT_EQ(one.body["data"][0], all.body["data"][expected]) << start << dir;
    }
  }

  auto active = w.nominal("c4_diabetes", {{"formData", {{"condicaoForm", " ativa "}}}});
  ASSERT_EQ(active.status, 200) << active.text;
  EXPECT_EQ(active.body["recordsFiltered"], 1);
  EXPECT_EQ(active.body["condicao_resumo"], all.body["condicao_resumo"]);
  auto capital = w.nominal("c4_diabetes", {{"formData", {{"condicaoForm", "Ativa"}, {"elegibilidadeForm", "todos"}}}});
  EXPECT_EQ(capital.body["recordsFiltered"], 3);

  auto csv = w.nominal("c4_diabetes", {{"export_csv", true}});
  ASSERT_EQ(csv.status, 200) << csv.text;
  const std::string header = csv.text.substr(0, csv.text.find('\n'));
  EXPECT_NE(header.find("E - Hemoglobina glicada em 12 meses;F - Avaliacao do pe diabetico em 12 meses;A dispensada"),
            std::string::npos)
      << header;
  EXPECT_NE(header.find("Percentual;Condição (ativa = problema não resolvido);Detalhes"), std::string::npos) << header;
  EXPECT_NE(csv.text.find(";Ativa;"), std::string::npos);
  EXPECT_NE(csv.text.find(";Inativa;"), std::string::npos);
}

// The load keeps the lists' choice of one row per person (D1, D2 and D5:
// three persons); a list takes it as kept while the rows stand as the load
// left them, and works the choice out again once they change.
TEST(CareLineC4, TheListTakesTheChoiceTheLoadKeptUntilTheRowsChange) {
  CareWorld w;
  write_c4(w);
  ASSERT_EQ(w.load("c4_diabetes").status, 200);
  const std::string rows = "orvalis_360_linha_cuidado_mun", kept = "orvalis_360_linha_escolha_mun";
  EXPECT_EQ(w.own_scalar("SELECT total FROM " + kept + " WHERE report = 'c4_diabetes'"), "3");
  EXPECT_EQ(w.own_scalar("SELECT cardinality(ids) FROM " + kept + " WHERE report = 'c4_diabetes'"), "3");
  auto whole = w.nominal("c4_diabetes");
  ASSERT_EQ(whole.status, 200) << whole.text;
  EXPECT_EQ(whole.body["recordsTotal"], 3);

  // Narrowed by hand to D1's August row, the kept choice is what the list shows.
  w.own_exec("UPDATE " + kept + " SET total = 1, ids = ARRAY(SELECT id FROM " + rows +
             " WHERE report = 'c4_diabetes' AND order_by = 210 AND competencia = '2025-08')");
  auto narrowed = w.nominal("c4_diabetes");
  ASSERT_EQ(narrowed.status, 200) << narrowed.text;
  EXPECT_EQ(narrowed.body["recordsTotal"], 1);
  ASSERT_EQ(narrowed.body["data"].size(), 1u);
  EXPECT_EQ(narrowed.body["data"][0]["order_by"], 210);
  // A team filter is a scope of its own, never the kept one: D2's team finds D2.
  auto team = w.nominal("c4_diabetes", {{"formData", {{"equipeForm", w.own_scalar("SELECT nu_ine FROM " + rows +
                                                                                    " WHERE order_by = 220 LIMIT 1")}}}});
  ASSERT_EQ(team.status, 200) << team.text;
  EXPECT_EQ(team.body["recordsFiltered"], 1);
  ASSERT_EQ(team.body["data"].size(), 1u);
  EXPECT_EQ(team.body["data"][0]["order_by"], 220);

  // D2's rows changed in place to D1's citizen: the mark moves, the choice
  // is read again: D1 (with D2's rows) and D5.
  w.own_exec("UPDATE " + rows + " SET co_cidadao = (SELECT co_cidadao FROM " + rows +
             " WHERE order_by = 210 LIMIT 1) WHERE report = 'c4_diabetes' AND order_by = 220");
  auto changed = w.nominal("c4_diabetes");
  ASSERT_EQ(changed.status, 200) << changed.text;
  EXPECT_EQ(changed.body["recordsTotal"], 2);

}

// A database failure in the list's first query (here the kept choice, whose
// table lost a column) is the list's own 500 with its label, on a page and
// on an export, and its error line carries the trace of that query.
TEST(CareLineC4, AFailingFirstQueryAnswersTheListsOwnError) {
  namespace o = quorvel::indicators;
  CareWorld w;
  write_c4(w);
  ASSERT_EQ(w.load("c4_diabetes").status, 200);
  w.own_exec("ALTER TABLE orvalis_360_linha_escolha_mun RENAME COLUMN ids TO ids_antes");
  const std::string prefix = "Erro nominal C4 - Cuidado da pessoa com diabetes: ";
  for (const ordered_json& extra : {ordered_json::object(), ordered_json{{"export_csv", true}}}) {
    quorvel::testing::LogCapture capture(o::logger()), router(spdlog::default_logger());
    auto failed = w.nominal("c4_diabetes", extra);
    EXPECT_EQ(failed.status, 500) << failed.text;
    EXPECT_EQ(failed.body["status"], false) << failed.text;
    EXPECT_EQ(failed.body["message"].get<std::string>().rfind(prefix, 0), 0u) << failed.text;
    std::string line;
    for (const auto& entry : capture.entries())
      if (entry.rfind("error|" + prefix, 0) == 0 && entry.find('\n') != std::string::npos) line = entry;
    EXPECT_TRUE(quorvel::testing::failure_line(line, line.substr(0, line.find('\n')), "kept_linha_cuidado_choice"));
    EXPECT_EQ(router.entry_starting("error|Falha ao atender"), "");
  }
}

// The sort column of a list is the caller's own value: one that is no
// number (a word, true, an empty list or record) is refused 400 in the
// list's words on the care-line, per-person, C1, eMulti and oral-health
// lists alike, and so is an order entry that is not a record; a number that
// names no column keeps the list's order.
TEST(NominalListSort, AColumnThatIsNoNumberIsTheCallersMistake) {
  CareWorld w;
  {
    quorvel::db::SchemaMigrationScope scope;
    quorvel::db::cursor(true, [&](quorvel::db::Cursor& cur) {
      quorvel::indicators::ensure_orvalis_bucal_tables(cur, quorvel::db::safe_base_suffix(w.base));
      quorvel::indicators::ensure_orvalis_emulti_tables(cur, quorvel::db::safe_base_suffix(w.base));
    });
  }
  const std::vector<std::string> lists = {"c4_diabetes", "c7_prevencao_cancer", "p6_cancer_colo", "c1_mais_acesso",
                                          "m1_media_atendimentos", "b1_primeira_consulta"};
  const struct {
    ordered_json order;
    const char* refusal;  // nullptr: the list answers
  } orders[] = {
      {{{{"column", "nome"}, {"dir", "asc"}}}, "Coluna de ordenacao invalida."},
      {{{{"column", true}, {"dir", "asc"}}}, "Coluna de ordenacao invalida."},
      {{{{"column", ordered_json::array()}, {"dir", "asc"}}}, "Coluna de ordenacao invalida."},
      {{{{"column", ordered_json::object()}, {"dir", "asc"}}}, "Coluna de ordenacao invalida."},
      {ordered_json::array({"nome"}), "Ordenacao invalida."},
      {{{{"column", 999}, {"dir", "desc"}}}, nullptr},
      {{{{"column", " 1 "}, {"dir", "desc"}}}, nullptr},
  };
  for (const auto& report : lists) {
    for (const auto& o : orders) {
      SCOPED_TRACE(report + " " + o.order.dump());
      auto page = w.nominal(report, {{"order", o.order}});
      if (!o.refusal) {
        EXPECT_EQ(page.status, 200) << page.text;
        continue;
      }
      EXPECT_EQ(page.status, 400) << page.text;
      EXPECT_EQ(page.body["status"], false) << page.text;
      const std::string message = page.body.value("message", "");
      EXPECT_EQ(message.rfind("Erro nominal ", 0), 0u) << message;
      EXPECT_EQ(message.substr(message.size() - std::min(message.size(), std::strlen(o.refusal))), o.refusal);
    }
  }
}

// W1 (310), 12 years old, an HPV dose at 10: subgroup b achieved, 30.
// W2 (320), 50: a conventional cytology in January 2023 (a), sexual-health
// care on 2025-06-10 (c from June), no mammography (d in range, missed):
// May 20, June to August 50. A registered man (340) is out of every month.
// T (350), 12, registered male with a trans-man identity: in the public but
// outside subgroup b (registered sex only), so b is waived and missed even
// with a dose.
// Per month: May 20 + 30 = 50; June to August 20 + 30 + 30 = 80. Summed
// counts: a 4/4, b 4/4, c 3/4, d 0/4: 20 + 30 + 22.5 = 72.5.
TEST(CareLineC7, SubgroupFormulaInSqlAndInTheProgramAgree) {
  CareWorld w;
  w.pec_exec(citizen(31, {310}, "Iara", "2013-03-01", "700000000000311", "", 2) +
             citizen(32, {320}, "Jana", "1975-01-01", "700000000000321", "", 2) +
             citizen(34, {340}, "Kleber", "1980-01-01", "700000000000341", "", 2) +
             citizen(35, {350}, "Leo", "2013-01-01", "700000000000351", "", 2) +
             "UPDATE tb_cidadao SET no_sexo = 'MASCULINO' WHERE co_seq_cidadao IN (34, 35);"
             "UPDATE tb_fat_cad_individual SET co_dim_identidade_genero = 1 WHERE co_fat_cidadao_pec = 350;" +
             vaccine(1, 310, 20230601, 2) + vaccine(2, 350, 20230601, 2) +
             procedure(1, 320, 20230115, 3, "|0203010086|") + fai(1, 320, 20250610, 2, 2, 2, 2, "|W10|"));
  auto last = w.load("c7_prevencao_cancer");
  ASSERT_EQ(last.status, 200) << last.text;
  EXPECT_EQ(last.body["page_rows"], 4);
  EXPECT_EQ(rows_of(w, "c7_prevencao_cancer"),
            "310:2025-05:30,310:2025-06:30,310:2025-07:30,310:2025-08:30,320:2025-05:20,320:2025-06:50,"
            "320:2025-07:50,320:2025-08:50,350:2025-05:0,350:2025-06:0,350:2025-07:0,350:2025-08:0");
  EXPECT_EQ(w.own_scalar("SELECT string_agg(concat_ws('/', order_by, faixa_c7_9_14, faixa_c7_14_69, faixa_c7_25_64, "
                         "faixa_c7_50_69, count_b, pratica_b_ok, pratica_b_dispensada), ' ' ORDER BY order_by) FROM "
                         "orvalis_360_linha_cuidado_mun WHERE competencia = '2025-05'"),
            "310/t/f/f/f/1/t/f 320/f/t/t/t/0/f/t 350/f/f/f/f/1/f/t");

  const std::string counts_sql = "SELECT " + quorvel::indicators::linha_cuidado_c7_score_sql() +
                                 " FROM orvalis_360_linha_cuidado_mun WHERE report = 'c7_prevencao_cancer' AND "
                                 "elegivel_indicador";
  auto conn = quorvel::db::connect();
  quorvel::db::Cursor cur(*conn);
  cur.execute(counts_sql);
  quorvel::db::Rows rows = cur.fetchall();
  conn->rollback();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["c7_num_c"], 3);
  EXPECT_EQ(rows[0]["percentual"], 72.5);
  EXPECT_EQ(quorvel::indicators::linha_cuidado_c7_percentual_contagens(rows[0]), 72.5);

  auto d = w.dashboard("c7_prevencao_cancer");
  ASSERT_EQ(d.status, 200) << d.text;
  EXPECT_EQ(d.body["totals"]["percentual_agregado"], 72.5);
  EXPECT_EQ(d.body["totals"]["percentual"], 72.5);
  EXPECT_EQ(d.body["totals"]["numerador"], 290.0);
  EXPECT_EQ(d.body["totals"]["denominador"], 400.0);
  EXPECT_EQ(d.body["totals"]["nota_peso"], 2);
  EXPECT_EQ(d.body["competencias"][0]["percentual"], 50.0);
  EXPECT_EQ(d.body["competencias"][1]["percentual"], 80.0);
  EXPECT_FALSE(d.body["competencias"][0].contains("c7_num_a"));

  auto band = w.nominal("c7_prevencao_cancer", {{"formData", {{"faixaEtariaForm", "9_14"}}}});
  ASSERT_EQ(band.status, 200) << band.text;
  EXPECT_EQ(band.body["recordsFiltered"], 1);
  EXPECT_TRUE(band.body["condicao_resumo"].is_null());
}

// The page's log line names the distinct persons of the rows it keeps, not
// its candidates. Jana (320, a woman of 50) gives a row in each of the four
// months; Kleber (340) and Nilo (370), registered men, are candidates that
// the sex test drops in every month. A page of the two men alone keeps
// nothing and still moves past them (370, the highest key).
TEST(CareLineC7, ThePageLogNamesThePersonsOfTheRowsKept) {
  const std::string men = citizen(34, {340}, "Kleber", "1980-01-01", "700000000000341", "", 2) +
                          citizen(37, {370}, "Nilo", "1970-01-01", "700000000000371", "", 2) +
                          "UPDATE tb_cidadao SET no_sexo = 'MASCULINO' WHERE co_seq_cidadao IN (34, 37);";
  const struct {
    const char* name;
    std::string people;
    const char* logged;
    int page_rows;
  } cases[] = {
      {"a woman and two men", citizen(32, {320}, "Jana", "1975-01-01", "700000000000321", "", 2) + men,
       "ids_lote=1 | registros_competencia=4 |", 3},
      {"men alone", men, "ids_lote=0 | registros_competencia=0 |", 2},
  };
  for (const auto& c : cases) {
    CareWorld w;
    w.pec_exec(c.people);
    quorvel::testing::LogCapture capture(quorvel::indicators::logger());
    auto last = w.load("c7_prevencao_cancer");
    ASSERT_EQ(last.status, 200) << c.name << " " << last.text;
    EXPECT_EQ(last.body["page_rows"], c.page_rows) << c.name;
    EXPECT_EQ(last.body["last_id"], 370) << c.name;
    std::string line;
    for (const auto& entry : capture.entries()) {
      if (entry.find("| registros_competencia=") != std::string::npos) line = entry;
    }
    EXPECT_NE(line.find(c.logged), std::string::npos) << c.name << ": " << line;
  }
}

// A molecular HPV test on 2022-01-10 and a conventional cytology on
// 2021-09-10, for a woman of 40: neither counts in September to December
// 2025 (the molecular test only from months ending in 2026, the cytology
// is more than 36 months old); from January 2026 the molecular test (within
// its 60 months) gives a in every month, its window 60.
TEST(CareLineC7, MolecularHpvTestCountsOnlyFromItsStartDate) {
  CareWorld w;
  w.pec_exec(citizen(36, {360}, "Mara", "1985-01-01", "700000000000361", "", 2) +
             requested(1, 360, 20220110, 2, "|0202100251|") + procedure(1, 360, 20210910, 3, "|0203010086|"));
  ASSERT_EQ(w.load("c7_prevencao_cancer", 1000, nullptr, "Q3.2025").status, 200);
  ASSERT_EQ(w.load("c7_prevencao_cancer", 1000, nullptr, "Q1.2026").status, 200);
  EXPECT_EQ(w.own_scalar("SELECT string_agg(competencia || ':' || pratica_a_ok || ':' || count_a, ' ' ORDER BY "
                         "competencia) FROM orvalis_360_linha_cuidado_mun"),
            "2025-09:false:0 2025-10:false:0 2025-11:false:0 2025-12:false:0 2026-01:true:1 2026-02:true:1 "
            "2026-03:true:1 2026-04:true:1");
  EXPECT_EQ(w.own_scalar("SELECT concat_ws('/', detalhes->'validade_praticas'->'a'->>'ultima_data', "
                         "detalhes->'validade_praticas'->'a'->>'janela_meses') FROM orvalis_360_linha_cuidado_mun "
                         "WHERE competencia = '2026-01'"),
            "2022-01-10/60");
}

// O1 (410) turns 60 on 2025-07-15: a candidate (60 by the span's end) with
// rows from July only, no evidence: 0. O2 (420), 75: a consultation on
// 2024-06-15 (inside May's 12-month window only) and influenza on
// 2024-09-01 (every month): May 50, June to August 25.
// Months: May 50/100, June 25/100, July and August 25/200; summed 125/600.
TEST(CareLineC6, TheMonthFilterFollowsTheAgeAtEachMonthEnd) {
  CareWorld w;
  w.pec_exec(citizen(41, {410}, "Nair", "1965-07-15", "700000000000411", "", 2) +
             citizen(42, {420}, "Olga", "1950-01-01", "700000000000421", "", 2) +
             fai(1, 420, 20240615, 2, 2, 2, 2) + vaccine(1, 420, 20240901, 3));
  auto last = w.load("c6_pessoa_idosa");
  ASSERT_EQ(last.status, 200) << last.text;
  EXPECT_EQ(rows_of(w, "c6_pessoa_idosa"),
            "410:2025-07:0,410:2025-08:0,420:2025-05:50,420:2025-06:25,420:2025-07:25,420:2025-08:25");
  auto d = w.dashboard("c6_pessoa_idosa");
  ASSERT_EQ(d.status, 200) << d.text;
  EXPECT_EQ(d.body["totals"]["percentual_agregado"], 20.83);
  EXPECT_EQ(d.body["totals"]["percentual"], 25.0);
  EXPECT_EQ(d.body["totals"]["classificacao"], "Regular");
  EXPECT_EQ(d.body["competencias"][2]["percentual"], 12.5);
}

// H1 (510) has hypertension (I10, open) and a registration valid until
// 2025-06-15: May and June are eligible, July and August still give rows,
// ineligible for want of a registration (no team either).
TEST(CareLineC5, AMonthWithoutARegistrationStillGivesAnIneligibleRow) {
  CareWorld w;
  w.pec_exec("INSERT INTO tb_cid10 (co_cid10, nu_cid10, tp_agravo, no_cid10, no_cid10_filtro, st_ativo) VALUES "
             "(2, 'I10', 1, 'Hipertensao', 'hipertensao', 1);" +
             citizen(51, {510}, "Ruth", "1960-01-01", "700000000000511", "", 2) + problem(651, 51, "NULL", "2", 1) +
             "UPDATE tb_fat_cad_individual SET co_dim_tempo_validade = 20250615 WHERE co_fat_cidadao_pec = 510;");
  ASSERT_EQ(w.load("c5_hipertensao").status, 200);
  EXPECT_EQ(w.own_scalar("SELECT string_agg(concat_ws('/', competencia, tem_cadastro_individual, elegivel_indicador, "
                         "COALESCE(nu_ine, '-'), COALESCE(motivo_inelegibilidade, '-')), ' ' ORDER BY competencia) FROM "
                         "orvalis_360_linha_cuidado_mun"),
            "2025-05/t/t/0000000101/- 2025-06/t/t/0000000101/- "
            "2025-07/f/f/-/Sem cadastro individual válido na competência "
            "2025-08/f/f/-/Sem cadastro individual válido na competência");
}

TEST(CareLineDashboard, StoredRowsWithoutAControlGetOneRebuiltAndEmptyReportsAreZero) {
  CareWorld w;
  auto empty = w.dashboard("c5_hipertensao");
  ASSERT_EQ(empty.status, 200) << empty.text;
  EXPECT_EQ(empty.body["totals"]["numerador"], 0);
  EXPECT_EQ(empty.body["totals"]["percentual_agregado"], 0);
  EXPECT_EQ(empty.body["totals"]["classificacao"], "Regular");
  EXPECT_TRUE(empty.body["competencias"].empty());

  w.own_exec("INSERT INTO orvalis_360_linha_cuidado_mun (quadrimestre, report, report_label, competencia, "
             "competencia_label, mes, ano, competencia_fim, order_by, nu_ine, no_equipe, elegivel_indicador, pontos) "
             "VALUES ('Q2.2025', 'c5_hipertensao', 'C5', '2025-05', '05/2025', 5, 2025, '2025-05-31', 7, '0000000101', "
             "'eSF Azul', TRUE, 75), ('Q2.2025', 'c5_hipertensao', 'C5', '2025-05', '05/2025', 5, 2025, '2025-05-31', "
             "8, NULL, NULL, FALSE, 0)");
  // The rows were written after the empty summary: a rebuilt control gives a new summary.
  auto rebuilt = w.dashboard("c5_hipertensao");
  ASSERT_EQ(rebuilt.status, 200) << rebuilt.text;
  EXPECT_EQ(rebuilt.body["controle_indicador"]["message"], "Controle reconstruido a partir do cache existente");
  EXPECT_EQ(rebuilt.body["totals"]["percentual"], 75.0);
  EXPECT_EQ(rebuilt.body["totals"]["classificacao"], "Bom");
  EXPECT_EQ(rebuilt.body["total_nao_considerados"], 1);
}

}  // namespace

// New care-line rows travel by COPY: the writer's element types must be the
// types of the table's columns.
TEST(CareLineC4, TheWriterColumnsNameTheTypesOfTheTableColumns) {
  CareWorld w;
  EXPECT_EQ(quorvel::testing::mistyped_columns(w, "orvalis_360_linha_cuidado_mun",
                                               quorvel::indicators::LINHA_CUIDADO_INSERT_COLUMNS()),
            "");
}
