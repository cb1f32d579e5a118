#include <gtest/gtest.h>

#include "c13_world.hpp"
#include "indicators/c1_c3/dashboards.hpp"
#include "indicators/c1_c3/queries.hpp"
#include "support/column_types.hpp"

using namespace c13;

namespace {

// Two teams in Q2.2025. Azul: May 2 scheduled + 2 spontaneous (50 %), June 1
// scheduled + 3 spontaneous (25 %) -> team mean 37.5. Verde: May 3 scheduled
// + 1 spontaneous (75 %). Mean of team means (37.5 + 75) / 2 = 56.25, "Ótimo";
// pooled 6 / 12 = 50 %. One attendance of the riverside team; attendances
// the page query drops: a technician, a professional without CNS, an initial
// listening (type "3"), a citizen without CNS or CPF; one in another
// municipality's unit that is not even scanned.
void write_c1(EngineWorld& w) {
  write_places(w);
  w.pec_exec(citizen(1, {100}, "Ana Conceição", "1980-01-15", CNS_ANA, "", 2) +
             citizen(2, {101}, "Bruno Araújo", "1990-02-20", "", CPF_BRUNO, 0) +
             "INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao, no_cidadao) VALUES (102, 3, 'Sem doc');");
  std::string sql;
  long id = 0;
  auto add = [&](long fcp, int day, int prof, int cbo, int team, int type, int unit = 2) {
    sql += fai(++id, fcp, day, prof, cbo, team, type, "", "", unit);
  };
  add(100, 20250505, 2, 2, 2, 2);  // Azul May: "1"
  add(101, 20250506, 3, 3, 2, 3);  // "2"
  add(100, 20250507, 2, 2, 2, 4);  // "4"
  add(101, 20250508, 2, 2, 2, 6);  // "6"
  add(100, 20250610, 2, 2, 2, 2);  // Azul June: "1"
  add(100, 20250611, 3, 3, 2, 5);  // "5"
  add(101, 20250612, 2, 2, 2, 4);
  add(101, 20250613, 2, 2, 2, 6);
  add(100, 20250515, 2, 2, 3, 2);  // Verde May: 3 x "1", 1 x "4"
  add(101, 20250516, 2, 2, 3, 3);
  add(100, 20250517, 3, 3, 3, 2);
  add(101, 20250518, 3, 3, 3, 4);
  add(100, 20250520, 2, 2, 4, 2);  // riverside team
  add(100, 20250521, 2, 5, 2, 2);  // technician: dropped
  add(100, 20250522, 4, 2, 2, 2);  // professional without CNS: dropped
  add(100, 20250523, 2, 2, 2, 7);  // type "3": dropped
  add(102, 20250524, 2, 2, 2, 2);  // citizen without CNS or CPF: dropped
  add(100, 20250525, 2, 2, 2, 2, 3);  // unit of another municipality: not scanned
  w.pec_exec(sql);
}

TEST(C1Load, PagesWriteOneRowPerKeptAttendanceAndTheDashboardTakesTheMeanOfTeamMeans) {
  C13World w;
  write_c1(w);
  int pages = 0;
  auto last = w.load("c1_mais_acesso", 5, &pages);
  ASSERT_EQ(last.status, 200) << last.text;
  // 17 keys of the municipality scanned 5 at a time: 5, 5, 5, 2.
  EXPECT_EQ(pages, 4);
  EXPECT_EQ(w.own_scalar("SELECT COUNT(*) FROM orvalis_360_c1_mun WHERE quadrimestre = 'Q2.2025'"), "13");
  EXPECT_EQ(w.own_scalar("SELECT string_agg(tipo_demanda || ':' || is_numerador || ':' || tem_cadastro_individual "
                         "|| ':' || nu_micro_area, ',' ORDER BY order_by) FROM orvalis_360_c1_mun WHERE order_by IN (1, 2)"),
            "Programada:true:true:03,Programada:true:false:N/A");
  EXPECT_EQ(w.own_scalar("SELECT rows_processed FROM orvalis_360_controle WHERE report = 'c1_mais_acesso'"), "13");

  C13World::riverside({"0000000103"});
  auto d = w.dashboard("c1_mais_acesso");
  ASSERT_EQ(d.status, 200) << d.text;
  const auto& t = d.body["totals"];
  EXPECT_EQ(t["numerador"], 6);
  EXPECT_EQ(t["denominador"], 12);
  EXPECT_EQ(t["percentual"], 56.25);
  EXPECT_EQ(t["percentual_agregado"], 50.0);
  EXPECT_EQ(t["classificacao"], "Ótimo");
  EXPECT_EQ(t["equipes"], 2);
  ASSERT_EQ(d.body["competencias"].size(), 2u);
  EXPECT_EQ(d.body["competencias"][0]["percentual"], 62.5);  // 5 / 8
  EXPECT_EQ(d.body["competencias"][1]["percentual"], 25.0);
  EXPECT_EQ(d.body["competencias"][1]["classificacao"], "Suficiente");
  EXPECT_EQ(d.body["competencias"], d.body["competencias_resumo"]);
  EXPECT_EQ(d.body["total_rows"], 12);
  EXPECT_EQ(d.body["searchable"]["nu_ine_no_equipe"].size(), 2u);
}

TEST(C1Load, ARepeatedPageKeepsTheStoredRowsAndCountsTheRowsOffered) {
  C13World w;
  write_c1(w);
  ASSERT_EQ(w.load("c1_mais_acesso").status, 200);
  w.own_exec("UPDATE orvalis_360_c1_mun SET no_cidadao = 'antigo', nu_identificador = '9' WHERE order_by = 1");
  // A resumed load (its control still running) runs the page again without
  // clearing: a stored key keeps its row.
  w.own_exec("UPDATE orvalis_360_controle SET status = 'running' WHERE report = 'c1_mais_acesso'");
  auto app = w.app("scheduler");
  auto a = EngineWorld::post(*app, "/orvalis360/carga-agendada", C13World::page("c1_mais_acesso", 0, 0, 4));
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["processed_rows"], 4);  // keys 1 to 4, all kept and offered
  EXPECT_EQ(w.own_scalar("SELECT no_cidadao || nu_identificador FROM orvalis_360_c1_mun WHERE order_by = 1"),
            "antigo9");
  EXPECT_EQ(w.own_scalar("SELECT COUNT(*) FROM orvalis_360_c1_mun"), "13");
}

TEST(C1Load, ARowOfAClosedMonthStaysWhereAndAsItWasStored) {
  C13World w;
  write_c1(w);
  w.expect_closed_month_kept("c1_mais_acesso", "orvalis_360_c1_mun");
}

TEST(C1Load, RowsWithoutTeamCountWhetherOrNotTheRiversideExclusionApplies) {
  C13World w;
  write_c1(w);
  ASSERT_EQ(w.load("c1_mais_acesso").status, 200);
  // A row stored without INE (an older load) counts the same with and without riverside teams.
  w.own_exec("UPDATE orvalis_360_c1_mun SET nu_ine = NULL, no_equipe = NULL WHERE order_by = 9");
  w.own_exec("DELETE FROM quorvel_dashboard_summary_cache");
  auto without = w.dashboard("c1_mais_acesso");
  ASSERT_EQ(without.status, 200) << without.text;
  C13World::riverside({"0000000103"});
  w.own_exec("DELETE FROM quorvel_dashboard_summary_cache");
  auto with = w.dashboard("c1_mais_acesso");
  ASSERT_EQ(with.status, 200) << with.text;
  EXPECT_EQ(without.body["total_rows"], 13);
  EXPECT_EQ(with.body["total_rows"], 12);  // only the riverside team's row goes
  EXPECT_EQ(without.body["totals"]["denominador"].get<int>() - 1, with.body["totals"]["denominador"].get<int>());
}

TEST(C1Load, AMunicipalityWithoutPecUnitsEndsInErrorAndKeepsTheRowsOfThePreviousLoad) {
  C13World w;
  write_c1(w);
  ASSERT_EQ(w.load("c1_mais_acesso").status, 200);
  w.own_exec("UPDATE cd_clientes SET co_ibge = '4106902'");
  auto a = w.load("c1_mais_acesso");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["message"],
            "Erro ao processar C1 Mais Acesso: Nenhuma unidade do municipio (IBGE 4106902) encontrada no e-SUS.");
  EXPECT_EQ(w.own_scalar("SELECT status || ' ' || message FROM orvalis_360_controle WHERE report = 'c1_mais_acesso'"),
            "error Nenhuma unidade do municipio (IBGE 4106902) encontrada no e-SUS.");
  EXPECT_EQ(w.own_scalar("SELECT COUNT(*) FROM orvalis_360_c1_mun"), "13");
  // Seven digits on the client's side, six in the PEC: the first six match.
  w.own_exec("UPDATE cd_clientes SET co_ibge = '3550308'");
  w.pec_exec("UPDATE tb_localidade SET co_ibge = '355030' WHERE co_localidade = 1");
  EXPECT_EQ(w.load("c1_mais_acesso").status, 200);
}

}  // namespace

namespace {

TEST(C1Dashboard, AReportKeyOtherThanR1ReadsAsC1UnderItsOwnName) {
  C13World w;
  write_c1(w);
  ASSERT_EQ(w.load("c1_mais_acesso").status, 200);
  auto c = quorvel::db::connect();
  quorvel::db::Cursor cur(*c);
  auto read = [&](const std::string& report) {
    return quorvel::indicators::get_orvalis_c1_dashboard(cur, "_mun", "Q2.2025", std::nullopt, report, {});
  };
  ordered_json other = read("c2_cuidado_infantil");
  EXPECT_EQ(other["report"], "c2_cuidado_infantil");
  ordered_json c1 = read("c1_mais_acesso");
  EXPECT_GT(c1["totals"]["denominador"].get<int>(), 0);
  other["report"] = "c1_mais_acesso";
  EXPECT_EQ(other, c1);
  const ordered_json r1 = read("r1_mais_acesso");
  EXPECT_EQ(r1["report"], "r1_mais_acesso");
  EXPECT_NE(r1["totals"], c1["totals"]);  // the riverside teams alone
  c->rollback();
}

}  // namespace

// The pages of C1, C2 and C3 travel by COPY into their tables: each value is
// read by the table column's own type, so that type must be the one the
// insert's arrays name for it (the two paths then store the same values).
TEST(C1Load, TheRowColumnsOfC1ToC3NameTheTypesOfTheirTableColumns) {
  C13World w;
  EXPECT_EQ(quorvel::testing::mistyped_columns(w, "orvalis_360_c1_mun", quorvel::indicators::C1_INSERT_COLUMNS()), "");
  EXPECT_EQ(quorvel::testing::mistyped_columns(w, "orvalis_360_c2_mun", quorvel::indicators::C2_INSERT_COLUMNS()), "");
  EXPECT_EQ(quorvel::testing::mistyped_columns(w, "orvalis_360_c3_mun", quorvel::indicators::C3_INSERT_COLUMNS()), "");
}
