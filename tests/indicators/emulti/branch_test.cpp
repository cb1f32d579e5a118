/*
 * Loads hand-written and generated PEC data through the scheduled-load route, then checks the
 * nominal rows and aggregates it stores and the dashboards, lists and CSV that the public route
 * answers from them. Each EmultiEndToEnd test gets a new EngineWorld filled by write_municipality,
 * so the ids there, the expected strings and the totals depend on one another. A load passes each
 * answer's last_id into the next page and has to reach status success before its results are read.
 * Tests that alter stored rows either put them back or do so after the reads that depend on them.
 */
#include "indicators/emulti/branch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "indicators/emulti/catalogue.hpp"
#include "indicators/emulti/results.hpp"
#include "indicators/engine/calendar.hpp"
#include "support/engine_world.hpp"
#include "support/synthetic_municipality.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;
using quorvel::testing::ScopedEnv;

namespace {

// Ana is matched by CNS, Bruno and Eva by CPF. The constants feed both the inserted rows and most
// expected strings, but Bruno's CPF is also written out in the expected M1 rows, so changing it
// means changing it there too.
const std::string ANA_CNS = "898001160660002";
const std::string BRUNO_CPF = "52998224725";
const std::string EVA_CPF = "11144477735";

// One VALUES tuple for tb_fat_atendimento_individual. The arguments come grouped by slot
// (professional, occupation, team), while the tuple follows the column lists of the INSERTs below,
// so a new column has to be added here and in both INSERTs. All are dimension row ids, not codes,
// and 1 in the second slot means that nobody is there.
std::string ai(int id, int fcp, int p1, int cbo1, int eq1, int p2, int cbo2, int eq2, int unit1, int unit2, int day,
               const std::string& uuid = "") {
  std::ostringstream s;
  // Without a uuid the form gets its own, such as F7 for id 7. An explicit one lets another table
  // point at the same form, as FORM4 does for the shared-care record.
  s << "(" << id << ", " << p1 << ", " << p2 << ", " << cbo1 << ", " << cbo2 << ", " << unit1 << ", " << unit2 << ", "
    << eq1 << ", " << eq2 << ", " << day << ", " << fcp << ", '" << (uuid.empty() ? "F" + std::to_string(id) : uuid)
    << "', 0, 1, 1, 1, 1, 1, 1, 0, 1, 1)";
  return s.str();
}

// A small municipality written by hand on the reference DDL: two active eMulti
// teams (101, 102), an inactive one (103) and a family team (201) in the
// client's municipality, a unit of another municipality, and the records whose
// expected nominal rows, aggregates and dashboard totals the tests below state.
void write_municipality(EngineWorld& w) {
  // Row 1 of the unit, team, occupation, professional and activity-type dimensions is the empty
  // one, so real rows start at 2 and activity identifiers run one behind their row ids (row 6 is
  // identifier 5). Dimension ids differ from the ids of tb_equipe: eMulti Norte is 10 there and 2
  // in tb_dim_equipe, and only the INE ties them. Professional 5 has a CNS of 14 digits, and 9
  // repeats the CNS of 3.
  w.pec_exec(
      "INSERT INTO tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade, co_situacao_localidade, "
      "co_ibge, no_localidade_filtro) VALUES (1, 35, '1', 'São José', 1, 1, '3550308', 'sao jose'), "
      "(2, 35, '2', 'Outra', 1, 1, '9999999', 'outra');"
      "INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes, no_unidade_saude, co_localidade_endereco) VALUES "
      "(1, '0001234', 'Ubs Central', 1), (2, '0009999', 'UBS Fora', 2);"
      "INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes) VALUES (1, NULL), (2, '0001234'), "
      "(3, '0009999');"
      "INSERT INTO tb_tipo_equipe (co_seq_tipo_equipe, sg_tipo_equipe, no_tipo_equipe, nu_ms) VALUES "
      "(1, 'ESF', 'Estratégia Saúde da Família', '70'), (3, 'EMULTI', 'eMulti', '72');"
      "INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, tp_equipe, no_equipe) VALUES "
      "(10, '0000000101', 1, 1, 3, 'eMulti Norte'), (11, '0000000102', 1, 1, 3, 'eMulti Sul'), "
      "(20, '0000000201', 1, 1, 1, 'eSF Centro'), (12, '0000000103', 0, 1, 3, 'eMulti Antiga');"
      "INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine) VALUES (1, NULL), (2, '0000000101'), (3, '0000000102'), "
      "(4, '0000000201'), (5, '0000000103');"
      "INSERT INTO tb_dim_cbo (co_seq_dim_cbo, nu_cbo) VALUES (1, NULL), (2, '251510'), (3, '223605'), (4, '225142'), "
      "(5, '225125'), (6, '223208');"
      "INSERT INTO tb_dim_profissional (co_seq_dim_profissional, nu_cns, no_profissional) VALUES (1, NULL, NULL), "
      "(2, '700000000000011', 'Psicóloga A'), (3, '700000000000022', 'Fisioterapeuta B'), "
      "(4, '700000000000044', 'Médico C'), (5, '70000000000005', 'Sem CNS válido'), "
      "(6, '700000000000066', 'Clínico E'), (7, '700000000000077', 'Dentista 1'), (8, '700000000000088', 'Dentista 2'), "
      "(9, '700000000000022', 'Mesmo CNS de B');"
      "INSERT INTO tb_dim_tipo_atividade (co_seq_dim_tipo_atividade, nu_identificador) VALUES (1, NULL), (2, '1'), "
      "(3, '2'), (4, '3'), (5, '4'), (6, '5'), (7, '6'), (8, '7');"
      "INSERT INTO tb_prof (co_seq_prof, nu_cns) VALUES (1, '700000000000011'), (2, '700000000000022');"
      "INSERT INTO tb_cbo (co_cbo, no_cbo, no_cbo_filtro, co_cbo_2002) VALUES (1, 'Psicólogo', 'psicologo', '251510'), "
      "(2, 'Fisioterapeuta', 'fisioterapeuta', '223605');"
      "INSERT INTO tb_lotacao (co_ator_papel, co_cbo, co_prof, co_unidade_saude, co_equipe) VALUES (1, 1, 1, 1, 10), "
      "(2, 2, 2, 1, 11);");
  // Each citizen carries one special case: Carla has birth key 0, Davi has no co_cidadao, and
  // Eva's name holds an equals sign, a semicolon and quotes for the CSV check. Ana has two
  // registrations and the later micro-area, 07, is expected. Bruno's only registration starts on 1
  // August 2025, after his attendance of 3 July, so no micro-area is expected for him.
  w.pec_exec("INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao, nu_cns, no_cidadao, "
             "co_dim_tempo_nascimento, nu_cpf_cidadao) VALUES "
             "(100, 1000, '" + ANA_CNS + "', 'Ana Conceição', 19800115, NULL), "
             "(101, 1001, NULL, 'bruno araújo', 19900220, '" + BRUNO_CPF + "'), "
             "(102, 1002, '700000000000102', 'Carla Sem Data', 0, NULL), "
             "(103, NULL, '700000000000103', 'Davi Lima', 20000101, NULL), "
             "(104, 1004, NULL, '=Eva; \"Souza\"', 19750505, '" + EVA_CPF + "');"
             "INSERT INTO tb_fat_cad_individual (co_seq_fat_cad_individual, co_fat_cidadao_pec, nu_cns, nu_micro_area, "
             "co_dim_tempo, co_dim_tempo_validade, st_ficha_inativa) VALUES "
             "(1, 100, '" + ANA_CNS + "', '03', 20230101, 30001231, 0), (2, 100, '" + ANA_CNS +
             "', '07', 20240101, 30001231, 0), (3, 101, NULL, '09', 20250801, 30001231, 0);");
  // Records 1 to 4, 9 and 11 are expected as nominal rows. The others each break one condition: 5
  // has the citizen without a birth date, 6 the professional with the short CNS, 7 a unit of the
  // other municipality, 8 a day in January, before the first window opens in February, and 10 the
  // inactive team. Record 11 repeats record 2's citizen, day and first slot, but with a second
  // professional.
  std::string rows = ai(1, 100, 2, 2, 2, 1, 1, 1, 2, 1, 20250510) + ", " + ai(2, 100, 2, 2, 2, 1, 1, 1, 2, 1, 20250612) +
                     ", " + ai(3, 100, 3, 3, 3, 1, 1, 1, 2, 1, 20250615) + ", " +
                     ai(4, 101, 4, 4, 4, 2, 2, 2, 2, 2, 20250703, "FORM4") + ", " +
                     ai(5, 102, 2, 2, 2, 1, 1, 1, 2, 1, 20250520) + ", " + ai(6, 100, 5, 2, 2, 1, 1, 1, 2, 1, 20250521) +
                     ", " + ai(7, 100, 2, 2, 2, 1, 1, 1, 3, 1, 20250522) + ", " +
                     ai(8, 100, 2, 2, 2, 1, 1, 1, 2, 1, 20250115) + ", " + ai(9, 103, 6, 5, 2, 1, 1, 1, 2, 1, 20250801) +
                     ", " + ai(10, 100, 2, 2, 5, 1, 1, 1, 2, 1, 20250523) + ", " +
                     ai(11, 100, 2, 2, 2, 3, 3, 3, 2, 1, 20250612);
  // The order of these columns is the order in which ai writes its values; the two have to change
  // together.
  w.pec_exec("INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, co_dim_profissional_1, "
             "co_dim_profissional_2, co_dim_cbo_1, co_dim_cbo_2, co_dim_unidade_saude_1, co_dim_unidade_saude_2, "
             "co_dim_equipe_1, co_dim_equipe_2, co_dim_tempo, co_fat_cidadao_pec, nu_uuid_ficha, "
             "st_conduta_manter_observacao, co_dim_prof_finalizador_obs, co_dim_cbo_finalizador_obs, "
             "co_dim_ubs_finalizador_obs, co_dim_equipe_finalizador_obs, co_dim_tp_particip_cidadao, "
             "co_dim_tp_particip_prof_conv, st_nasf, co_mchat_risco, co_mchat_rf_risco) VALUES " +
             rows);
  // Activity 503 has participants of both eMulti teams and 504 is of another type and theme;
  // neither is expected in M2. Participants 1 and 5 of activity 500 are both Ana and give one M1
  // row, and participant 4 matches no citizen and gives none. Shared-care records 1 and 2 have one
  // uuid and give one row, 3 originates in FORM4, which attendance 4 already stands for, and 4 has
  // st_executante 0. Of the dental records only the first pairs a dentist with a different
  // professional of an eMulti team.
  w.pec_exec(
      "INSERT INTO tb_fat_atividade_coletiva (co_seq_fat_atividade_coletiva, co_dim_unidade_saude, co_dim_equipe, "
      "co_dim_profissional, co_dim_cbo, co_dim_tempo, co_dim_tipo_atividade, ds_filtro_tema_reuniao) VALUES "
      "(500, 2, 2, 2, 2, 20250610, 6, NULL), (501, 2, 3, 3, 3, 20250605, 2, '|05|'), (502, 2, 4, 4, 4, 20250715, 7, NULL), "
      "(503, 2, 4, 4, 4, 20250716, 7, NULL), (504, 2, 2, 2, 2, 20250717, 3, '|01|');"
      // The participation rows' co_dim_equipe names eMulti Sul: it is not the participant's team, which
      // comes from the allocation (Psicóloga A in eMulti Norte, Fisioterapeuta B in eMulti Sul).
      "INSERT INTO tb_fat_atvdd_coletiva_propart (co_seq_fat_atvdd_cltv_propart, co_fat_atividade_coletiva, "
      "co_dim_equipe, co_dim_profssinal_participante, co_dim_cbo_participante) VALUES (1, 500, 3, 3, 3), "
      "(2, 502, 3, 2, 2), (3, 503, 3, 2, 2), (4, 503, 3, 3, 3);"
      "INSERT INTO tb_fat_atvdd_coletiva_part (co_seq_fat_atvdd_cltv_part, co_fat_atividade_coletiva, "
      "co_dim_unidade_saude, co_dim_equipe, co_dim_profissional, co_dim_cbo, co_dim_tempo, co_dim_tipo_atividade, "
      "nu_participante_cns, nu_cpf_participante) VALUES "
      "(1, 500, 2, 2, 2, 2, 20250610, 6, '" + ANA_CNS + "', NULL), "
      "(2, 500, 2, 2, 2, 2, 20250610, 6, NULL, '" + BRUNO_CPF + "'), "
      "(3, 500, 2, 2, 2, 2, 20250610, 6, '700000000009999', '" + EVA_CPF + "'), "
      "(4, 500, 2, 2, 2, 2, 20250610, 6, NULL, '39053344705'), "
      "(5, 500, 2, 2, 2, 2, 20250610, 6, '" + ANA_CNS + "', NULL);"
      "INSERT INTO tb_fat_cuidado_compartilhado (co_seq_fat_cuidado_compartilhd, co_dim_tempo, "
      "co_dim_profissional_evolucao, co_dim_cbo_evolucao, co_dim_equipe_evolucao, co_dim_unidade_saude_evolucao, "
      "co_fat_cidadao_pec, nu_uuid_cuidado_compartilhado, nu_uuid_ficha_origem, st_executante) VALUES "
      "(1, 20250620, 2, 2, 2, 2, 100, 'U1', 'X1', 1), (2, 20250621, 2, 2, 2, 2, 100, 'U1', 'X1', 1), "
      "(3, 20250704, 2, 2, 2, 2, 101, 'U2', 'FORM4', 1), (4, 20250705, 2, 2, 2, 2, 100, 'U3', 'X3', 0);"
      "INSERT INTO tb_fat_atendimento_odonto (co_seq_fat_atd_odnt, co_dim_profissional_1, co_dim_profissional_2, "
      "co_dim_cbo_1, co_dim_cbo_2, co_dim_unidade_saude_1, co_dim_unidade_saude_2, co_dim_equipe_1, co_dim_equipe_2, "
      "co_dim_tempo, co_fat_cidadao_pec, co_dim_tp_particip_cidadao, co_dim_tp_particip_prof_conv) VALUES "
      "(1, 7, 3, 6, 3, 2, 2, 4, 3, 20250618, 100, 1, 1), (2, 7, 8, 6, 6, 2, 2, 4, 4, 20250619, 100, 1, 1), "
      "(3, 3, 9, 3, 6, 2, 2, 3, 4, 20250620, 100, 1, 1);");
}

// A page of the quadrimestre, every month of it or (`whole` false) only its open ones.
ordered_json page_body(const std::string& report, long long last_id, int uniq, bool whole = true) {
  // The limit of 3 is small on purpose, so that even this handful of rows takes several pages and
  // the cursor is exercised. The list requests reuse this body with origem changed to nominal.
  return {{"base", "_mun"},       {"quad", "Q2.2025"},  {"limit", 3},        {"last_id", last_id},
          {"origem", "dashboard"}, {"populacaoIBGE", 20000}, {"page_cache", false}, {"report", report},
          {"uniqStarted", uniq},  {"force_full_quad", whole}};
}

// Drives a whole load on the scheduled-load route; returns the page count.
int load(EngineWorld& w, const std::string& report, bool whole = true) {
  // One application serves the whole load. Only the first page carries uniqStarted 1, which begins
  // the load; later pages carry 0 and go on from last_id, since a repeated 1 would ask for a new
  // start each time.
  auto app = w.app("scheduler");
  long long last_id = 0;
  for (int pages = 1; pages < 20; ++pages) {
    auto a = EngineWorld::post(*app, "/orvalis360/carga-agendada",
                               page_body(report, last_id, pages == 1 ? 1 : 0, whole));
    EXPECT_EQ(a.status, 200) << a.text;
    // The expectation above has already failed the test; returning here keeps the code from
    // reading last_id out of an error answer.
    if (a.status != 200) return pages;
    last_id = a.body["last_id"].get<long long>();
    if (a.body["controle_atualizacao"]["status"] == "success") return pages;
  }
  // Nineteen pages without success. The value matches no page count that the tests expect, so a
  // load that never ends shows up as a failure instead of a hang.
  return 99;
}

// The report's dashboard as the panel reads it (public route, cached read).
quorvel::testing::EngineAnswer cached_read(EngineWorld& w, const std::string& report) {
  // Each call builds a new public application, so a cache hit on the second read cannot come from
  // a member of the first one.
  auto pub = w.app("public");
  ordered_json read = page_body(report, 0, 0);
  read["page_cache"] = true;
  return EngineWorld::post(*pub, "/orvalis360", read);
}

// The nominal rows of a report as one string, in list order. The cols argument is pasted in as an
// SQL expression. A NULL anywhere in it makes the whole concatenation NULL, and string_agg then
// drops that row without a trace, so callers wrap nullable columns in COALESCE.
std::string rows_of(EngineWorld& w, const std::string& report, const std::string& cols) {
  return w.own_scalar("SELECT string_agg(" + cols + ", ' | ' ORDER BY order_by, source_key) FROM "
                      "orvalis_360_emulti_nominal_mun WHERE report = '" + report + "'");
}

// One entry for each stored team and month, as month, INE, numerator/denominator=percentage and
// class, all of one team before the next. A month in which a team's window holds nothing has no
// entry: eMulti Sul starts in June.
std::string aggregates_of(EngineWorld& w, const std::string& report) {
  return w.own_scalar("SELECT string_agg(competencia || ' ' || nu_ine || ' ' || numerador || '/' || denominador || '=' || "
                      "percentual || ' ' || classificacao, ' | ' ORDER BY nu_ine, competencia) FROM orvalis_360_emulti_mun "
                      "WHERE report = '" + report + "'");
}

// Every test runs on its own databases, so loads and edits do not reach the next one. The
// environment override is declared before the world and so is in place while the world is built
// and until it is gone.
class EmultiEndToEnd : public ::testing::Test {
protected:
  void SetUp() override { write_municipality(world); }
  ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
  EngineWorld world;
};

}  // namespace

// Follows M1 from load to screen. A person counts once for each team, and a month looks at its own
// records and those of the three months before it, so one attendance feeds several months.
TEST_F(EmultiEndToEnd, M1LoadRowsAggregatesDashboardAndList) {
  // The nine rows below fill exactly three pages of three, and the third, though full, already
  // reports success; no empty fourth page is needed.
  EXPECT_EQ(load(world, o::EMULTI_M1), 3);
  // An attendance gives one row, while a collective activity gives one for each identified
  // participant, keyed by activity, team and the document the participation carried. So Eva's key
  // holds the unknown CNS although her CPF found her.
  EXPECT_EQ(rows_of(world, o::EMULTI_M1, "source_key || ' ' || nu_ine || ' ' || COALESCE(nu_micro_area, '-')"),
            "m1-ai:1 0000000101 07 | m1-ai:2 0000000101 07 | m1-ai:3 0000000102 07 | m1-ai:4 0000000101 - | "
            "m1-ai:9 0000000101 - | m1-ai:11 0000000101 07 | m1-ac:500:0000000101:52998224725 0000000101 - | "
            "m1-ac:500:0000000101:700000000009999 0000000101 - | m1-ac:500:0000000101:" + ANA_CNS + " 0000000101 07");
  // The attendance credited to the second slot keeps the first slot's occupation in its details.
  EXPECT_EQ(world.own_scalar("SELECT detalhes->>'cbo_principal' || ' ' || nu_cbo FROM orvalis_360_emulti_nominal_mun "
                             "WHERE source_key = 'm1-ai:4'"),
            "225142 251510");
  // Eva was found by her CPF: her CNS matched no one.
  EXPECT_EQ(world.own_scalar("SELECT no_cidadao || ' ' || co_fat_cidadao_pec || ' ' || (detalhes->>'co_cidadao') FROM "
                             "orvalis_360_emulti_nominal_mun WHERE source_key LIKE 'm1-ac:500:0000000101:7000%'"),
            "=Eva; \"Souza\" 104 1004");
  // Windows as the rule states them; the new occupation (Davi, 1 August) never counts before December 2025.
  EXPECT_EQ(aggregates_of(world, o::EMULTI_M1),
            "2025-05 0000000101 1.00/1.00=1.00 Regular | 2025-06 0000000101 6.00/3.00=2.00 Suficiente | "
            "2025-07 0000000101 7.00/3.00=2.33 Bom | 2025-08 0000000101 7.00/3.00=2.33 Bom | "
            "2025-06 0000000102 1.00/1.00=1.00 Regular | 2025-07 0000000102 1.00/1.00=1.00 Regular | "
            "2025-08 0000000102 1.00/1.00=1.00 Regular");

  // July has 7 attendances over 3 persons for eMulti Norte and 1 over 1 for eMulti Sul, so the
  // totals are 8 and 4. Ana counts in both teams. The percentage is not 8/4 but the mean of the
  // two teams' monthly means.
  auto dash = cached_read(world, o::EMULTI_M1);
  ASSERT_EQ(dash.status, 200) << dash.text;
  const auto& t = dash.body["totals"];
  EXPECT_EQ(t["numerador"], 8.0);  // the month with the most attendances (July)
  EXPECT_EQ(t["denominador"], 4.0);
  EXPECT_EQ(t["percentual"], 1.46);  // mean of the team means (1.915 and 1.0)
  EXPECT_EQ(t["classificacao"], "Suficiente");
  EXPECT_EQ(t["equipes"], 2);
  EXPECT_EQ(dash.body["competencias"][1]["percentual"], 1.75);  // June: 7 over 4 persons
  EXPECT_EQ(dash.body["dashboard_cache"]["hit"], false);
  EXPECT_EQ(dash.body["controle_indicador"]["status"], "success");
  // The first read computed and stored the dashboard, so the second one has to find it, with no
  // refresh waiting.
  auto again = cached_read(world, o::EMULTI_M1);
  EXPECT_EQ(again.body["dashboard_cache"]["hit"], true);
  EXPECT_EQ(again.body["dashboard_cache"]["pending_refresh"], false);
  EXPECT_EQ(nlohmann::json(again.body["totals"]), nlohmann::json(t));  // stored as JSONB: keys come back sorted

  auto pub = world.app("public");
  ordered_json list = page_body(o::EMULTI_M1, 0, 0);
  list["origem"] = "nominal";
  // July's window runs from 1 April to 31 July. The list folds its records into one row for each
  // person and team: Ana has attendances 1, 2 and 11 and activity 500 in eMulti Norte, which makes
  // 4, and attendance 3 in eMulti Sul, which makes 1.
  list["formData"] = {{"competenciaForm", "2025-07"}};
  list["order"] = ordered_json::array({{{"column", 6}, {"dir", "desc"}}});
  list["draw"] = 3;
  list["length"] = 25;
  auto page = EngineWorld::post(*pub, "/orvalis360", list);
  ASSERT_EQ(page.status, 200) << page.text;
  EXPECT_EQ(page.body["draw"], 3);
  EXPECT_EQ(page.body["recordsTotal"], 4);
  EXPECT_EQ(page.body["recordsFiltered"], 4);
  std::vector<std::string> got;
  for (const auto& r : page.body["data"])
    got.push_back(r["no_cidadao"].get<std::string>() + " " + r["nu_ine"].get<std::string>() + " " +
                  std::to_string(static_cast<int>(r["count_a"].get<double>())) + " " + r["competencia"].get<std::string>());
  // Sorted by the count, highest first. The last two rows both have 1, so this also fixes the
  // order of equal counts.
  EXPECT_EQ(got, (std::vector<std::string>{"Ana Conceição 0000000101 4 2025-07", "bruno araújo 0000000101 2 2025-07",
                                           "Ana Conceição 0000000102 1 2025-07", "=Eva; \"Souza\" 0000000101 1 2025-07"}));
  EXPECT_EQ(page.body["data"][0]["detalhes"]["janela_inicio"], "2025-04-01");
  EXPECT_EQ(page.body["config"]["label"], "M1 - Media de atendimentos por pessoa pela eMulti");
  list["formData"]["equipeForm"] = "0000000102";
  auto narrowed = EngineWorld::post(*pub, "/orvalis360", list);
  // The team filter narrows recordsFiltered only; recordsTotal still counts the chosen month's
  // four rows.
  EXPECT_EQ(narrowed.body["recordsTotal"], 4);
  EXPECT_EQ(narrowed.body["recordsFiltered"], 1);

  // Names sort as a reader reads them, whatever their case and accents
  // (the own database sorts by bytes); equal names keep the id order, page
  // after page.
  const std::string rename =
      "UPDATE orvalis_360_emulti_nominal_mun SET no_cidadao = CASE no_cidadao WHEN 'bruno araújo' THEN 'ana brandão' "
      "WHEN '=Eva; \"Souza\"' THEN 'Vinícius dos Santos' WHEN 'ana brandão' THEN 'bruno araújo' "
      "WHEN 'Vinícius dos Santos' THEN '=Eva; \"Souza\"' ELSE no_cidadao END";
  // The CASE swaps the names in pairs, so running the same statement again restores them. In byte
  // order capital letters come first and Ana Conceição would precede ana brandão; a reader expects
  // the opposite.
  world.own_exec(rename);
  list["formData"] = {{"competenciaForm", "2025-07"}};
  list["order"] = ordered_json::array({{{"column", 1}, {"dir", "asc"}}});
  // Changes the shared list request, so start and length stay as the last call left them until
  // they are reset below.
  const auto names_of = [&](int start, int length) {
    list["start"] = start;
    list["length"] = length;
    auto sorted = EngineWorld::post(*pub, "/orvalis360", list);
    EXPECT_EQ(sorted.status, 200) << sorted.text;
    std::vector<std::string> out;
    for (const auto& r : sorted.body["data"])
      out.push_back(r["no_cidadao"].get<std::string>() + " " + r["nu_ine"].get<std::string>());
    return out;
  };
  EXPECT_EQ(names_of(0, 25), (std::vector<std::string>{"ana brandão 0000000101", "Ana Conceição 0000000101",
                                                       "Ana Conceição 0000000102", "Vinícius dos Santos 0000000101"}));
  // The page begins and ends inside the sorted list and holds both rows of the same name, which a
  // sort without a tie-break could repeat or lose between pages.
  EXPECT_EQ(names_of(1, 2), (std::vector<std::string>{"Ana Conceição 0000000101", "Ana Conceição 0000000102"}));
  list["order"] = ordered_json::array({{{"column", 1}, {"dir", "desc"}}});
  // Descending order turns the names round but not the ties: the first Ana row is still that of
  // eMulti Norte.
  EXPECT_EQ(names_of(0, 2), (std::vector<std::string>{"Vinícius dos Santos 0000000101", "Ana Conceição 0000000101"}));
  world.own_exec(rename);  // the names back
  list.erase("start");
  list["length"] = 25;

  // A person of the window none of whose records is an attendance: her
  // numerator is a whole 0 in the file, like the other lists' cells.
  world.own_exec(
      "INSERT INTO orvalis_360_emulti_nominal_mun SELECT (jsonb_populate_record(NULL::orvalis_360_emulti_nominal_mun, "
      "to_jsonb(r) || jsonb_build_object('id', (SELECT MAX(id) + 100 FROM orvalis_360_emulti_nominal_mun), "
      "'source_key', 'm1-sem-atendimento', 'no_cidadao', 'Zeca Sem Atendimento', 'nu_cpf_cidadao', NULL, "
      "'nu_cns_cidadao', '898000000000005', 'co_fat_cidadao_pec', 0, 'detalhes', '{}'::jsonb, "
      "'is_numerador', FALSE, 'quantidade', 1, 'dt_registro', '2025-07-15'))).* FROM orvalis_360_emulti_nominal_mun r "
      "WHERE source_key = 'm1-ai:1'");
  // The request still asks for names in descending order, which would put Zeca first, yet Ana's
  // row is expected on the first line, so the file is in an order of its own.
  list["formData"] = {{"competenciaForm", "2025-07"}};
  list["export_csv"] = true;
  auto csv = EngineWorld::post(*pub, "/orvalis360", list);
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.response.headers.value("content-type"), "text/csv; charset=utf-8");
  const std::string disposition = csv.response.headers.value("content-disposition");
  EXPECT_EQ(disposition.rfind("attachment; filename=\"orvalis_360_m1_media_atendimentos_lista_nominal_", 0), 0u);
  std::istringstream lines(csv.text);
  std::string header, line;
  std::getline(lines, header);
  EXPECT_EQ(header,
            "\xEF\xBB\xBFRelatorio;Competencia;Data;Cidadao;CPF;CNS;Nascimento;Idade;Unidade;CNES;Equipe;INE;"
            "Profissional;CBO;Procedimento;Descricao procedimento;Tipo registro;Quantidade;"
            "Atendimentos individuais e coletivos;Pessoas atendidas nos ultimos 4 meses;Detalhes");
  std::vector<std::string> body;
  while (std::getline(lines, line)) body.push_back(line);
  // The four persons of July's list and the one just added.
  ASSERT_EQ(body.size(), 5u);
  // The leading apostrophe makes a spreadsheet read the cell as text and not as a formula. The
  // name also holds the separator and quotes, so the cell is enclosed and its inner quotes are
  // doubled.
  EXPECT_NE(csv.text.find(";\"'=Eva; \"\"Souza\"\"\";"), std::string::npos);  // guarded and quoted
  const auto zeca = std::find_if(body.begin(), body.end(),
                                 [](const std::string& l) { return l.find(";Zeca Sem Atendimento;") != std::string::npos; });
  ASSERT_NE(zeca, body.end());
  EXPECT_NE(zeca->find(";AGREGADO_M1;0.00;0;1;\"{"), std::string::npos) << *zeca;
  world.own_exec("DELETE FROM orvalis_360_emulti_nominal_mun WHERE source_key = 'm1-sem-atendimento'");
  // An aggregated row is dated at the end of its month, and the age is taken from that: born on 15
  // January 1980, she is 45 on 31 July 2025. The empty cell before the CNS is her missing CPF.
  EXPECT_NE(body[0].find(";07/2025;2025-07-31;Ana Conceição;;" + ANA_CNS + ";1980-01-15;45;"), std::string::npos) << body[0];
  EXPECT_NE(body[0].find(";AGREGADO_M1;4.00;4.00;1;\"{\"\""), std::string::npos) << body[0];
  EXPECT_NE(body[0].find("\"\"atendimentos_4m\"\": 4.0,"), std::string::npos) << body[0];

  // A restart clears the open months' aggregates only: the first page
  // upserts its rows over the stored ones and the rest stay until their
  // pages come.
  world.own_exec("UPDATE orvalis_360_controle SET updated_at = NOW() - INTERVAL '3 hours', status = 'running'");
  auto sched = world.app("scheduler");
  auto first = EngineWorld::post(*sched, "/orvalis360/carga-agendada", page_body(o::EMULTI_M1, 0, 1));
  ASSERT_EQ(first.status, 200) << first.text;
  // All nine rows remain although the restarted load has read only its first page of three;
  // clearing them first would leave 3 here.
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM orvalis_360_emulti_nominal_mun WHERE report = '" +
                             std::string(o::EMULTI_M1) + "'"),
            "9");
}

// M2 counts actions, not persons: the denominator is every action in the four-month window and the
// numerator the shared ones. An activity is therefore a single row here, however many people took
// part.
TEST_F(EmultiEndToEnd, M2LoadRowsAggregatesAndDashboard) {
  // Eleven rows in pages of three: three full pages and a last one of two.
  EXPECT_EQ(load(world, o::EMULTI_M2), 4);
  // Attendances 2 and 11 are both listed, although the aggregates below count them as one action.
  EXPECT_EQ(rows_of(world, o::EMULTI_M2, "source_key || ' ' || COALESCE(nu_ine, '-') || ' ' || tipo_registro"),
            "m2-ai:1 0000000101 ATENDIMENTO_INDIVIDUAL | m2-ai:2 0000000101 ATENDIMENTO_INDIVIDUAL | "
            "m2-ai:3 0000000102 ATENDIMENTO_INDIVIDUAL | m2-ai:4 0000000101 ATENDIMENTO_INDIVIDUAL_COMPARTILHADO | "
            "m2-ai:9 0000000101 ATENDIMENTO_INDIVIDUAL | m2-ai:11 0000000101 ATENDIMENTO_INDIVIDUAL_COMPARTILHADO | "
            "m2-ac:500 0000000101 ATIVIDADE_COLETIVA_COMPARTILHADA | m2-ac:501 0000000102 ATIVIDADE_COLETIVA | "
            "m2-ac:502 0000000101 ATIVIDADE_COLETIVA_COMPARTILHADA | m2-cc:1 0000000101 COMPARTILHAMENTO_CUIDADO | "
            "m2-oi:1 0000000102 ATENDIMENTO_ODONTO_COMPARTILHADO");
  // The activity led by the family team counts for the eMulti team of its participant, by allocation.
  EXPECT_EQ(world.own_scalar("SELECT nu_cbo || ' ' || COALESCE(no_profissional, '-') FROM "
                             "orvalis_360_emulti_nominal_mun WHERE source_key = 'm2-ac:502'"),
            "251510 -");
  // The plain record of 12 June is counted once, as its shared twin.
  EXPECT_EQ(aggregates_of(world, o::EMULTI_M2),
            "2025-05 0000000101 0.00/1.00=0.00 Regular | 2025-06 0000000101 3.00/4.00=75.00 Otimo | "
            "2025-07 0000000101 5.00/6.00=83.33 Otimo | 2025-08 0000000101 5.00/6.00=83.33 Otimo | "
            "2025-06 0000000102 1.00/3.00=33.33 Otimo | 2025-07 0000000102 1.00/3.00=33.33 Otimo | "
            "2025-08 0000000102 1.00/3.00=33.33 Otimo");
  // Unlike M1, the totals add the months: 0+3+5+5 and three times 1 make 16, and 1+4+6+6 and three
  // times 3 make 26. The percentage is again the mean of the team means, 60.415 and 33.33, and not
  // 16/26. June alone is a plain ratio over both teams, 4/7 or 57.14.
  auto dash = cached_read(world, o::EMULTI_M2);
  ASSERT_EQ(dash.status, 200) << dash.text;
  const auto& t = dash.body["totals"];
  EXPECT_EQ(t["numerador"], 16.0);
  EXPECT_EQ(t["denominador"], 26.0);
  EXPECT_EQ(t["percentual"], 46.87);
  EXPECT_EQ(dash.body["competencias"][1]["percentual"], 57.14);

  // A restart on the public route, page by page with full answers. A row
  // stored for the quadrimestre from before the window goes too.
  world.own_exec("INSERT INTO orvalis_360_emulti_nominal_mun (quadrimestre, report, report_label, competencia, "
                 "competencia_label, mes, ano, competencia_fim, order_by, source_key, dt_registro) VALUES ('Q2.2025', '" +
                 std::string(o::EMULTI_M2) + "', 'M2', '2025-01', '01/2025', 1, 2025, DATE '2025-01-31', 1, "
                 "'m2-ai:antiga', DATE '2025-01-10')");
  // The finished load is put back to running with an update time three hours old, the state of one
  // that stopped midway, before its first page is asked for again.
  world.own_exec("UPDATE orvalis_360_controle SET updated_at = NOW() - INTERVAL '3 hours', status = 'running'");
  ordered_json restart = page_body(o::EMULTI_M2, 0, 1);
  auto sched = world.app("scheduler");
  auto first = EngineWorld::post(*sched, "/orvalis360/carga-agendada", restart);
  // The processed count starts again from this page instead of adding to the eleven rows of the
  // finished load.
  EXPECT_EQ(first.body["page_rows"], 3);
  EXPECT_EQ(first.body["processed_rows"], 3);
  // Only the rows the page read again are stored for now: the restart cleared them all.
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM orvalis_360_emulti_nominal_mun WHERE report = '" +
                             std::string(o::EMULTI_M2) + "'"),
            "3");
}

// A load run after May is closed reads from the window of June (March
// onwards) and rebuilds June to August only: the February record, which
// only May's window (February to May) counts, stays listed, and May's list
// rows still add up to May's dashboard figure.
TEST_F(EmultiEndToEnd, M2LoadKeepsTheRowsOnlyAClosedMonthCounts) {
  // Same people and team as attendance 1, but on 15 February, the month in which May's window
  // opens.
  world.pec_exec("INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, co_dim_profissional_1, "
                 "co_dim_profissional_2, co_dim_cbo_1, co_dim_cbo_2, co_dim_unidade_saude_1, co_dim_unidade_saude_2, "
                 "co_dim_equipe_1, co_dim_equipe_2, co_dim_tempo, co_fat_cidadao_pec, nu_uuid_ficha, "
                 "st_conduta_manter_observacao, co_dim_prof_finalizador_obs, co_dim_cbo_finalizador_obs, "
                 "co_dim_ubs_finalizador_obs, co_dim_equipe_finalizador_obs, co_dim_tp_particip_cidadao, "
                 "co_dim_tp_particip_prof_conv, st_nasf, co_mchat_risco, co_mchat_rf_risco) VALUES " +
                 ai(12, 100, 2, 2, 2, 1, 1, 1, 2, 1, 20250215));
  // The whole load stores May's aggregate and the February row, which the second, partial load
  // must then leave alone.
  load(world, o::EMULTI_M2);
  // Fixes the engine's day at 20 June 2025 for the rest of the test. The destructor resets it even
  // when an ASSERT leaves the test early; otherwise later tests in the same process would run on
  // that day.
  struct ClosedMay {
    ClosedMay() { o::detail::set_generation_day(o::Date{std::chrono::year{2025} / 6 / 20}); }
    ~ClosedMay() { o::detail::set_generation_day(std::nullopt); }
  } closed_may;
  load(world, o::EMULTI_M2, false);
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM orvalis_360_emulti_nominal_mun WHERE source_key = 'm2-ai:12'"), "1");

  auto dash = cached_read(world, o::EMULTI_M2);
  ASSERT_EQ(dash.status, 200) << dash.text;
  // Stays null unless May's entry for eMulti Norte is found, which the assertion after the loop
  // detects.
  ordered_json may;
  for (const auto& e : dash.body["data"])
    if (e["competencia"] == "2025-05" && e["nu_ine"] == "0000000101") may = e;
  ASSERT_TRUE(may.is_object()) << dash.text;
  EXPECT_EQ(may["numerador"], 0.0);
  EXPECT_EQ(may["denominador"], 2.0);  // 15 February and 10 May

  ordered_json list = page_body(o::EMULTI_M2, 0, 0);
  list["origem"] = "nominal";
  // No month is chosen, so the list covers the quadrimestre's rows and the loop below picks out
  // those of May's window itself.
  list["formData"] = {{"equipeForm", "0000000101"}};
  list["length"] = 500;
  auto page = EngineWorld::post(*world.app("public"), "/orvalis360", list);
  ASSERT_EQ(page.status, 200) << page.text;
  double num = 0, den = 0;
  std::vector<std::string> dates;
  for (const auto& r : page.body["data"]) {
    const std::string day = r["dt_registro"].get<std::string>().substr(0, 10);
    // Dates written year first compare correctly as text. Both ends of the window, 1 February and
    // 31 May, are included.
    if (day < "2025-02-01" || day > "2025-05-31") continue;
    dates.push_back(day);
    num += o::as_number(r["count_a"]);
    den += o::as_number(r["count_b"]);
  }
  std::sort(dates.begin(), dates.end());
  EXPECT_EQ(dates, (std::vector<std::string>{"2025-02-15", "2025-05-10"}));
  EXPECT_EQ(num, may["numerador"].get<double>());
  EXPECT_EQ(den, may["denominador"].get<double>());
}

// The synthetic municipality, on the reference DDL with its foreign keys, in
// the PEC's own conventions, loads through the scheduled-load route.
TEST(EmultiSyntheticMunicipality, LoadsFromTheGeneratedPec) {
  ScopedEnv mode("ORVALIS_APP_MODE", nullptr);
  EngineWorld world("_mun", "3550308", true);
  quorvel::testing::SyntheticOptions options;
  options.end_date = "2025-08-31";  // the figures below are of this history
  options.pessoas = 1500;
  options.seed = 7;
  // The world has already created the tables, so the generator only fills them.
  options.create_schema = false;
  auto made = quorvel::testing::generate_synthetic_municipality(world.pec.name(), options);
  EXPECT_EQ(made.pessoas, 1500);
  // More citizen rows than persons, because some persons have several; the grouped count further
  // down checks that such repeats exist.
  EXPECT_GT(made.cidadao_pec, 1500);
  EXPECT_GT(made.atendimentos, 0);
  EXPECT_GT(made.participacoes, 0);
  // A day row for every day key, dimension row 1 "nao informado", keys with leading zeros, padded CNS,
  // some facts without a citizen and valid document numbers.
  EXPECT_EQ(world.pec_scalar("SELECT COUNT(*) FROM tb_fat_atendimento_individual a LEFT JOIN tb_dim_tempo t ON "
                             "t.co_seq_dim_tempo = a.co_dim_tempo WHERE t.co_seq_dim_tempo IS NULL"),
            "0");
  EXPECT_EQ(world.pec_scalar("SELECT no_cbo FROM tb_dim_cbo WHERE co_seq_dim_cbo = 1"), "NÃO INFORMADO");
  EXPECT_EQ(world.pec_scalar("SELECT COUNT(*) FROM tb_equipe WHERE nu_ine LIKE '000%' AND length(nu_ine) = 10"),
            world.pec_scalar("SELECT COUNT(*) FROM tb_equipe"));
  EXPECT_NE(world.pec_scalar("SELECT COUNT(*) FROM tb_fat_cidadao_pec WHERE co_cidadao IS NULL"), "0");
  EXPECT_NE(world.pec_scalar("SELECT COUNT(*) FROM (SELECT co_cidadao FROM tb_fat_cidadao_pec GROUP BY co_cidadao "
                             "HAVING COUNT(*) > 1) m"),
            "0");
  EXPECT_EQ(world.pec_scalar("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = "
                             "'tb_fat_atendimento_individual'::regclass AND attname = 'nu_cns'"),
            "character(15)");
  const std::string cpf = world.pec_scalar("SELECT nu_cpf_cidadao FROM tb_fat_cidadao_pec WHERE nu_cpf_cidadao IS "
                                           "NOT NULL ORDER BY 1 LIMIT 1");
  EXPECT_TRUE(quorvel::testing::cpf_is_valid(cpf)) << cpf;
  // The first digit tells definitive numbers (1 and 2) from provisional ones (7, 8 and 9), whose
  // check digits are built differently. A digit that no citizen has is passed over.
  for (const char* lead : {"1", "2", "7", "8", "9"}) {
    const std::string cns = world.pec_scalar(std::string("SELECT nu_cns FROM tb_fat_cidadao_pec WHERE nu_cns LIKE '") +
                                             lead + "%' LIMIT 1");
    if (!cns.empty()) {
      EXPECT_TRUE(quorvel::testing::cns_is_valid(cns)) << cns;
    }
  }
  // Checks both generators directly, whatever kinds of number the municipality happened to get.
  // The wrong CPF after them shows that the check can also reject.
  EXPECT_TRUE(quorvel::testing::cns_is_valid(quorvel::testing::cns_definitive_from(12345678901ULL)));
  EXPECT_TRUE(quorvel::testing::cns_is_valid(quorvel::testing::cns_provisional_from(98765432101234ULL)));
  EXPECT_FALSE(quorvel::testing::cpf_is_valid("12345678900"));

  // The page body is written for the small municipality; the quadrimestre and the page size are
  // replaced, as pages of 3 would be far too many here.
  ordered_json body = page_body(o::EMULTI_M1, 0, 1);
  body["quad"] = "Q1.2025";
  body["limit"] = 100;
  auto app = world.app("scheduler");
  long long last_id = 0;
  int pages = 0;
  std::string status;
  // The same paging as in load, with a cap of 50 so that a load that never succeeds ends in a
  // failed expectation on the status.
  while (status != "success" && pages < 50) {
    body["last_id"] = last_id;
    body["uniqStarted"] = pages == 0 ? 1 : 0;
    auto a = EngineWorld::post(*app, "/orvalis360/carga-agendada", body);
    ASSERT_EQ(a.status, 200) << a.text;
    last_id = a.body["last_id"].get<long long>();
    status = a.body["controle_atualizacao"]["status"];
    ++pages;
  }
  EXPECT_EQ(status, "success");
  // More than one page, so the cursor was carried over at least once on generated data.
  EXPECT_GT(pages, 1);
  EXPECT_NE(world.own_scalar("SELECT COUNT(*) FROM orvalis_360_emulti_mun WHERE report = 'm1_media_atendimentos'"), "0");
}
