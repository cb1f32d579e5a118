// Prison and street-clinic per-person rows: the row assembly, the month
// arithmetic of a load, the statement over hand-made PEC cases whose figures
// are worked out from the practice rules, the integral cohort pages and the
// load through the engine's request handler.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "db/db.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/integral/good_practices.hpp"
#include "indicators/special_teams/integral_page.hpp"
#include "indicators/special_teams/person_load.hpp"
#include "indicators/special_teams/person_query.hpp"
#include "indicators/special_teams/special_load.hpp"
#include "support/engine_world.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_special_teams.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;
using namespace std::chrono;

namespace {

o::Dia dia(int a, unsigned m, unsigned d) { return year_month_day{year{a}, month{m}, day{d}}; }

// A raw statement row under its short column names, before assembly. It mixes true, false and null
// on purpose, so that the defaults for missing practices and counts are exercised, and "extra"
// carries whatever details a test wants.
ordered_json resultado(ordered_json extra) {
  ordered_json r = {{"nu_ine", "0000000741"}, {"co_fat_cidadao_pec", 9}, {"ordem", 9},  {"pontos", 0},
                    {"max_pontos", 100},      {"elegivel", true},        {"motivo", nullptr}, {"pa", true},
                    {"pb", nullptr},          {"pc", false},             {"pd", false}, {"pe", false},
                    {"pd_disp", false},       {"ca", 3},                 {"cb", nullptr}, {"cc", 0},
                    {"cd", 0},                {"ce", 0},                 {"saiu", nullptr}, {"obito", false},
                    {"fora_area", false}};
  r["extra"] = std::move(extra);
  return r;
}

}  // namespace

TEST(SpecialRowAssembly, PercentageMaximumAndFlags) {
  struct Caso {
    int maximo, pontos;
    double percentual;
  };
  // The percentage is points over the row's own maximum, rounded to two places: 50 of 85 is 58.82.
  // A maximum of 0 is read as 100, which avoids a division by zero, so 30 points give 30.0.
  for (const auto& c : {Caso{85, 85, 100.0}, Caso{100, 40, 40.0}, Caso{85, 50, 58.82}, Caso{0, 30, 30.0}}) {
    auto r = resultado(ordered_json::object());
    r["max_pontos"] = c.maximo;
    r["pontos"] = c.pontos;
    const auto l = o::montar_linha("Q2.2025", "p3_hipertensao_diabetes", "eapp", dia(2025, 6, 30), r);
    EXPECT_DOUBLE_EQ(l["percentual"].get<double>(), c.percentual) << c.maximo << "/" << c.pontos;
    EXPECT_EQ(l["detalhes"]["max_pontos"], c.maximo == 0 ? 100 : c.maximo);
  }
  // Details arriving as JSON text are parsed; the row's maximum wins over the details'.
  auto r = resultado(R"({"max_pontos": 100, "diabetes": false})");
  r["max_pontos"] = 85;
  r["pd_disp"] = true;
  r["saiu"] = true;
  const auto l = o::montar_linha("Q2.2025", "p3_hipertensao_diabetes", "eapp", dia(2025, 6, 30), r);
  // The row's maximum of 85 replaces the 100 inside the details, and the other keys stay. An
  // ordered_json comparison also checks key order, so the value has to be replaced in place.
  EXPECT_EQ(l["detalhes"], (ordered_json{{"max_pontos", 85}, {"diabetes", false}}));
  EXPECT_EQ(l["pratica_d_dispensada"], true);
  // The raw row carries no waiver for practice A, and a waiver that is not given counts as false.
  EXPECT_EQ(l["pratica_a_dispensada"], false);
  EXPECT_EQ(l["faixa_c7_25_64"], false);
  // One source value feeds two opposite flags. When "saiu" is true the person has moved away and
  // the registration is not without exit; when it is null, as in the second row below, both flags
  // turn round.
  EXPECT_EQ(l["mudou_territorio"], true);
  EXPECT_EQ(l["cadastro_sem_saida"], false);
  EXPECT_EQ(l["count_a"], 3);
  // A null count becomes 0 and a null practice becomes false, so later sums do not meet nulls.
  EXPECT_EQ(l["count_b"], 0);
  EXPECT_EQ(l["pratica_b_ok"], false);
  EXPECT_EQ(l["competencia"], "2025-06");
  EXPECT_EQ(l["competencia_label"], "06/2025");
  EXPECT_EQ(l["tipo_equipe"], "74");
  // The same number of columns as COLUNAS() has for the riverside rows. A column added on one side
  // only breaks one of the two checks.
  EXPECT_EQ(l.size(), 64u);
  // Null details are accepted as well, and an empty quadrimestre does not stop the assembly.
  const auto sem_saida = o::montar_linha("", "cr1_mais_acesso", "ecr", dia(2025, 6, 30), resultado(nullptr));
  EXPECT_EQ(sem_saida["mudou_territorio"], false);
  EXPECT_EQ(sem_saida["cadastro_sem_saida"], true);
  EXPECT_EQ(sem_saida["tipo_equipe"], "73");
}

TEST(SpecialRowAssembly, ReleasedMonthsAndRefusals) {
  const std::vector<std::string> meses = {"2025-03", "2025-01", "2025-01"};
  // Months are sorted, repeats are dropped and those that have not begun by the reference day are
  // left out. On 10 February only January remains.
  EXPECT_EQ(o::fim_das_competencias(meses, dia(2025, 2, 10)), std::vector<o::Dia>{dia(2025, 1, 31)});
  // On 1 March the month has just begun and is already included, with its last day as the date,
  // although that day is still ahead.
  EXPECT_EQ(o::fim_das_competencias(meses, dia(2025, 3, 1)), (std::vector<o::Dia>{dia(2025, 1, 31), dia(2025, 3, 31)}));
  EXPECT_THROW(o::fim_das_competencias({"2025-13"}, dia(2026, 1, 1)), std::invalid_argument);
  EXPECT_THROW(o::fim_das_competencias({"20x5-01"}, dia(2026, 1, 1)), std::invalid_argument);

  // The text of the exception is compared and not only its type, so try and catch is used; FAIL
  // covers the case where nothing is thrown.
  try {
    o::familia_do_relatorio("c1_mais_acesso");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "c1_mais_acesso não é um indicador da eAPP nem da eCR");
  }
  try {
    // The key exists but belongs to the other family. It must be refused here, before a statement
    // is built from the wrong blocks.
    o::sql_pessoas("eapp", "cr1_mais_acesso");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Indicador cr1_mais_acesso não é da família eapp");
  }
  EXPECT_THROW(o::_blocos("esf"), std::invalid_argument);
  EXPECT_THROW(o::_sql_tb("p5", o::_VALIDA_EAPP, "cbo_p5_consulta", {40, 25, 10}), std::invalid_argument);
  // With no eligibility rule there is no reason to give, and the cast keeps the column typed as
  // text.
  EXPECT_EQ(o::_motivo(o::_VALIDA_NENHUMA), "NULL::TEXT");
  // Every statement names only parameters the parameter map carries.
  for (const auto& fam : {"eapp", "ecr"})
    for (const auto& [chave, bloco] : o::_blocos(fam)) {
      const std::string sql = o::sql_pessoas(fam, chave);
      EXPECT_EQ(sql.rfind("WITH\n    eq AS (", 0), 0u) << chave;
      // The fixed order by team and then by ordem gives a stable sequence, which the row-by-row
      // checks rely on.
      EXPECT_NE(sql.find("ORDER BY s.nu_ine, s.ordem"), std::string::npos) << chave;
    }
}

// Adds the hand-made cases to the PEC database of the test world, then opens a separate connection
// on which the readers under test run. Later changes made through pec_exec must be visible to that
// connection, and several tests depend on it.
class SpecialTeamPec : public ::testing::Test {
protected:
  void SetUp() override {
    casos = quorvel::testing::add_special_team_cases(world.pec.name());
    auto params = quorvel::testing::pg_params();
    params["dbname"] = world.pec.name();
    conn = db::Connection::open(db::Keywords(params.begin(), params.end()));
  }
  // Ends whatever transaction the reads left open before the members are destroyed.
  void TearDown() override { conn->rollback(); }

  // The cases are stored under keys shifted by an offset. Tests speak of person or pregnancy n and
  // add the offset here, while pontos takes it off again.
  long long chave(int n) const { return casos.offset + n; }
  // ordem -> pontos of one month's rows.
  std::map<long long, long long> pontos(const std::vector<ordered_json>& linhas) const {
    // A second row with the same order_by would silently replace the first, so this helper suits
    // the rows of a single month only.
    std::map<long long, long long> m;
    for (const auto& l : linhas) m[l["order_by"].get<long long>() - casos.offset] = l["pontos"].get<long long>();
    return m;
  }

  EngineWorld world;
  quorvel::testing::SpecialTeamCases casos;
  // Declared last and therefore destroyed first, so the connection closes before the world that
  // holds its database.
  std::unique_ptr<db::Connection> conn;
};

TEST_F(SpecialTeamPec, PregnancyTrimestersDtpaDayAndAbortion) {
  quorvel::pec::Cursor cur(*conn);
  const auto linhas = o::ler_competencia(cur, "p2_gestacao", dia(2025, 6, 30), {casos.ine_eapp});
  // 1: one consultation per trimester (40), dTpa on day 139 does not count.
  // 2: 60 days pregnant, three first-trimester consultations (40).
  // 3: three measured first-trimester consultations (blood pressure 15) and dTpa on day 140 (15).
  // 4: the abortion removes pregnancy 5; the older pregnancy 4 is kept, with nothing done (0).
  EXPECT_EQ(pontos(linhas), (std::map<long long, long long>{{1, 40}, {2, 40}, {3, 30}, {4, 0}}));
  // Indexes the rows by their small case number, so the checks do not depend on the order in which
  // they were read.
  std::map<long long, ordered_json> por_id;
  for (const auto& l : linhas) por_id[l["order_by"].get<long long>() - casos.offset] = l;
  EXPECT_EQ(por_id[1]["pratica_a_ok"], true);
  // Day 139 falls one day short of the 140 set as dias_dtpa, while pregnancy 3 reaches it exactly.
  // Together the two cases fix the limit as inclusive.
  EXPECT_EQ(por_id[1]["pratica_c_ok"], false);
  EXPECT_EQ(por_id[1]["detalhes"]["consultas_1t"], 1);
  EXPECT_EQ(por_id[1]["detalhes"]["consultas_2t"], 1);
  EXPECT_EQ(por_id[1]["detalhes"]["consultas_3t"], 1);
  EXPECT_EQ(por_id[1]["detalhes"]["inicio_gestacao"], "2024-09-01");
  // Only full weeks count: 60 days are 8 weeks and 4 days.
  EXPECT_EQ(por_id[2]["detalhes"]["semanas_gestacao"], 8);
  EXPECT_EQ(por_id[2]["count_a"], 3);
  // Pregnancy 3 has the same three first-trimester consultations as pregnancy 2, yet fails
  // practice A because it is already past day 140. Early consultations are enough only while the
  // later trimesters have not come due.
  EXPECT_EQ(por_id[3]["pratica_a_ok"], false);
  EXPECT_EQ(por_id[3]["pratica_c_ok"], true);
  EXPECT_EQ(por_id[3]["count_c"], 1);
  EXPECT_EQ(por_id[3]["count_d"], 3);
  // The start date proves which pregnancy was kept: it is the older one, not the one that ended in
  // abortion.
  EXPECT_EQ(por_id[4]["detalhes"]["inicio_gestacao"], "2023-10-01");
  for (const auto& l : linhas) {
    EXPECT_EQ(l["elegivel_indicador"], true);
    EXPECT_TRUE(l["motivo_inelegibilidade"].is_null());
    EXPECT_EQ(l["nu_ine"], casos.ine_eapp);
    EXPECT_EQ(l["no_equipe"], "eAPP Presídio");
    EXPECT_EQ(l["nu_cnes"], "7400001");
  }
}

TEST_F(SpecialTeamPec, CervicalScreeningBySexGenderAndAge) {
  quorvel::pec::Cursor cur(*conn);
  const auto linhas = o::ler_competencia(cur, "p6_cancer_colo", dia(2025, 6, 30), {casos.ine_eapp});
  // Women of 24 and 65 and a trans woman are out; the woman of 25 had her
  // cytology; the trans man of 30 is in without it. Pregnant women of 22 are out.
  EXPECT_EQ(pontos(linhas), (std::map<long long, long long>{{7, 100}, {8, 0}}));

  // A birth key that is no calendar day is passed over for the registry's date.
  world.pec_exec("UPDATE tb_fat_cidadao_pec SET co_dim_tempo_nascimento = 19950231 WHERE co_seq_fat_cidadao_pec = " +
                 std::to_string(chave(8)));
  const auto depois = o::ler_competencia(cur, "p6_cancer_colo", dia(2025, 6, 30), {casos.ine_eapp});
  // The points do not change, because the fallback date still makes person 8 thirty years old and
  // so within the screening ages.
  EXPECT_EQ(pontos(depois), (std::map<long long, long long>{{7, 100}, {8, 0}}));
  EXPECT_EQ(depois.back()["dt_nascimento"], "1995-01-01");
}

// In the access report a death is only recorded in its flag and does not remove eligibility. The
// street-clinic screening report treats a death the other way and gives it as the reason.
TEST_F(SpecialTeamPec, StreetClinicAccessKeepsTheDeadEligible) {
  quorvel::pec::Cursor cur(*conn);
  const auto linhas = o::ler_competencia(cur, "cr1_mais_acesso", dia(2025, 6, 30), {casos.ine_ecr});
  ASSERT_EQ(linhas.size(), 1u);
  EXPECT_EQ(linhas[0]["order_by"], chave(10));
  EXPECT_EQ(linhas[0]["pontos"], 100);
  EXPECT_EQ(linhas[0]["obito"], true);
  EXPECT_EQ(linhas[0]["elegivel_indicador"], true);
  EXPECT_TRUE(linhas[0]["motivo_inelegibilidade"].is_null());
}

TEST_F(SpecialTeamPec, IntegralCohortPagesFollowThePregnancyId) {
  quorvel::pec::Cursor cur(*conn);
  // Stands in for the real row builder and echoes what it receives, so the test sees exactly which
  // report, row and cut-off date the page reader passes on.
  const auto marca = [](std::string_view report, const ordered_json& linha, const std::string& corte) {
    return ordered_json{{"report", report}, {"order_by", linha["order_by"]}, {"corte", corte}};
  };
  const auto corte = dia(2025, 6, 30);
  // Pregnancies 1 (ends 2025-06-22) and 4 are before the cut-off; 2 and 3 are in the cohort.
  auto p1 = o::ler_integral_pagina(cur, "Q2.2025", "p2_acompanhamento_integral", corte, -5, 0, marca);
  EXPECT_EQ(p1["page_rows"], 1);
  EXPECT_EQ(p1["last_id"], chave(2));
  EXPECT_EQ(p1["linhas"][0], (ordered_json{{"report", "p2_acompanhamento_integral"},
                                           {"order_by", chave(2)},
                                           {"corte", "2025-06-30"}}));
  // The caller passes back the last_id of the previous page. Reading continues strictly after it,
  // so pregnancy 2 is not returned twice.
  auto p2 = o::ler_integral_pagina(cur, "Q2.2025", "p2_acompanhamento_integral", corte, chave(2), 10, marca);
  EXPECT_EQ(p2["page_rows"], 1);
  EXPECT_EQ(p2["last_id"], chave(3));
  auto fim = o::ler_integral_pagina(cur, "Q2.2025", "p2_acompanhamento_integral", corte, chave(3), 10, marca);
  EXPECT_EQ(fim["page_rows"], 0);
  // An empty page gives back the id it was asked with, so a caller that repeats the request does
  // not start again from the beginning.
  EXPECT_EQ(fim["last_id"], chave(3));
  auto vazio = o::ler_integral_pagina(cur, "Q2.2025", "cr2_acompanhamento_integral", corte, -5, 0, marca);
  EXPECT_EQ(vazio["page_rows"], 0);
  // Here the empty page answers 0 and not -5, since the negative start was raised to 0 first.
  EXPECT_EQ(vazio["last_id"], 0);
  try {
    // A key that exists but is not P2 or CR2 is an invalid argument, whereas the unknown key
    // further down is out of range. The two exception types must stay distinct.
    o::ler_integral_pagina(cur, "Q2.2025", "r3_acompanhamento_integral", corte, 0, 10, marca);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Esta consulta integral é exclusiva de P2/CR2.");
  }
  EXPECT_THROW(o::ler_integral_pagina(cur, "Q2.2025", "c9", corte, 0, 10, marca), std::out_of_range);
}

// The same paging with the real row builder in place of the echo. It checks that a cohort row
// carries every field the follow-up rules read, and that each result has points between 0 and 100.
TEST_F(SpecialTeamPec, CohortRowsBecomeIntegralFollowUpRows) {
  quorvel::pec::Cursor cur(*conn);
  const auto corte = dia(2025, 6, 30);
  // Adapts the callback to linha_da_coorte, which takes the report as a string and the cut-off as
  // JSON.
  const auto coorte = [](std::string_view report, const ordered_json& linha, const std::string& dia_corte) {
    return quorvel::indicators::linha_da_coorte(std::string(report), linha, ordered_json(dia_corte));
  };
  // The two pregnancies of the cohort, judged at the cut-off by the follow-up rules.
  auto page = o::ler_integral_pagina(cur, "Q2.2025", "p2_acompanhamento_integral", corte, 0, 10, coorte);
  // A limit of 10 is more than the cohort holds, so both pregnancies arrive on one page.
  ASSERT_EQ(page["page_rows"], 2) << page.dump();
  ASSERT_EQ(page["linhas"].size(), 2u);
  for (const auto& row : page["linhas"]) {
    ASSERT_TRUE(row.is_object()) << row.dump();
    EXPECT_TRUE(row.contains("pontos")) << row.dump();
    EXPECT_GE(row["pontos"].get<double>(), 0.0);
    EXPECT_LE(row["pontos"].get<double>(), 100.0);
  }
}

TEST_F(SpecialTeamPec, QuadrimestreLoadReplacesOnlyTheReleasedMonths) {
  quorvel::pec::Cursor cur(*conn);
  // The months are passed out of order on purpose. Both have begun by 1 July, so both are read,
  // and the rows must come out with May first.
  const auto lido = o::ler_quadrimestre(cur, "Q2.2025", "p2_gestacao", {"2025-06", "2025-05"}, dia(2025, 7, 1));
  EXPECT_EQ(lido["equipes"], 1);
  EXPECT_EQ(lido["ines"], ordered_json::array({casos.ine_eapp}));
  ASSERT_FALSE(lido["linhas"].empty());
  EXPECT_EQ(lido["linhas"][0]["competencia"], "2025-05");
  EXPECT_EQ(lido["linhas"].back()["competencia"], "2025-06");
  for (const auto& l : lido["linhas"]) EXPECT_EQ(l["quadrimestre"], "Q2.2025");

  {
    db::SchemaMigrationScope scope;
    db::cursor(true, [](db::Cursor& c) { o::ensure_orvalis_linha_cuidado_table(c, "_mun"); });
  }
  // One marker row of 1 point for each month. Only June is loaded below, so the May marker has to
  // survive and the June marker has to disappear.
  world.own_exec(
      "INSERT INTO public.orvalis_360_linha_cuidado_mun (quadrimestre, report, report_label, competencia, "
      "competencia_label, mes, ano, competencia_fim, order_by, pontos) VALUES "
      "('Q2.2025', 'p2_gestacao', 'P2', '2025-05', '05/2025', 5, 2025, '2025-05-31', 1, 1), "
      "('Q2.2025', 'p2_gestacao', 'P2', '2025-06', '06/2025', 6, 2025, '2025-06-30', 1, 1)");
  // The loader works on two databases at once: it reads the PEC through this cursor and writes
  // through the cursor of the client's own database.
  quorvel::pec::Cursor esus(*conn);
  o::CargaPorPessoa r;
  db::cursor(true, [&](db::Cursor& c) {
    r = o::carregar_relatorio_por_pessoa(c, &esus, "_mun", "Q2.2025", "p2_gestacao", {"2025-06"});
  });
  EXPECT_EQ(r, (o::CargaPorPessoa{4, 1, "4 linha(s) de 1 equipe(s)."}));
  // June holds the points of pregnancies 1 to 4 in key order, 40, 40, 30 and 0, and May still
  // holds its marker. The ORDER BY inside string_agg makes the text predictable.
  EXPECT_EQ(world.own_scalar("SELECT string_agg(competencia || ':' || pontos, ',' ORDER BY competencia, order_by) "
                             "FROM public.orvalis_360_linha_cuidado_mun WHERE report = 'p2_gestacao'"),
            "2025-05:1,2025-06:40,2025-06:40,2025-06:30,2025-06:0");
  // The ? operator asks whether the JSON has that key. The check for count_g = 0 shows that a
  // count the report does not use is stored as zero and not as null.
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM public.orvalis_360_linha_cuidado_mun WHERE report = 'p2_gestacao' "
                             "AND detalhes ? 'max_pontos' AND count_g = 0"),
            "4");

  o::CargaPorPessoa sem;
  db::cursor(true, [&](db::Cursor& c) {
    // With its only eCR team inactive, the client has no team of this type. The load then ends
    // normally with zero rows and a message, not with an exception.
    world.pec_exec("UPDATE tb_equipe SET st_ativo = 0 WHERE TRIM(nu_ine) = '" + casos.ine_ecr + "'");
    sem = o::carregar_relatorio_por_pessoa(c, &esus, "_mun", "Q2.2025", "cr2_gestacao", {"2025-06"});
  });
  EXPECT_EQ(sem, (o::CargaPorPessoa{0, 0, "Nenhuma equipe deste tipo no e-SUS do cliente."}));
}

TEST_F(SpecialTeamPec, PrisonReportLoadsThroughTheRequestHandler) {
  {
    db::SchemaMigrationScope scope;
    db::cursor(true, [](db::Cursor& c) { o::ensure_orvalis_linha_cuidado_table(c, "_mun"); });
  }
  // The load reads the open quadrimestre up to today: person 7 (cytology
  // in February 2025) is registered again on the first day of this month.
  const year_month_day hoje{floor<days>(system_clock::now())};
  const int ano = static_cast<int>(hoje.year());
  const unsigned mes = static_cast<unsigned>(hoje.month());
  // A quadrimestre has four months: for May, (5 - 1) / 4 + 1 gives 2.
  const std::string quad = "Q" + std::to_string((mes - 1) / 4 + 1) + "." + std::to_string(ano);
  // The request path takes no reference date and uses the real one, so the fixed cases of 2025
  // need a registration dated in the current month. The first day is used because it is never
  // later than today.
  world.pec_exec("INSERT INTO tb_fat_cad_individual (co_seq_fat_cad_individual, co_fat_cidadao_pec, "
                 "co_dim_profissional, co_dim_unidade_saude, co_dim_equipe, co_dim_tempo, co_dim_sexo) VALUES (" +
                 std::to_string(chave(100)) + ", " + std::to_string(chave(7)) + ", " + std::to_string(chave(1)) +
                 ", " + std::to_string(chave(1)) + ", " + std::to_string(chave(1)) + ", " +
                 std::to_string(ano * 10000 + mes * 100 + 1) + ", " + std::to_string(chave(1)) + ")");
  auto sched = world.app("scheduler");
  const ordered_json carga = {{"base", "_mun"},         {"quad", quad},           {"limit", 100},
                              {"last_id", 0},           {"origem", "dashboard"},  {"populacaoIBGE", 20000},
                              {"page_cache", false},    {"report", "p6_cancer_colo"}};
  auto r = EngineWorld::post(*sched, "/orvalis360/carga-agendada", carga);
  ASSERT_EQ(r.status, 200) << r.text;
  // The total depends on how many months of the quadrimestre have begun on the day of the run, so
  // it is read from the table and then compared with the control message.
  const std::string linhas =
      world.own_scalar("SELECT COUNT(*) FROM public.orvalis_360_linha_cuidado_mun WHERE report = 'p6_cancer_colo'");
  EXPECT_NE(linhas, "0");
  // Only the current month is compared, cut from today's date as year and month. Person 7 must be
  // its only row, with full points.
  EXPECT_EQ(world.own_scalar("SELECT string_agg(DISTINCT (order_by - " + std::to_string(casos.offset) +
                             ") || ':' || pontos, ',') FROM public.orvalis_360_linha_cuidado_mun "
                             "WHERE report = 'p6_cancer_colo' AND competencia = '" +
                             std::string(o::iso(hoje)).substr(0, 7) + "'"),
            "7:100");
  EXPECT_EQ(world.own_scalar("SELECT status || ' | ' || COALESCE(message, '') FROM public.orvalis_360_controle "
                             "WHERE base = '_mun' AND report = 'p6_cancer_colo' AND quadrimestre = '" + quad + "'"),
            "success | " + linhas + " linha(s) de 1 equipe(s).");
}

// A closed period must not be an error: the dashboard still gets status 200, with the message and
// the list of blocked months in place of a load.
TEST_F(SpecialTeamPec, ClosedQuadrimestreAnswersTheDashboardWithoutLoading) {
  // Every month of a quadrimestre two years back is closed: a report read
  // from the PEC answers what is stored and writes nothing, control included.
  {
    db::SchemaMigrationScope scope;
    db::cursor(true, [](db::Cursor& c) { o::ensure_orvalis_linha_cuidado_table(c, "_mun"); });
  }
  const year_month_day hoje{floor<days>(system_clock::now())};
  // The distance of two years keeps all four months past their closing day, whatever the date of
  // the run.
  const std::string quad = "Q1." + std::to_string(static_cast<int>(hoje.year()) - 2);
  auto sched = world.app("scheduler");
  const ordered_json carga = {{"base", "_mun"},         {"quad", quad},           {"limit", 100},
                              {"last_id", 0},           {"origem", "dashboard"},  {"populacaoIBGE", 20000},
                              {"page_cache", false},    {"report", "cr4_tuberculose"}};
  auto r = EngineWorld::post(*sched, "/orvalis360/carga-agendada", carga);
  ASSERT_EQ(r.status, 200) << r.text;
  const ordered_json body = ordered_json::parse(r.text);
  EXPECT_EQ(body["message"], "Competencias bloqueadas: geracao permitida somente ate o 10o dia util do mes seguinte.");
  EXPECT_EQ(body["page_rows"], 0);
  EXPECT_EQ(body["processed_rows"], 0);
  const std::string ano = quad.substr(3);
  // The year is what follows "Q1." in the key. All four months must be listed, since a partial
  // list would mean that some of them were still open.
  EXPECT_EQ(body["competencias_bloqueadas"],
            ordered_json::array({ano + "-01", ano + "-02", ano + "-03", ano + "-04"}));
  // A control record written here would look like a load that had taken place.
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM public.orvalis_360_controle WHERE base = '_mun' "
                             "AND report = 'cr4_tuberculose'"),
            "0");
}

// Runs the remaining indicators over the same people, mainly to show that each statement executes
// and that a condition nobody has gives an empty list and not rows with zero points.
TEST_F(SpecialTeamPec, EveryIndicatorOfBothFamiliesOnTheSameCases) {
  quorvel::pec::Cursor cur(*conn);
  const auto fim = dia(2025, 6, 30);
  auto ler = [&](const std::string& chave, const std::string& ine) {
    return pontos(o::ler_competencia(cur, chave, fim, {ine}));
  };
  using M = std::map<long long, long long>;
  // P1: attendances since 2024-12-30 by the linked team (persons 1, 2, 4);
  // person 3's last one was on 2024-12-15; 5 to 9 are only registered.
  EXPECT_EQ(ler("p1_mais_acesso", casos.ine_eapp),
            (M{{1, 100}, {2, 100}, {3, 0}, {4, 100}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}}));
  // Nobody was tested, has tuberculosis or a chronic condition.
  EXPECT_EQ(ler("p4_rastreio_ist", casos.ine_eapp).size(), 9u);
  // Tuberculosis and chronic-condition reports list only people who have the condition, unlike the
  // screening report above, which lists all nine registered persons.
  EXPECT_TRUE(ler("p3_hipertensao_diabetes", casos.ine_eapp).empty());
  EXPECT_TRUE(ler("p5_tuberculose", casos.ine_eapp).empty());
  EXPECT_TRUE(ler("cr2_gestacao", casos.ine_ecr).empty());
  EXPECT_TRUE(ler("cr4_tuberculose", casos.ine_ecr).empty());
  const auto cr3 = o::ler_competencia(cur, "cr3_rastreio_ist", fim, {casos.ine_ecr});
  ASSERT_EQ(cr3.size(), 1u);
  // The row stays in the report but is marked as not eligible, so the dashboard can show the
  // person together with the reason.
  EXPECT_EQ(cr3[0]["elegivel_indicador"], false);
  EXPECT_EQ(cr3[0]["motivo_inelegibilidade"], "Óbito");
}

// The same hypertension is tested twice with only its resolution date changed. The problem counts
// as closed only if it was resolved after the last consultation that recorded it; a later
// consultation makes it active again.
TEST_F(SpecialTeamPec, HypertensionResolvedBeforeOrAfterTheLastEvaluation) {
  const auto k = [&](int n) { return std::to_string(chave(n)); };
  // Person 7 is seen by the doctor of the linked team on 2025-03-01 with
  // hypertension and blood pressure, weighed that day and measured for
  // height the next day; her problem list holds a hypertension resolved on
  // 2025-04-01.
  std::string sql;
  // Two attendances one day apart. The values are pieces of SQL text, which is why a missing
  // weight, height or blood pressure is written as NULL without quotes and the two pressures
  // travel as one piece.
  for (const auto& [id, dia, cids, pa, peso, altura] :
       std::vector<std::tuple<int, const char*, const char*, const char*, const char*, const char*>>{
           {201, "20250301", "|I10|", "130, 85", "70", "NULL"}, {202, "20250302", "", "NULL, NULL", "NULL", "165"}})
    sql += "INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, co_fat_cidadao_pec, co_dim_profissional_1, "
           "co_dim_cbo_1, co_dim_unidade_saude_1, co_dim_equipe_1, co_dim_tempo, co_dim_tipo_atendimento, "
           "ds_filtro_cids, nu_pressao_sistolica, nu_pressao_diastolica, nu_peso, nu_altura, "
           "st_conduta_manter_observacao, co_dim_prof_finalizador_obs, co_dim_cbo_finalizador_obs, "
           "co_dim_ubs_finalizador_obs, co_dim_equipe_finalizador_obs, co_dim_tp_particip_cidadao, "
           "co_dim_tp_particip_prof_conv, st_nasf, co_mchat_risco, co_mchat_rf_risco) VALUES (" + k(id) + ", " + k(7) +
           ", " + k(1) + ", " + k(1) + ", " + k(1) + ", " + k(1) + ", " + dia + ", " + k(1) + ", '" + cids + "', " +
           pa + ", " + peso + ", " + altura + ", 0, 1, 1, 1, 1, 1, 1, 0, 1, 1);\n";
  sql += "INSERT INTO tb_cid10 (co_cid10, nu_cid10, tp_agravo, no_cid10, no_cid10_filtro, st_ativo) VALUES (" + k(201) +
         ", 'I10', 0, 'HIPERTENSAO ESSENCIAL', 'hipertensao essencial', 1);\n";
  // The rows that tb_problema points to are inserted before it: the diagnosis, the person's record
  // and the evolution that holds the end date.
  sql += "INSERT INTO tb_prontuario (co_seq_prontuario, co_cidadao) VALUES (" + k(201) + ", " + k(7) + ");\n";
  sql += "INSERT INTO tb_problema_evolucao (co_seq_problema_evolucao, co_situacao_problema, co_sequencial_evolucao, "
         "co_unico_evolucao, dt_fim_problema) VALUES (" + k(201) + ", 2, 1, 'ev-" + k(201) + "', '2025-04-01');\n";
  sql += "INSERT INTO tb_problema (co_seq_problema, nu_uuid_problema, co_cid10, co_ultimo_problema_evolucao, "
         "co_prontuario) VALUES (" + k(201) + ", 'pb-" + k(201) + "', " + k(201) + ", " + k(201) + ", " + k(201) +
         ");\n";
  world.pec_exec(sql);
  quorvel::pec::Cursor cur(*conn);
  const auto fim = dia(2025, 6, 30);
  // Resolved on 2025-04-01, after the consultation of 2025-03-01, so the person has no active
  // condition and is absent from the report.
  EXPECT_TRUE(o::ler_competencia(cur, "p3_hipertensao_diabetes", fim, {casos.ine_eapp}).empty());

  // Resolved before the evaluation: active again. Consultation (50) and
  // blood pressure (20); weight and height on different days do not count;
  // without diabetes practice D is waived and the maximum is 85.
  world.pec_exec("UPDATE tb_problema_evolucao SET dt_fim_problema = '2025-02-01' WHERE co_seq_problema_evolucao = " +
                 k(201));
  const auto linhas = o::ler_competencia(cur, "p3_hipertensao_diabetes", fim, {casos.ine_eapp});
  ASSERT_EQ(linhas.size(), 1u);
  const auto& l = linhas[0];
  EXPECT_EQ(l["order_by"], chave(7));
  EXPECT_EQ(l["pontos"], 70);
  // Weight was taken on 1 March and height on 2 March. Each is present, but practice C needs both
  // on one day.
  EXPECT_EQ(l["pratica_c_ok"], false);
  EXPECT_EQ(l["pratica_d_dispensada"], true);
  // Converted to plain json because that type sorts its keys. An ordered_json comparison would
  // also depend on the order in which the details were built.
  EXPECT_EQ(nlohmann::json(l["detalhes"]), (nlohmann::json{{"max_pontos", 85}, {"diabetes", false}}));
  // 70 points over the reduced maximum of 85 give 82.35; over 100 the waived practice would weigh
  // against her.
  EXPECT_DOUBLE_EQ(l["percentual"].get<double>(), 82.35);
}
