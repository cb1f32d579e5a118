// One citizen's indicator context over hand-made published loads: every card,
// status, deadline, validity and progress below is worked out by hand from
// the indicator rules, for 15/03/2026 in Q1.2026.
#include "patient/patient_context.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "db/db.hpp"
#include "patient/oral_indicators.hpp"
#include "patient/pbf_indicator.hpp"
#include "patient/practice_rules.hpp"
#include "settings/store.hpp"
#include "pec/pool.hpp"
#include "support/patient_world.hpp"
#include "support/pec_fixture.hpp"

namespace pt = quorvel::patient;
using pt::ordered_json;
using quorvel::testing::PatientWorld;

namespace {

// Bare digits, as the tables store them. The SQL below repeats these literals, so a change here
// has to be made there too.
constexpr const char* CPF = "12345678909";
constexpr const char* CNS = "898001234567891";
// Must equal the nu_cns_profissional in the oral health rows, since B1 and B2 are matched to the
// attending dentist through it.
constexpr const char* DENTIST = "702000000000001";

// Maria: a pregnant woman of team ESF Centro, registered with CPF and CNS.
void seed_citizen(const PatientWorld& w) {
  // The CPF fills both of its columns, but the CNS only one, so the lookup has to accept the CNS
  // from nu_cns while nu_cns_cidadao is null.
  w.exec("INSERT INTO public.tb_dados_vinculo_acomp_talvane_exemplo (co_seq_cidadao, no_cidadao, nu_cpf, nu_cns, "
         "nu_cpf_cidadao, nu_cns_cidadao, dt_nascimento, nu_ine, no_equipe, nu_cnes, no_unidade_saude, nu_micro_area) "
         "VALUES (501, 'Maria da Silva', '12345678909', '898001234567891', '12345678909', NULL, '1990-06-20', "
         "'0001234567', 'ESF Centro', '2077469', 'UBS Centro', '03')");
}

// C3: the published generation g1 (a ready one, g0, is never read).
void seed_c3(const PatientWorld& w) {
  // The unpublished g0 has the later updated_at, so choosing by recency alone would pick it. Its
  // cut-off date and its 38 rows would then show up in the load details of the card.
  w.exec("INSERT INTO public.orvalis_360_integral_geracoes_exemplo (report, quadrimestre, generation_id, data_corte, "
         "status, total_rows, published, published_at, updated_at) VALUES "
         "('c3_acompanhamento_integral', 'Q1.2026', 'g1', '2026-03-01', 'success', 40, TRUE, "
         "'2026-03-02 06:00:00+00', '2026-03-02 06:00:00+00'), "
         "('c3_acompanhamento_integral', 'Q1.2026', 'g0', '2026-02-01', 'ready', 38, FALSE, NULL, "
         "'2026-03-09 06:00:00+00')");
  const std::string columns =
      "generation_id, published, quadrimestre, data_corte, competencia, competencia_label, order_by, nu_cpf_cidadao, "
      "dt_nascimento, dt_dum, dt_parto, fim_gestacao_estimado, dt_fim_puerperio, dt_primeira_consulta, "
      "ig_primeira_consulta, elegivel_indicador, pratica_a_ok, pratica_e_dispensada, pratica_k_ok, count_c3_fai_b, "
      "count_c3_fai_c, count_c3_fp_c, count_c3_g_sifilis_1t, count_c3_g_hiv_1t, count_c3_g_hbv_1t, count_c3_g_hcv_1t, "
      "count_c3_fao_k, status_a, status_b, status_c, status_d, status_e, status_f, status_g, status_h, status_i, "
      "status_j, status_k, acoes_sugeridas, status_praticas, pontos";
  // Statuses for practices a to k, in order. The last one has capitals and blanks on purpose: it
  // must still count as achieved, or the nine points of k would be lost.
  const std::string practices =
      "'alcancado', 'ainda_pode_alcancar', 'ainda_pode_alcancar', 'ainda_pode_alcancar', 'dispensado', "
      "'ainda_nao_aplicavel', 'ainda_pode_alcancar', 'ainda_nao_aplicavel', 'ainda_nao_aplicavel', "
      "'ainda_nao_aplicavel', ' ALCANCADO '";
  // Both generations get the same citizen row, and both rows are flagged as published. They differ
  // only in generation_id, so the generation table has to decide which one counts.
  for (const char* generation : {"g1", "g0"}) {
    // Suggested actions come in two shapes: a list whose practice letter may be untidy (" B ") and
    // an object keyed by letter. The action for b becomes the recommendation of the card, and the
    // one for c is found in the object. Of the four first-trimester exams, HIV and HCV have a
    // count of 0 and are the ones reported as missing.
    w.exec("INSERT INTO public.orvalis_360_c3_integral_exemplo (" + columns + ") VALUES ('" + generation +
           "', TRUE, 'Q1.2026', '2026-03-01', '2026-03', 'Mar/2026', 7, '12345678909', '1990-06-20', '2026-01-01', "
           "'2026-10-08', TRUE, '2026-11-19', '2026-02-05', 5.00, TRUE, TRUE, TRUE, TRUE, 3, 2, 1, 1, 0, 2, 0, 1, " +
           practices +
           ", '[{\"pratica\": \" B \", \"acao\": \"Agendar consulta de pré-natal.\"}, "
           "{\"pratica\": \"g\", \"acao\": \"Solicitar exames.\"}]', "
           "'{\"c\": {\"label\": \"c\", \"status\": \"x\", \"acao\": \"Aferir PA.\"}}', 19)");
  }
}

// C4 loaded without rows, C5 with the citizen, C6 never loaded, C7 with
// someone else only.
void seed_care_lines(const PatientWorld& w) {
  // A control entry without any nominal row: the load worked and found nobody, so C4 is hidden
  // without a warning. C6 gets no entry at all and does produce one.
  w.control("c4_diabetes");
  w.control("c5_hipertensao", "success", "2026-03-11 05:00:00+00");
  w.control("c7_prevencao_cancer");
  const std::string head =
      "INSERT INTO public.orvalis_360_linha_cuidado_exemplo (quadrimestre, report, report_label, competencia, "
      "competencia_label, mes, ano, competencia_fim, order_by, nu_cpf_cidadao, nu_cns_cidadao, dt_nascimento, "
      "elegivel_indicador, pratica_a_ok, pratica_c_ok, count_a, count_d, visitas_intervalo_dias, pontos, detalhes) "
      "VALUES ";
  // The January row carries only the CPF and the February row only the CNS, so both documents must
  // be searched before the newest month is chosen. Stopping at the CPF would show January, with no
  // points at all. The C7 row belongs to another CPF and must not make a card.
  w.exec(head +
         "('Q1.2026', 'c5_hipertensao', 'C5', '2026-01', 'Jan/2026', 1, 2026, '2026-01-31', 1, '12345678909', NULL, "
         "'1990-06-20', TRUE, FALSE, FALSE, 0, 0, 0, 0, '{}'), "
         "('Q1.2026', 'c5_hipertensao', 'C5', '2026-02', 'Fev/2026', 2, 2026, '2026-02-28', 1, NULL, "
         "'898001234567891', '1990-06-20', TRUE, TRUE, TRUE, 2, 1, 0, 50, "
         "'{\"validade_praticas\": {\"a\": {\"ultima_data\": \"2025-12-10\", \"janela_meses\": 6}, "
         "\"c\": {\"ultima_data\": \"2025-01-31\", \"janela_meses\": 12}}}'), "
         "('Q1.2026', 'c7_prevencao_cancer', 'C7', '2026-02', 'Fev/2026', 2, 2026, '2026-02-28', 2, '99988877766', "
         "NULL, '1980-01-01', TRUE, TRUE, TRUE, 1, 0, 0, 50, '{}')");
}

// B1 and B2 by the attending dentist, B3 and B5 procedures, B4 never loaded,
// B6 with someone else only.
void seed_oral_health(const PatientWorld& w) {
  for (const char* report : {"b1_primeira_consulta", "b2_tratamento_concluido", "b3_taxa_exodontia",
                             "b5_procedimentos_preventivos", "b6_tratamento_restaurador"}) {
    w.control(report);
  }
  const std::string head =
      "INSERT INTO public.orvalis_360_bucal_nominal_exemplo (quadrimestre, report, report_label, competencia, "
      "competencia_label, mes, ano, competencia_fim, order_by, source_key, dt_registro, nu_cpf_cidadao, "
      "nu_cns_cidadao, dt_nascimento, nu_ine, is_numerador, is_denominador, detalhes) VALUES ";
  // Fills four columns of the head in a row: CPF, CNS, birth date, and nothing for the team, which
  // each row adds itself.
  const std::string mine = "'12345678909', NULL, '1990-06-20'";
  const std::string dentist = "'{\"nu_cns_profissional\": \"702000000000001\"}'";
  // The rows rely on dates around 15/03/2026: one B5 procedure lies before that day and one after
  // it, and the B2 rows sit in earlier quadrimestres, so reading only Q1.2026 would miss them.
  w.exec(head +
         // B1: population row of the dentist this month, first consultation last month, and a later one by
         // another dentist that does not count.
         "('Q1.2026', 'b1_primeira_consulta', 'B1', '2026-03', 'Mar/2026', 3, 2026, '2026-03-31', 1, 'pop:501', NULL, " +
         mine + ", '0001234567', FALSE, TRUE, '{\"nu_cns_profissional\": \"702000000000001\", "
                "\"passivel_primeira_consulta\": true}'), "
         "('Q1.2026', 'b1_primeira_consulta', 'B1', '2026-02', 'Fev/2026', 2, 2026, '2026-02-28', 2, 'num:1', "
         "'2026-02-12', " + mine + ", '0001234567', TRUE, FALSE, " + dentist + "), "
         "('Q1.2026', 'b1_primeira_consulta', 'B1', '2026-03', 'Mar/2026', 3, 2026, '2026-03-31', 3, 'num:2', "
         "'2026-03-05', " + mine + ", '0001234567', TRUE, FALSE, '{\"nu_cns_profissional\": \"702000000000999\"}'), "
         // B2: an older episode opened in June 2025 and concluded in September.
         "('Q2.2025', 'b2_tratamento_concluido', 'B2', '2025-06', 'Jun/2025', 6, 2025, '2025-06-30', 1, 'den:1', "
         "'2025-06-10', " + mine + ", '0001234567', FALSE, TRUE, " + dentist + "), "
         "('Q3.2025', 'b2_tratamento_concluido', 'B2', '2025-09', 'Set/2025', 9, 2025, '2025-09-30', 2, 'num:1', "
         "'2025-09-01', " + mine + ", '0001234567', TRUE, FALSE, '{\"nu_cns_profissional\": \"702000000000001\", "
                "\"dt_primeira_consulta_12m\": \"2025-06-10\"}'), "
         // B3: a counted extraction; B5: a preventive procedure, and one dated after today.
         "('Q1.2026', 'b3_taxa_exodontia', 'B3', '2026-03', 'Mar/2026', 3, 2026, '2026-03-31', 1, 'num:1', "
         "'2026-03-03', " + mine + ", '0001234567', TRUE, FALSE, '{}'), "
         "('Q1.2026', 'b5_procedimentos_preventivos', 'B5', '2026-03', 'Mar/2026', 3, 2026, '2026-03-31', 1, 'num:1', "
         "'2026-03-10', " + mine + ", '0001234567', TRUE, FALSE, '{}'), "
         "('Q1.2026', 'b5_procedimentos_preventivos', 'B5', '2026-03', 'Mar/2026', 3, 2026, '2026-03-31', 2, 'num:2', "
         "'2026-03-20', " + mine + ", '0001234567', TRUE, FALSE, '{}'), "
         "('Q1.2026', 'b6_tratamento_restaurador', 'B6', '2026-03', 'Mar/2026', 3, 2026, '2026-03-31', 1, 'num:1', "
         "'2026-03-04', '99988877766', NULL, '1980-01-01', '0001234567', TRUE, FALSE, '{}')");
}

// PBF: vigência 2026-01 saved for the client, one pregnant beneficiary row.
void seed_pbf(const PatientWorld& w) {
  // The period is stored here as 2026-01, while the beneficiary row and the load use 202601. Both
  // spellings have to lead to the same period.
  w.exec("INSERT INTO public.rl_integrador_exemplo (descricao, dbname, active) VALUES ('VIGENCIA_PBF', '2026-01', FALSE)");
  // The flags are free text with mixed case and blanks, such as ' sim '. Follow-up is done and
  // prenatal care is not, which leaves one of two conditionalities met.
  w.exec("INSERT INTO public.cd_beneficiario_pec_exemplo (cd_vigencia, cd_nis, cd_cpf, cd_nome, cd_dt_nasc, "
         "st_obrigatorio, st_acomp, dt_acomp, st_gestante, dt_dum, st_prenatal) VALUES ('202601', '{1}', "
         "'{12345678909}', 'MARIA DA SILVA', '1990-06-20', TRUE, ' sim ', '2026-02-20', 'SIM', '2026-01-01', 'NAO')");
  // This is the latest load time that the context reports, so it is also the value expected in
  // generated_at.
  w.pbf_complete("202601", "2026-03-14 03:00:00+00");
}

// Returns a pointer into the context, or null when the card is hidden. The context must outlive
// the pointer, so a temporary must not be passed in. Callers assert on the result before they
// dereference it.
const ordered_json* card_of(const ordered_json& context, const std::string& code) {
  for (const auto& card : context["indicadores"]) {
    if (card["codigo"] == code) return &card;
  }
  return nullptr;
}

// A missing practice yields a null JSON value, static so that the returned reference stays valid.
// Reading a key from it throws, but contains() on it is just false. A check that something is
// absent therefore needs a second check showing that the practice exists.
const ordered_json& practice_of(const ordered_json& card, const std::string& key) {
  for (const auto& practice : card["praticas"]) {
    if (practice["key"] == key) return practice;
  }
  static const ordered_json none;
  return none;
}

// The database writes the expected timestamp itself, so the text follows the same session time
// zone and format as the values under test.
std::string timestamp_text(const std::string& literal) {
  return (*quorvel::db::fetch_one("SELECT $1::timestamptz AS t", {literal}))["t"].get<std::string>();
}

// Pins today's date, on which ages, deadlines, open periods and the choice of current quadrimestre
// depend. Without it the hand-worked expectations would go stale as time passes.
class PatientContext : public ::testing::Test {
protected:
  void SetUp() override { pt::set_today(pt::Date{std::chrono::year(2026), std::chrono::March, std::chrono::day(15)}); }
  // Runs even when an assertion ended the test early, so the fixed date does not leak into later
  // tests.
  void TearDown() override { pt::set_today(std::nullopt); }
};

}  // namespace

TEST_F(PatientContext, CitizenWithRowsInEveryFamilyGetsTheHandComputedCards) {
  PatientWorld world;
  seed_citizen(world);
  seed_c3(world);
  seed_care_lines(world);
  seed_oral_health(world);
  seed_pbf(world);

  pt::ContextOptions options;
  options.professional_document = DENTIST;
  // Written with dots on purpose: the context must return only the digits.
  options.cnes = "2.077.469";
  options.include_pbf = true;
  // The document is also given with punctuation, while the tables hold bare digits.
  const ordered_json context = pt::build_patient_indicator_context("exemplo", "123.456.789-09", options);

  EXPECT_EQ(context["status"], "ok");
  EXPECT_EQ(context["quadrimestre"], "Q1.2026");
  EXPECT_EQ(context["cnes"], "2077469");
  EXPECT_EQ(context["profissional"]["documento"], "702 **** **** 0001");
  // Every document field is masked, including the one simply named cpf. The age is 35 because the
  // birthday in June has not come yet on 15/03/2026.
  EXPECT_EQ(context["cidadao"],
            ordered_json::parse(R"({"nome": "Maria da Silva", "documento": "***.456.789-**",
              "documento_masked": "***.456.789-**", "cpf": "***.456.789-**", "cns": "898 **** **** 7891",
              "data_nascimento": "1990-06-20", "nascimento": "20/06/1990", "idade": 35, "equipe": "ESF Centro",
              "ine": "0001234567", "unidade_saude": "UBS Centro", "unidade": "UBS Centro", "cnes": "2077469",
              "microarea": "03"})"));

  // Shown: B1, B2, B5, C3, C5 and PBF; hidden: B3 (a team rate), B4, B6, C2, C4, C6 and C7.
  std::vector<std::string> shown;
  for (const auto& card : context["indicadores"]) shown.push_back(card["codigo"].get<std::string>());
  EXPECT_EQ(shown, (std::vector<std::string>{"B1", "B2", "B5", "C3", "C5", "PBF"}));
  // Six shown and seven hidden make the thirteen indicators. B1 and B5 are met; B2, C3, C5 and PBF
  // are in progress. The three unavailable ones, B4, C2 and C6, are also among the seven hidden,
  // so these figures must not be added up.
  EXPECT_EQ(context["summary"], ordered_json::parse(R"({"total": 6, "aplicaveis": 6, "atendidos": 2,
              "em_acompanhamento": 4, "nao_atendidos": 0, "indisponiveis": 3, "ocultos_nao_aplicaveis": 7})"));
  // Hiding an unavailable card must not hide the reason, so each leaves a warning that starts with
  // its code. B6, C4 and C7 were loaded without this citizen and add none.
  EXPECT_EQ(context["warnings"],
            ordered_json::parse(R"(["B4: A carga concluída deste indicador de saúde bucal ainda não está disponível.",
              "C2: Não existe uma geração concluída e publicada para o quadrimestre atual.",
              "C6: A carga concluída deste indicador ainda não está disponível."])"));
  EXPECT_EQ(context["generated_at"], timestamp_text("2026-03-14 03:00:00+00"));

  const ordered_json* c3 = card_of(context, "C3");
  ASSERT_NE(c3, nullptr);
  EXPECT_EQ((*c3)["status"], "ainda_pode_alcancar");
  EXPECT_EQ((*c3)["percentual"], 20.88);  // a (10) and k (9) of 91 once e is exempt
  EXPECT_EQ((*c3)["pontuacao"], 19);
  EXPECT_EQ((*c3)["prazo"], "08/10/2026");
  // Eleven practices less the exempt e leave ten. Only a and k are achieved.
  EXPECT_EQ((*c3)["resumo"], "2 de 10 boas práticas aplicáveis alcançadas.");
  EXPECT_EQ((*c3)["recomendacao"], "Agendar consulta de pré-natal.");
  EXPECT_EQ((*c3)["carga"]["status"], "success");
  EXPECT_EQ((*c3)["carga"]["data_corte"], "2026-03-01");
  EXPECT_EQ((*c3)["carga"]["updated_at"], timestamp_text("2026-03-02 06:00:00+00"));
  // The row count of g1. A value of 38 would mean that g0 had been read.
  EXPECT_EQ((*c3)["carga"]["total_rows"], 40);
  const auto& a = practice_of(*c3, "a");
  // Twelve weeks, or 84 days, after the DUM of 01/01/2026.
  EXPECT_EQ(a["prazo"], "26/03/2026");
  EXPECT_EQ(a["validade_pontuacao"],
            "Não exige renovação neste ciclo; deixa de compor o acompanhamento na data estimada de 08/10/2026.");
  // From 01/01 to 05/02 is 35 days, which is 5,0 weeks with the Portuguese decimal comma.
  EXPECT_EQ(a["progresso"]["itens"][0]["texto"],
            "05/02/2026 — dentro da janela de 12 semanas · idade gestacional 5,0 semanas");
  EXPECT_EQ(practice_of(*c3, "b")["progresso"]["resumo"], "3 de 7 consultas de pré-natal; faltam 4 consultas de pré-natal.");
  EXPECT_EQ(practice_of(*c3, "c")["recomendacao"], "Aferir PA.");
  // The figure adds two columns, 2 from count_c3_fai_c and 1 from count_c3_fp_c.
  EXPECT_EQ(practice_of(*c3, "c")["progresso"]["resumo"],
            "3 de 7 registros de pressão arterial; faltam 4 registros de pressão arterial.");
  EXPECT_EQ(practice_of(*c3, "e")["status"], "dispensado");
  // This would also hold if the practice were missing; the status check just above rules that out.
  EXPECT_FALSE(practice_of(*c3, "e").contains("progresso"));
  // Twenty weeks, or 140 days, after the DUM. The upper bound is the estimated end of the
  // pregnancy.
  EXPECT_EQ(practice_of(*c3, "f")["prazo"], "A partir de 21/05/2026, até 08/10/2026");
  const auto& g = practice_of(*c3, "g");
  EXPECT_EQ(g["prazo"], "02/04/2026");
  // The exams still missing are named here, taking precedence over the loaded action "Solicitar
  // exames.".
  EXPECT_EQ(g["recomendacao"], "Realizar/avaliar exames do 1º trimestre: HIV, HCV.");
  // Each exam counts once however often it was recorded: counts of 1, 0, 2 and 0 make 2 of 4, not
  // 3.
  EXPECT_EQ(g["progresso"]["resumo"], "2 de 4 exames; faltam 2 exames.");
  EXPECT_EQ(g["validade_pontuacao"],
            "Não pontua atualmente; observar a janela informada até 02/04/2026.");
  EXPECT_EQ(practice_of(*c3, "k")["status"], "alcancado");

  const ordered_json* c5 = card_of(context, "C5");
  ASSERT_NE(c5, nullptr);
  EXPECT_EQ((*c5)["status"], "ainda_pode_alcancar");
  // The 50 points of the February row. The January row would have given 0.
  EXPECT_EQ((*c5)["percentual"], 50);
  // The month analysed and the limit differ: the newest row is from February, but the quadrimestre
  // runs until the end of April.
  EXPECT_EQ((*c5)["prazo"], "Competência analisada: Fev/2026; limite do quadrimestre: 30/04/2026.");
  EXPECT_EQ((*c5)["resumo"], "2 de 4 boas práticas aplicáveis alcançadas na competência mais recente.");
  // The seeded row has no action text, so this recommendation has to come from the rules of the
  // indicator.
  EXPECT_EQ((*c5)["recomendacao"], "Preencher pressão sistólica e diastólica no atendimento ou procedimento.");
  EXPECT_EQ((*c5)["carga"]["competencia"], "2026-02");
  EXPECT_EQ((*c5)["carga"]["competencia_fim"], "2026-02-28");
  EXPECT_EQ((*c5)["carga"]["rows_processed"], 120);
  // Six months from 10/12/2025 end on 10/06/2026, the last day that counts. The text names the day
  // after it.
  EXPECT_EQ(practice_of(*c5, "a")["validade_pontuacao"],
            "Registro mais recente em 10/12/2025; deixa de pontuar em 11/06/2026 se não houver novo registro válido.");
  EXPECT_EQ(practice_of(*c5, "a")["progresso"]["resumo"], "2 de 1 consulta; requisito atendido.");
  EXPECT_EQ(practice_of(*c5, "b")["validade_pontuacao"], "Não pontua atualmente; realizar até 30/04/2026.");
  // Twelve months from 31/01/2025 end on 31/01/2026, so the day named is the first of the next
  // month.
  EXPECT_EQ(practice_of(*c5, "c")["validade_pontuacao"],
            "Registro mais recente em 31/01/2025; deixa de pontuar em 01/02/2026 se não houver novo registro válido.");
  const auto& visits = practice_of(*c5, "d")["progresso"];
  // This practice has two minimums that must both hold, so the summary states both. The figure in
  // "faltam" covers only the visits, 2 - 1 = 1, and the days appear as the second item.
  EXPECT_EQ(visits["resumo"], "1 visita(s) distinta(s); intervalo apurado de 0 dia(s). Mínimos: 2 visitas e 30 dias de intervalo.");
  EXPECT_EQ(visits["faltam"], 1);
  EXPECT_EQ(visits["itens"][1]["texto"], "0 de 30 dias — faltam 30 dias");

  const ordered_json* b1 = card_of(context, "B1");
  ASSERT_NE(b1, nullptr);
  EXPECT_EQ((*b1)["status"], "alcancado");
  EXPECT_EQ((*b1)["percentual"], 100.0);
  // The consultation of 05/03 is newer but belongs to another professional, so the February date
  // is the one reported.
  EXPECT_EQ((*b1)["resumo"], "Primeira consulta odontológica programática válida registrada em 12/02/2026.");
  // The month comes from the population row of March, even though the consultation that meets the
  // indicator took place in February.
  EXPECT_EQ((*b1)["prazo"],
            "Competência avaliada: Mar/2026, até 31/03/2026; acompanhamento do painel até 30/04/2026.");
  EXPECT_EQ(practice_of(*b1, "a")["validade_pontuacao"],
            "Registro realizado em 12/02/2026; não exige repetição para continuar válido na regra atual.");
  EXPECT_EQ(practice_of(*b1, "a")["evidencia"], "Registro válido localizado em 12/02/2026.");

  const ordered_json* b2 = card_of(context, "B2");
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ((*b2)["status"], "ainda_pode_alcancar");  // the newer episode, not the concluded one
  // The twelve monthly periods start with the month of the B1 itself: February 2026 is the first
  // and January 2027 the twelfth, hence its last day.
  EXPECT_EQ((*b2)["prazo"],
            "B1 realizado em 12/02/2026; concluir o tratamento até 31/01/2027, conforme a janela mensal de 12 meses do B2.");
  EXPECT_EQ(practice_of(*b2, "a")["evidencia"], "B1 localizado em 12/02/2026; sem conclusão vinculada.");
  EXPECT_EQ((*b2)["percentual"], 0.0);
  // The month of the first consultation that opened the episode, since the B2 rows themselves are
  // from 2025.
  EXPECT_EQ((*b2)["carga"]["competencia"], "2026-02");

  const ordered_json* b5 = card_of(context, "B5");
  ASSERT_NE(b5, nullptr);
  // The row dated 20/03 lies after the fixed date of 15/03 and must not be taken, although it is
  // the newer one.
  EXPECT_EQ((*b5)["resumo"], "Procedimento odontológico preventivo computado em 10/03/2026.");
  // The procedure counts for its own month only, so it lapses on the first day of the next.
  EXPECT_EQ(practice_of(*b5, "a")["validade_pontuacao"],
            "Pontua nesta competência e deixa de pontuar em 01/04/2026 se não houver novo registro na competência "
            "seguinte.");

  const ordered_json* pbf = card_of(context, "PBF");
  ASSERT_NE(pbf, nullptr);
  EXPECT_EQ((*pbf)["titulo"], "VUR id Ovave — 1ª Vigência 2026");
  EXPECT_EQ((*pbf)["status"], "ainda_pode_alcancar");
  EXPECT_EQ((*pbf)["status_label"], "Condicionalidades pendentes");
  // Follow-up is registered and prenatal care is not: one of two.
  EXPECT_EQ((*pbf)["percentual"], 50);
  EXPECT_EQ((*pbf)["perfil_pbf"], "Gestante");
  EXPECT_EQ((*pbf)["resumo"],
            "1 de 2 condicionalidades aplicáveis cumpridas. Perfil: Gestante. Acompanhamento obrigatório: Sim.");
  EXPECT_EQ((*pbf)["recomendacao"], "Registrar o acompanhamento pré-natal antes do fim da vigência.");
  // The first period of 2026 runs through June. The child test below moves the date to 1 July, one
  // day past this limit.
  EXPECT_EQ((*pbf)["prazo"], "Até 30/06/2026.");
  EXPECT_EQ(practice_of(*pbf, "a")["evidencia"], "Acompanhamento registrado em 20/02/2026.");
  EXPECT_EQ(practice_of(*pbf, "d")["evidencia"], "DUM em 01/01/2026.");
  EXPECT_EQ((*pbf)["carga"]["updated_at"], timestamp_text("2026-03-14 03:00:00+00"));

  // No raw document anywhere in what the callers serialize.
  const std::string text = context.dump();
  // Searching the whole serialized text also covers fields that no assertion above names, such as
  // evidence and load details.
  for (const char* raw : {CPF, CNS, DENTIST}) EXPECT_EQ(text.find(raw), std::string::npos) << raw;
}

TEST_F(PatientContext, LooksTheCitizenUpByEachDocumentAndRefusesWhatItCannotTellApart) {
  PatientWorld world;
  seed_citizen(world);
  // One CPF on the registrations of two different citizens.
  world.exec("INSERT INTO public.tb_dados_vinculo_acomp_talvane_exemplo (co_seq_cidadao, no_cidadao, nu_cpf, "
             "dt_nascimento) VALUES (601, 'Ana', '11122233344', '1970-01-01'), (602, 'Ana Souza', '11122233344', "
             "'1971-01-01')");
  // Given for null and for a digit count that is neither a CPF nor a CNS, such as the thirteen
  // digits below.
  const std::string invalid = "Documento do cidadão ausente ou inválido no contexto do atendimento.";
  // One message for both an unknown CPF and a CPF shared by two citizens, so the caller gets
  // neither citizen's data when they cannot be told apart.
  const std::string not_found = "O cidadão não foi localizado na base local de vínculo da carga atual.";
  const struct {
    ordered_json document;
    const char* status;
    const char* masked;  // the citizen's document as shown; "" when no citizen
    std::string warning;
  } cases[] = {
      {"123.456.789-09", "unavailable", "***.456.789-**", ""},  // no load at all: every card unavailable
      {" 898 0012 3456 7891 ", "unavailable", "898 **** **** 7891", ""},
      {12345678909LL, "unavailable", "***.456.789-**", ""},
      {"1234567890123", "empty", "", invalid},
      {nullptr, "empty", "", invalid},
      {"11122233344", "empty", "", not_found},
      {"55566677788", "empty", "", not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.dump());
    // The options stay at their defaults: without PBF there are twelve indicators, and no
    // professional is given.
    const ordered_json context = pt::build_patient_indicator_context("exemplo", c.document);
    EXPECT_EQ(context["status"], c.status);
    // An empty warning in the table means that the citizen is expected to be found.
    if (c.warning.empty()) {
      // Fatal on purpose, because reading a name from a null value would throw and end the
      // remaining cases with a less useful message.
      ASSERT_TRUE(context["cidadao"].is_object());
      EXPECT_EQ(context["cidadao"]["nome"], "Maria da Silva");
      EXPECT_EQ(context["cidadao"]["documento"], c.masked);
      EXPECT_EQ(context["summary"]["indisponiveis"], 12);
      EXPECT_EQ(context["summary"]["ocultos_nao_aplicaveis"], 10);  // B1 and B2 show the unknown dentist
      EXPECT_EQ(context["warnings"].size(), 12u);
    } else {
      EXPECT_TRUE(context["cidadao"].is_null());
      // The single warning replaces the twelve per-card ones, which would say nothing useful
      // without a citizen.
      EXPECT_EQ(context["warnings"], ordered_json::array({c.warning}));
      EXPECT_EQ(context["summary"]["total"], 12);
      // With no citizen nothing is judged as not applicable, so the count of hidden cards is left
      // out instead of being 0.
      EXPECT_FALSE(context["summary"].contains("ocultos_nao_aplicaveis"));
    }
  }

  // Comes last because the cases above need this table. A missing table has to be reported as an
  // unavailable base, not as an unknown citizen.
  world.exec("DROP TABLE public.tb_dados_vinculo_acomp_talvane_exemplo");
  pt::ContextOptions with_pbf;
  with_pbf.include_pbf = true;
  const ordered_json missing = pt::build_patient_indicator_context("exemplo", CPF, with_pbf);
  EXPECT_EQ(missing["status"], "unavailable");
  // Twelve indicators plus the requested PBF.
  EXPECT_EQ(missing["summary"]["indisponiveis"], 13);
  EXPECT_EQ(missing["warnings"], ordered_json::array({"A base local de vínculo do cidadão ainda não foi carregada."}));
}

TEST_F(PatientContext, ChildCardsAndThePbfChildProfile) {
  PatientWorld world;
  // Here the period is saved through the settings, not as a row of the connection table as in
  // seed_pbf.
  quorvel::settings::set_config_value(quorvel::settings::CURRENT_VIGENCIA_KEY, "202601");
  world.exec("INSERT INTO public.tb_dados_vinculo_acomp_talvane_exemplo (co_seq_cidadao, no_cidadao, nu_cns, "
             "nu_cns_cidadao, dt_nascimento) VALUES (777, 'João', '700000000000002', '700000000000002', '2024-12-31')");
  // A published generation with 0 rows and no publication time. The card must still use it and
  // report the 0 as a number.
  world.exec("INSERT INTO public.orvalis_360_integral_geracoes_exemplo (report, quadrimestre, generation_id, "
             "data_corte, status, total_rows, published, published_at) VALUES ('c2_acompanhamento_integral', "
             "'Q1.2026', 'c2g', '2026-03-01', 'success', 0, TRUE, NULL)");
  // The citizen has only a CNS. Practice d is flagged both achieved and exempt, and the
  // pentavalent count of 4 is above its target of 3, so exemption and capping are both put to the
  // test.
  world.exec("INSERT INTO public.orvalis_360_c2_integral_exemplo (generation_id, published, quadrimestre, data_corte, "
             "competencia, competencia_label, order_by, nu_cns_cidadao, dt_nascimento, dt_dois_anos, "
             "elegivel_indicador, pratica_a_ok, pratica_d_ok, pratica_d_dispensada, count_c2_fai_b, count_c2_fai_c, "
             "count_c2_fp_c, count_c2_fvdt_c, count_c2_fv_penta_e, count_c2_fv_polio_e, count_c2_fv_scr_scrv_e, "
             "status_a, status_b, status_c, status_d, status_e, pontos) VALUES ('c2g', TRUE, 'Q1.2026', '2026-03-01', "
             "'2026-03', 'Mar/2026', 1, '700000000000002', '2024-12-31', '2026-12-31', TRUE, TRUE, TRUE, TRUE, 4, 3, 2, "
             "5, 4, 1, 2, 'alcancado', 'ainda_pode_alcancar', 'ainda_pode_alcancar', 'alcancado', 'prazo_perdido', 20)");
  // A weight of 0 is deliberate: it must be read as a value that is present, not as a missing one.
  // The follow-up flag says NAO although a follow-up date is filled in, and no mandatory flag is
  // given.
  world.exec("INSERT INTO public.cd_beneficiario_pec_exemplo (cd_vigencia, cd_nis, cd_cns, cd_nome, cd_dt_nasc, "
             "st_acomp, dt_acomp, peso, altura) VALUES ('202601', '{2}', '{700000000000002}', 'JOAO', '2024-12-31', "
             "'NAO', '2026-02-01', 0, 80)");
  world.pbf_complete("202601", "2026-03-14 03:00:00+00");

  pt::ContextOptions options;
  options.include_pbf = true;
  const ordered_json context = pt::build_patient_indicator_context("exemplo", "700000000000002", options);

  const ordered_json* c2 = card_of(context, "C2");
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ((*c2)["status"], "ainda_pode_alcancar");
  EXPECT_EQ((*c2)["percentual"], 25);  // a of a, b, c and e; d is exempt though achieved
  EXPECT_EQ((*c2)["resumo"], "1 de 4 boas práticas aplicáveis alcançadas.");
  // The second birthday, up to which the child stays in the indicator.
  EXPECT_EQ((*c2)["prazo"], "31/12/2026");
  EXPECT_EQ((*c2)["carga"]["total_rows"], 0);
  // Thirty days after the birth on 31/12/2024.
  EXPECT_EQ(practice_of(*c2, "a")["prazo"], "30/01/2025");
  EXPECT_EQ(practice_of(*c2, "a")["validade_pontuacao"],
            "Não exige renovação neste ciclo; deixa de compor o indicador em 31/12/2026.");
  // Three columns are added, 3 + 2 + 5 = 10. The total is not capped here, so it may exceed the
  // nine required.
  EXPECT_EQ(practice_of(*c2, "c")["progresso"]["resumo"],
            "10 de 9 registros de peso e altura; requisito atendido.");
  EXPECT_EQ(practice_of(*c2, "d")["status"], "dispensado");
  // Thirty days and six calendar months after birth. June has no 31st, so the second date falls on
  // the 30th.
  EXPECT_EQ(practice_of(*c2, "d")["prazo"], "30/01/2025 e 30/06/2025");
  EXPECT_FALSE(practice_of(*c2, "d").contains("progresso"));
  const auto& doses = practice_of(*c2, "e")["progresso"];
  // Each vaccine is capped at its own target before adding: min(4, 3) + 1 + 2 = 6. A plain sum
  // would give 7 and let a surplus dose stand in for a missing one of another vaccine.
  EXPECT_EQ(doses["resumo"], "6 de 10 doses; faltam 4 doses.");
  // The item itself still shows the uncapped four doses.
  EXPECT_EQ(doses["itens"][0]["texto"], "4 de 3 doses — requisito atendido");
  EXPECT_EQ(practice_of(*c2, "e")["validade_pontuacao"],
            "Não pontua atualmente; observar a janela informada até 31/12/2026.");

  const ordered_json* pbf = card_of(context, "PBF");
  ASSERT_NE(pbf, nullptr);
  EXPECT_EQ((*pbf)["perfil_pbf"], "Criança");
  EXPECT_EQ((*pbf)["percentual"], 33.33);
  // Only weight and height are met. The follow-up has a date but its flag is NAO, so it stays
  // pending and supplies the recommendation. The unset mandatory flag reads as "Não".
  EXPECT_EQ((*pbf)["resumo"],
            "1 de 3 condicionalidades aplicáveis cumpridas. Perfil: Criança. Acompanhamento obrigatório: Não.");
  EXPECT_EQ((*pbf)["recomendacao"], "Realizar e registrar o acompanhamento em saúde antes do fim da vigência.");
  EXPECT_EQ(practice_of(*pbf, "a")["evidencia"], "Acompanhamento registrado em 01/02/2026.");
  EXPECT_EQ(practice_of(*pbf, "b")["evidencia"], "Peso e altura presentes na carga.");
  EXPECT_EQ(practice_of(*pbf, "c")["status"], "ainda_pode_alcancar");

  // After the vigência every pending conditionality is lost.
  pt::set_today(pt::Date{std::chrono::year(2026), std::chrono::July, std::chrono::day(1)});
  // The data is the same as before and only the fixed date has moved, so the change of status
  // comes from the deadline alone.
  const ordered_json later = pt::build_patient_indicator_context("exemplo", "700000000000002", options);
  ASSERT_NE(card_of(later, "PBF"), nullptr);
  EXPECT_EQ((*card_of(later, "PBF"))["status"], "prazo_perdido");
  EXPECT_EQ((*card_of(later, "PBF"))["status_label"], "Não cumpridas na vigência");

  // A load whose ACOMP stage ran before another stage's last success shows no conditionalities.
  world.exec("UPDATE public.pbf_saude_controle SET last_success_at = '2026-03-15 00:00:00+00' WHERE etapa = 'FP'");
  // ACOMP succeeded on 14/03 and FP now on 15/03, so ACOMP no longer covers the latest data of the
  // other stage.
  const ordered_json incomplete = pt::build_patient_indicator_context("exemplo", "700000000000002", options);
  ASSERT_NE(card_of(incomplete, "PBF"), nullptr);
  EXPECT_EQ((*card_of(incomplete, "PBF"))["resumo"],
            "A carga do PBF para 1ª Vigência 2026 ainda não concluiu todas as etapas até ACOMP; as condicionalidades "
            "não foram exibidas.");
  // The card stays, and so does the mandatory flag; only the conditionalities are withheld.
  EXPECT_EQ((*card_of(incomplete, "PBF"))["publico_obrigatorio"], "Não");

  // A failing PBF read leaves the other cards and the request's transaction usable.
  world.exec("ALTER TABLE public.pbf_saude_controle RENAME COLUMN last_success_at TO finished_ok_at");
  // From here on the reads share the connection of one request. PostgreSQL rejects further
  // statements in a transaction after an error until it is rolled back, at least to a savepoint,
  // so the PBF failure has to be contained.
  quorvel::db::RequestConnectionScope scope;
  const ordered_json failed = pt::build_patient_indicator_context("exemplo", "700000000000002", options);
  EXPECT_EQ(card_of(failed, "PBF"), nullptr);
  ASSERT_NE(card_of(failed, "C2"), nullptr);
  EXPECT_EQ(failed["warnings"][0],
            "Os dados do VUR id Ovave estão temporariamente indisponíveis; os demais indicadores foram mantidos.");
  // Fails if the broken read left the shared transaction aborted.
  EXPECT_EQ((*quorvel::db::fetch_one("SELECT 1 AS ok"))["ok"], 1);
}

TEST_F(PatientContext, SupervisedBrushingCountsChildrenOfSixToTwelveAtTheAction) {
  PatientWorld world;
  world.control("b4_escovacao_supervisionada");
  // The second row has no action date, since that child is only in the denominator. The other two
  // are in the numerator and are judged by their age on the day of the action.
  const std::string head =
      "INSERT INTO public.orvalis_360_bucal_nominal_exemplo (quadrimestre, report, report_label, competencia, "
      "competencia_label, mes, ano, competencia_fim, order_by, source_key, dt_registro, nu_cpf_cidadao, "
      "dt_nascimento, is_numerador, is_denominador) VALUES ";
  world.exec(head +
             "('Q1.2026', 'b4_escovacao_supervisionada', 'B4', '2026-03', 'Mar/2026', 3, 2026, '2026-03-31', 1, "
             "'num:1', '2026-03-04', '11111111111', '2016-05-10', TRUE, FALSE), "
             "('Q1.2026', 'b4_escovacao_supervisionada', 'B4', '2026-03', 'Mar/2026', 3, 2026, '2026-03-31', 2, "
             "'den:2', NULL, '22222222222', '2017-01-01', FALSE, TRUE), "
             "('Q1.2026', 'b4_escovacao_supervisionada', 'B4', '2026-03', 'Mar/2026', 3, 2026, '2026-03-31', 3, "
             "'num:3', '2026-03-02', '33333333333', '2013-03-01', TRUE, FALSE)");
  const struct {
    const char* cpf;
    const char* birth;
    const char* status;
    bool applicable;
    const char* summary;
  } cases[] = {
      {"11111111111", "2016-05-10", "alcancado", true,
       "Participação válida em escovação dental supervisionada registrada em 04/03/2026. A participação compõe o "
       "numerador independentemente do vínculo ao denominador."},
      {"22222222222", "2017-01-01", "ainda_pode_alcancar", true,
       "A criança ainda pode participar da ação na competência atual."},
      // 13 on the day of the action.
      {"33333333333", "2013-03-01", "nao_aplicavel", false,
       "O B4 é aplicável a crianças de 6 a 12 anos na data da ação coletiva."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpf);
    const ordered_json identity = {{"nu_cpf_cidadao", c.cpf}, {"dt_nascimento", c.birth}};
    // Calls the function for one indicator directly, so the citizen lookup and the other cards
    // play no part.
    const ordered_json card =
        pt::bucal_indicator(PatientWorld::SUFFIX, "Q1.2026", identity, c.cpf, "b4_escovacao_supervisionada");
    EXPECT_EQ(card["status"], c.status);
    EXPECT_EQ(card["aplicavel"], c.applicable);
    EXPECT_EQ(card["resumo"], c.summary);
    // The month closes on 31/03, after the fixed date of 15/03, so a child who has not taken part
    // still can.
    EXPECT_EQ(card["prazo"], "Competência Mar/2026: até 31/03/2026.");
  }
}

TEST_F(PatientContext, TheDentistsCnsComesFromTheDocumentOrTheClientsPecByCpf) {
  PatientWorld world;
  // A second database that plays the client's own PEC, separate from the one that holds the loads.
  quorvel::testing::PecDatabase pec("qpatpec");
  // One CPF registered twice with the same CNS (once with a blank), one CPF with two CNS, one whose CNS is short.
  pec.exec("INSERT INTO public.tb_prof (co_seq_prof, nu_cpf, nu_cns) VALUES "
           "(1, '11122233344', '702000000000001'), (2, '11122233344', ' 702000000000001'), "
           "(3, '55566677788', '702000000000002'), (4, '55566677788', '702000000000003'), "
           "(5, '99988877766', '70200000000000')");
  const ordered_json s = pec.settings();
  // Points the active PEC connection row at that database, so professional_cns has to find its way
  // there through the stored settings. The port is dumped rather than read as a string because it
  // is a JSON number.
  world.exec("UPDATE public.rl_integrador_exemplo SET host = '" + s["host"].get<std::string>() + "', port = " +
             s["port"].dump() + ", sslmode = '" + s["sslmode"].get<std::string>() + "', dbname = '" +
             s["dbname"].get<std::string>() + "', username = '" + s["username"].get<std::string>() +
             "', password = '" + s["password"].get<std::string>() + "', active = TRUE WHERE descricao = 'e-SUS APS'");
  // An empty string is the answer for every document that does not lead to exactly one CNS of 15
  // digits. The two registrations of the first CPF agree once blanks are trimmed, so they count as
  // one.
  const struct {
    const char* document;
    const char* cns;
  } cases[] = {
      {"702 0000 0000 0009", "702000000000009"},  // a CNS is used as it is
      {"111.222.333-44", "702000000000001"},
      {"55566677788", ""},  // two CNS for one CPF
      {"99988877766", ""},  // no 15-digit CNS
      {"123456789012", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pt::professional_cns(PatientWorld::SUFFIX, c.document), c.cns) << c.document;
  }
  world.exec("UPDATE public.rl_integrador_exemplo SET active = FALSE WHERE descricao = 'e-SUS APS'");
  // This CPF was resolved above. With the connection row inactive the lookup gives up quietly
  // instead of throwing.
  EXPECT_EQ(pt::professional_cns(PatientWorld::SUFFIX, "11122233344"), "");
  // Runs while pec is still alive, so that no pooled session is left pointing at it. PostgreSQL
  // refuses a plain DROP DATABASE while others are connected.
  quorvel::pec::fechar_tudo();
}

TEST_F(PatientContext, PbfRowsMatchArraysByOverlapTextListsItemByItemAndTwoRowsBlockTheCard) {
  PatientWorld world;
  // The CPF sits under nu_cpf and the CNS under nu_cns_cidadao, so documents must be gathered from
  // both kinds of key.
  const ordered_json identity = {{"nu_cpf", "12345678909"}, {"nu_cns_cidadao", "898001234567891"},
                                 {"dt_nascimento", "1990-06-20"}};
  // Documents kept as text lists, no birth-date column, no follow-up columns.
  world.exec("CREATE TABLE public.cd_beneficiario_pec_textos (id_cd_beneficiario BIGINT, cd_vigencia TEXT, "
             "cd_cpf TEXT, cns_no_pec TEXT)");
  // Rows 1 and 2 match one item of the list after braces, quotes and blanks are removed. Row 3 is
  // only a leading part of the CPF, which a substring search in the wrong direction could accept.
  // Row 4 has the right CPF but belongs to another period.
  world.exec("INSERT INTO public.cd_beneficiario_pec_textos VALUES (1, '202601', '{\"111\", 12345678909}', NULL), "
             "(2, '202601', NULL, '898001234567891 , 5'), (3, '202601', '123456789', NULL), (4, '202502', '12345678909', NULL)");
  // Returns the rows together with the way they were matched, here by document and not by other
  // personal data.
  const auto [text_rows, kind] = pt::pbf_fetch_rows("cd_beneficiario_pec_textos", "202601", identity, "");
  EXPECT_EQ(kind, "document");
  // Fatal because the checks below index both rows.
  ASSERT_EQ(text_rows.size(), 2u);
  EXPECT_EQ(text_rows[0]["id_cd_beneficiario"], 2);  // newest first
  EXPECT_EQ(text_rows[1]["id_cd_beneficiario"], 1);
  // The table has only four columns, yet the row has fifteen keys. Columns that a client's table
  // lacks come back as null, so later code can read each key without asking whether it exists.
  EXPECT_EQ(text_rows[0].size(), 15u);
  EXPECT_TRUE(text_rows[0]["st_acomp"].is_null());

  // Array columns: a row with another birth date is not the citizen; two that match block the card.
  world.exec("INSERT INTO public.cd_beneficiario_pec_exemplo (cd_vigencia, cd_nis, cd_cpf, cns_no_pec, cd_nome, "
             "cd_dt_nasc) VALUES ('202601', '{1}', '{12345678909}', NULL, 'A', '1990-06-20'), "
             "('202601', '{2}', NULL, '{898001234567891}', 'B', '1990-06-20'), "
             "('202601', '{3}', '{12345678909}', NULL, 'C', '1991-01-01')");
  quorvel::settings::set_config_value(quorvel::settings::CURRENT_VIGENCIA_KEY, "202601");
  // A matches by CPF and B by CNS, while C is dropped for its birth date although the CPF is the
  // same. Two candidates remain, and the card must not choose between them.
  const auto card = pt::pbf_indicator(PatientWorld::SUFFIX, identity, "12345678909");
  ASSERT_TRUE(card);
  EXPECT_EQ((*card)["status"], "indisponivel");
  EXPECT_EQ((*card)["pbf_match"], "document");
  EXPECT_EQ((*card)["resumo"],
            "Há mais de um benefício PBF correspondente ao cidadão nesta vigência. A visualização foi bloqueada para "
            "evitar associar dados incorretos.");
  // A blocked card carries neither the mandatory flag nor any practice, since either could belong
  // to the wrong beneficiary.
  EXPECT_FALSE(card->contains("publico_obrigatorio"));
  EXPECT_TRUE((*card)["praticas"].empty());

  // No PBF entry at all for a vigência without a window or a citizen who is no beneficiary.
  EXPECT_FALSE(pt::pbf_indicator(PatientWorld::SUFFIX, {{"nu_cpf", "55566677788"}}, "55566677788"));
  quorvel::settings::set_config_value(quorvel::settings::CURRENT_VIGENCIA_KEY, "202603");
  // The identity that had a card a moment ago now gives none, which differs from the
  // "indisponivel" card above: with no valid period there is nothing to report.
  EXPECT_FALSE(pt::pbf_indicator(PatientWorld::SUFFIX, identity, "12345678909"));
}

TEST_F(PatientContext, ACardCountsOnlyItsOwnReportsSuccessfulControlOfTheBaseAndQuadrimestre) {
  PatientWorld world;
  seed_citizen(world);
  world.control("c4_diabetes", "running");
  world.control("c7_prevencao_cancer");
  // Each row is wrong in one field only: the C5 row has another quadrimestre, the first C6 row
  // another base and the second another panel. Any filter left out would make one of them count as
  // loaded.
  world.exec("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, last_success_at) "
             "VALUES ('_exemplo', 'orvalis_360', 'c5_hipertensao', 'Q3.2025', 'success', '2026-03-10 05:00:00+00'), "
             "('_outro', 'orvalis_360', 'c6_pessoa_idosa', 'Q1.2026', 'success', '2026-03-10 05:00:00+00'), "
             "('_exemplo', 'outro_painel', 'c6_pessoa_idosa', 'Q1.2026', 'success', '2026-03-10 05:00:00+00')");

  const ordered_json context = pt::build_patient_indicator_context("exemplo", CPF);

  std::set<std::string> unavailable;
  // Warnings start with the indicator code, so the first two characters identify the card. PBF,
  // whose code is longer, is not requested here.
  for (const auto& warning : context["warnings"]) unavailable.insert(warning.get<std::string>().substr(0, 2));
  for (const char* code : {"C4", "C5", "C6"}) EXPECT_TRUE(unavailable.count(code)) << code;
  // C7's load succeeded (and wrote no rows): the card reads as empty, not unavailable.
  EXPECT_FALSE(unavailable.count("C7"));
  // All twelve except C7.
  EXPECT_EQ(context["summary"]["indisponiveis"], 11);
}
