// The special-team and eMulti cards of one patient, over hand-made published
// loads of Q1.2026: Maria (CPF 123.456.789-09) is followed by the prison team
// 0000000074 on P2 and P3, and her professional also works on the eMulti team
// 0000000072. Every figure, status and text below is worked out by hand from
// the card rules.
#include "assistant/special_context.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db.hpp"
#include "indicators/team_catalogue/special_reports.hpp"
#include "support/own_db.hpp"
#include "support/patient_world.hpp"

namespace a = quorvel::assistant;
using Json = nlohmann::ordered_json;
using quorvel::testing::PatientWorld;

namespace {

// Digits without punctuation, the form in which the loads store the number.
constexpr const char* CPF = "12345678909";
constexpr const char* EAPP = "0000000074";
constexpr const char* EMULTI = "0000000072";

// The seeded rows are positional, so a change in this column order must be made in each row too.
// Of the dispensation flags it lists the one for practice D; the other flags keep what the table
// gives them.
const std::string PESSOA_COLUNAS =
    "INSERT INTO public.orvalis_360_linha_cuidado_exemplo (quadrimestre, report, report_label, competencia, "
    "competencia_label, mes, ano, competencia_fim, order_by, nu_cpf_cidadao, dt_nascimento, nu_ine, no_equipe, "
    "elegivel_indicador, motivo_inelegibilidade, pontos, percentual, detalhes, pratica_a_ok, pratica_b_ok, "
    "pratica_c_ok, pratica_d_ok, pratica_e_ok, pratica_d_dispensada, count_a, count_b, count_c, count_d, count_e) "
    "VALUES ";
// updated_at is the row's own time, distinct from the time in the control table; the team card
// falls back to it when no control time is passed.
const std::string EMULTI_COLUNAS =
    "INSERT INTO public.orvalis_360_emulti_exemplo (quadrimestre, report, report_label, competencia, "
    "competencia_label, mes, ano, competencia_inicio, competencia_fim, nu_ine, no_equipe, numerador, denominador, "
    "percentual, classificacao, updated_at) VALUES ";

// The scope of a nurse with an allocation on each team.
Json escopo(const Json& codigos_eapp, const Json& codigos_emulti, const Json& extra = Json::array()) {
  Json codigos = Json::array();
  // An argument written as {} arrives as a null Json, which iterates zero times, so a team without
  // codes adds nothing to the list.
  for (const auto* list : {&codigos_eapp, &codigos_emulti, &extra}) {
    for (const auto& c : *list) codigos.push_back(c);
  }
  // Each code appears twice, in the scope's own list and in the allocation of its team. Both are
  // needed: the pairs of report and team are formed from allocation codes that the scope also
  // allows.
  return Json{{"codigos", codigos},
              {"grupos", {"P", "M"}},
              {"lotacoes",
               {{{"lotacao_id", 7}, {"ine", EAPP}, {"grupo", "P"}, {"codigos", codigos_eapp}},
                {{"lotacao_id", 8}, {"ine", EMULTI}, {"grupo", "M"}, {"codigos", codigos_emulti}}}}};
}

Json identidade() {
  // The CPF and the birth date match the seeded rows of the patient; the CNS is null, so the rows
  // have to be found without it.
  return Json{{"nu_cpf", CPF}, {"nu_cpf_cidadao", CPF}, {"nu_cns", nullptr}, {"dt_nascimento", "1990-06-20"}};
}

// The database world is built once for the whole suite and shared by its tests, which makes the
// emptying of the tables in SetUp necessary: without it, rows and finished loads of one test would
// show up in the next.
class SpecialCards : public ::testing::Test {
protected:
  static void SetUpTestSuite() { world_ = std::make_unique<PatientWorld>("Q1.2026"); }
  static void TearDownTestSuite() {
    // The pool is closed first so that no pooled connection outlives the database it points to.
    quorvel::db::fechar_pool();
    world_.reset();
  }
  void SetUp() override {
    // The control table is emptied as well, so each test starts with no finished load and has to
    // register the ones it needs.
    exec("TRUNCATE public.orvalis_360_linha_cuidado_exemplo, public.orvalis_360_emulti_exemplo, "
         "public.orvalis_360_controle");
  }
  static void exec(const std::string& sql) { world_->exec(sql); }
  // Registers a finished load of one report. The default time carries a fraction of a second on
  // purpose: the cards must show it as 05:00:00 without the .654.
  static void control(const std::string& report, const std::string& at = "2026-03-10 05:00:00.654+00") {
    world_->control(report, "success", at);
  }

  // P2 of Maria: an older month, then in February (the team's latest month)
  // pregnancy 9001 and, twice, pregnancy 9002; P3 of Maria only in January,
  // of someone else in February; eMulti M1 of both teams.
  static void seed_loads() {
    // Each row that must be ignored has figures of its own, so reading it by mistake would show:
    // 40 points for January, 100 for the other team, and an eligible zero-point row for pregnancy
    // 9002 that the following row replaces. The other person's P3 row moves the team's latest
    // month to February, where the patient has no P3 row.
    exec(PESSOA_COLUNAS +
         "('Q1.2026', 'p2_gestacao', 'P2', '2026-01', '01/2026', 1, 2026, '2026-01-31', 1, '12345678909', "
         "'1990-06-20', '0000000074', 'eAPP Presídio', TRUE, NULL, 40, 40.00, '{\"gestacao\": 9001}', TRUE, FALSE, "
         "FALSE, FALSE, FALSE, FALSE, 3, 0, 0, 0, 0), "
         "('Q1.2026', 'p2_gestacao', 'P2', '2026-02', '02/2026', 2, 2026, '2026-02-28', 2, '12345678909', "
         "'1990-06-20', '0000000074', 'eAPP Presídio', TRUE, NULL, 85, 85.00, "
         "'{\"gestacao\": 9001, \"inicio_gestacao\": \"2025-10-02T00:00:00\", \"max_pontos\": 100}', TRUE, TRUE, "
         "FALSE, FALSE, TRUE, TRUE, 3, 4, 0, 1, 1), "
         "('Q1.2026', 'p2_gestacao', 'P2', '2026-02', '02/2026', 2, 2026, '2026-02-28', 3, '12345678909', "
         "'1990-06-20', '0000000074', 'eAPP Presídio', TRUE, NULL, 0, 0, '{\"gestacao\": 9002}', FALSE, FALSE, "
         "FALSE, FALSE, FALSE, FALSE, 0, 0, 0, 0, 0), "
         "('Q1.2026', 'p2_gestacao', 'P2', '2026-02', '02/2026', 2, 2026, '2026-02-28', 4, '12345678909', "
         "'1990-06-20', '0000000074', 'eAPP Presídio', FALSE, ' Gestação encerrada antes da competência ', 0, 0, "
         "'{\"gestacao\": 9002, \"inicio_gestacao\": \"2025-06-01\"}', TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, 1, "
         "0, 0, 0, 0), "
         "('Q1.2026', 'p3_hipertensao_diabetes', 'P3', '2026-01', '01/2026', 1, 2026, '2026-01-31', 5, "
         "'12345678909', '1990-06-20', '0000000074', 'eAPP Presídio', TRUE, NULL, 50, 58.82, "
         "'{\"max_pontos\": 85}', TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, 1, 0, 0, 0, 0), "
         "('Q1.2026', 'p3_hipertensao_diabetes', 'P3', '2026-02', '02/2026', 2, 2026, '2026-02-28', 6, "
         "'98765432100', '1980-01-01', '0000000074', 'eAPP Presídio', TRUE, NULL, 50, 58.82, '{}', TRUE, FALSE, "
         "FALSE, FALSE, FALSE, FALSE, 1, 0, 0, 0, 0), "
         // Maria's P2 with a team outside the professional's pairs: never read.
         "('Q1.2026', 'p2_gestacao', 'P2', '2026-02', '02/2026', 2, 2026, '2026-02-28', 7, '12345678909', "
         "'1990-06-20', '0000000072', 'eMulti Norte', TRUE, NULL, 100, 100.00, '{\"gestacao\": 9003}', TRUE, TRUE, "
         "TRUE, TRUE, TRUE, FALSE, 3, 4, 1, 3, 1)");
    // The values are numerator over denominator: 21/10 = 2.10 in January, 47/20 = 2.35 in February
    // and 9/10 = 0.90 for the prison team. The card must take 2.35, the latest month of the team
    // that is paired with M1.
    exec(EMULTI_COLUNAS +
         "('Q1.2026', 'm1_media_atendimentos', 'M1', '2026-01', '01/2026', 1, 2026, '2026-01-01', '2026-01-31', "
         "'0000000072', 'eMulti Norte', 21, 10, 2.10, 'Suficiente', '2026-02-02 06:00:00+00'), "
         "('Q1.2026', 'm1_media_atendimentos', 'M1', '2026-02', '02/2026', 2, 2026, '2026-02-01', '2026-02-28', "
         "'0000000072', 'eMulti Norte', 47, 20, 2.35, 'Bom', '2026-03-02 06:00:00.5+00'), "
         "('Q1.2026', 'm1_media_atendimentos', 'M1', '2026-02', '02/2026', 2, 2026, '2026-02-01', '2026-02-28', "
         "'0000000074', 'eAPP Presídio', 9, 10, 0.90, 'Regular', '2026-03-02 06:00:00+00')");
  }

  static std::unique_ptr<PatientWorld> world_;
};

// Empty until SetUpTestSuite fills it; exec and control dereference it without a check, so they
// can't be called earlier.
std::unique_ptr<PatientWorld> SpecialCards::world_;

// Reads the report definition from the catalogue, so expected titles, texts and weights follow it.
// The result is dereferenced directly, so the key must exist there.
const quorvel::indicators::RelatorioEspecial& p2() { return *quorvel::indicators::relatorio_especial("p2_gestacao"); }

// The whole answer for a prison nurse who also works with the eMulti team:
// P1 to P3 on the prison team, M1 and M2 on the eMulti team; P2, P3 and M1
// loaded, P1 and M2 not.
TEST_F(SpecialCards, PrisonPersonAndEmultiTeamCards) {
  seed_loads();
  // Three loads are registered as finished. P1 and M2 are in the scope but have no control row,
  // which is what puts them in the first warning.
  control("p2_gestacao");
  control("p3_hipertensao_diabetes");
  control("m1_media_atendimentos", "2026-03-09 04:30:00+00");
  // The base comes without its leading underscore and the period in lower case with blanks around
  // it. Both have to be normalised to reach the tables ending in _exemplo and the period Q1.2026.
  const auto [cards, warnings] =
      a::indicadores_especiais("exemplo", identidade(), CPF, escopo({"P1", "P2", "P3"}, {"M1", "M2"}), " q1.2026 ");

  // The codes in the first warning are sorted by text, M2 before P1, and don't follow the order of
  // the scope. The outer parentheses are needed because the macro would split the braced list at
  // its commas.
  EXPECT_EQ(warnings, (Json{"Cargas especiais ainda não concluídas: M2, P1.",
                            "P2: há mais de uma gestação na carga; confira o período de cada card no PEC.",
                            "M1/M2: resultados de equipe; a carga nominal não é usada para concluir situação "
                            "individual."}));
  // Pregnancy 9002 (the later row wins), pregnancy 9001, then the team result;
  // P3 has no card: the team's latest month does not list Maria.
  ASSERT_EQ(cards.size(), 3u) << cards.dump(2);
  // Two rows carry pregnancy 9002 in February, yet it gives one card. Its reference joins the word
  // gestacao with the number stored in detalhes.
  EXPECT_EQ(cards[0]["referencia"], "gestacao:9002");
  EXPECT_EQ(cards[1]["referencia"], "gestacao:9001");
  EXPECT_EQ(cards[2]["codigo"], "M1");

  // Ineligible pregnancy: every practice not applicable, the reason as summary.
  const Json& encerrada = cards[0];
  EXPECT_EQ(encerrada["status"], "nao_aplicavel");
  EXPECT_EQ(encerrada["status_label"], "Não aplicável");
  EXPECT_EQ(encerrada["elegivel"], false);
  // The stored reason has a blank at each end, which is trimmed. The same text then serves as
  // reason, summary and recommendation.
  EXPECT_EQ(encerrada["motivo"], "Gestação encerrada antes da competência");
  EXPECT_EQ(encerrada["resumo"], "Gestação encerrada antes da competência");
  EXPECT_EQ(encerrada["recomendacao"], "Gestação encerrada antes da competência");
  // The start date comes from detalhes of the row that won; the replaced row for 9002 has no start
  // date.
  EXPECT_EQ(encerrada["periodo_referencia"], "Gestação iniciada em 2025-06-01");
  // The row marks practice A as done with a count of 1, but ineligibility overrides the practice
  // flags, so A is reported as not applicable like the others.
  for (const auto& p : encerrada["praticas"]) {
    EXPECT_EQ(p["status"], "nao_aplicavel");
    EXPECT_EQ(p["recomendacao"], "");
  }

  // Pregnancy 9001 in February: A, B and E registered, D dispensed, C missing;
  // 85 of 100 stored points.
  Json praticas = Json::array();
  // This array and the two below it are indexed by practice, A to E, and must stay in step. D is
  // false as a practice but true as dispensed, which gives "dispensado" and not "sem_registro".
  const char* status[] = {"alcancado", "alcancado", "sem_registro", "dispensado", "alcancado"};
  const char* labels[] = {"Registrada", "Registrada", "Sem registro na carga", "Dispensada", "Registrada"};
  const int contagens[] = {3, 4, 0, 1, 1};
  for (std::size_t i = 0; i < 5; ++i) {
    // at() throws when the catalogue has fewer than five practices, so a shortened report fails
    // here and is not read past its end.
    const auto& p = p2().praticas.at(i);
    // Index 0 gives code "A" and key "a", index 4 gives "E" and "e".
    praticas.push_back(Json{{"codigo", std::string(1, static_cast<char>('A' + i))},
                            {"key", std::string(1, static_cast<char>('a' + i))},
                            {"descricao", p.texto},
                            {"label", p.texto},
                            {"peso", p.points},
                            {"status", status[i]},
                            {"status_label", labels[i]},
                            {"contagem", contagens[i]},
                            {"recomendacao", i == 2 ? p.texto : ""}});
  }
  // The expected practices are built from the same catalogue as the card, so a changed text would
  // go unnoticed on both sides. This line pins one of them to a literal.
  EXPECT_EQ(p2().praticas.at(2).texto, "dTpa a partir da 20ª semana");
  // The comparison covers the whole card, including the order of its keys, since ordered_json
  // keeps and compares them in sequence. One missing practice is enough for "sem_registro". The
  // period text drops the time from 2025-10-02T00:00:00, and the percentage stored as 85.00 equals
  // 85 because JSON numbers are compared by value.
  const Json esperado{{"codigo", "P2"},
                      {"nome", p2().titulo},
                      {"titulo", p2().titulo},
                      {"resumo", "85 de 100 pontos na competência carregada; 1 prática(s) sem registro."},
                      {"aplicavel", true},
                      {"elegivel", true},
                      {"disponivel", true},
                      {"motivo", ""},
                      {"status", "sem_registro"},
                      {"status_label", "Sem registro completo"},
                      {"prazo", "2026-02-28"},
                      {"recomendacao", "Confira as práticas sem registro na carga e avalie o atendimento no PEC."},
                      {"praticas", praticas},
                      {"codigos", Json::array()},
                      {"pontuacao", 85},
                      {"percentual", 85},
                      {"max_pontos", 100},
                      {"equipe", {{"ine", EAPP}, {"nome", "eAPP Presídio"}}},
                      {"referencia", "gestacao:9001"},
                      {"periodo_referencia", "Gestação iniciada em 2025-10-02"},
                      {"carga",
                       {{"status", "success"},
                        {"quadrimestre", "Q1.2026"},
                        {"competencia", "2026-02"},
                        {"competencia_label", "02/2026"},
                        {"updated_at", "2026-03-10T05:00:00+00:00"}}}};
  EXPECT_EQ(cards[1], esperado) << cards[1].dump(2);

  // The eMulti team's February result, never a result of the patient.
  const Json equipe{
      {"codigo", "M1"},
      {"nome", "M1 - Média de atendimentos por pessoa pela eMulti"},
      {"titulo", "M1 - Média de atendimentos por pessoa pela eMulti"},
      {"resumo",
       "Resultado da equipe: 2.35 atendimentos por pessoa. Esta medida não representa uma nota individual do "
       "paciente."},
      {"aplicavel", true},
      {"elegivel", false},
      {"disponivel", true},
      {"status", "informativo"},
      {"status_label", "Resultado da equipe"},
      {"motivo", "M1/M2 são medidas da equipe, sem conclusão individual para este paciente."},
      {"prazo", "2026-02-28"},
      {"recomendacao", "Consulte os registros do atendimento e articule o cuidado conforme a atuação da eMulti."},
      {"praticas", Json::array()},
      {"codigos", Json::array()},
      {"percentual", nullptr},
      {"resultado_equipe", {{"valor", 2.35}, {"unidade", "atendimentos por pessoa"}, {"classificacao", "Bom"}}},
      {"equipe", {{"ine", EMULTI}, {"nome", "eMulti Norte"}}},
      {"carga",
       {{"status", "success"},
        {"quadrimestre", "Q1.2026"},
        {"competencia", "2026-02"},
        {"competencia_label", "02/2026"},
        {"updated_at", "2026-03-09T04:30:00+00:00"}}}};
  // The value sits under resultado_equipe while percentual stays null, so the team's 2.35 can't be
  // read as a score of the patient. The load time is the one registered for M1 in the control
  // table, 04:30 on 9 March, not the 06:00 on 2 March of the row.
  EXPECT_EQ(cards[2], equipe) << cards[2].dump(2);

  // Without its control time the team card takes the row's own time.
  const auto rows = a::linhas_emulti("_exemplo", "Q1.2026", {{"m1_media_atendimentos", EMULTI}});
  // One row although January is loaded too: the reader keeps the latest month for the pair. The
  // check is fatal because the next line indexes the result.
  ASSERT_EQ(rows.size(), 1u);
  // The row's time is 06:00:00.5, and the half second is dropped here as well.
  EXPECT_EQ(a::cartao_emulti(rows[0], "", "Q1.2026")["carga"]["updated_at"], "2026-03-02T06:00:00+00:00");
}

// The card rules on single rows of P3 (practices A to D, 50/20/15/15 points).
TEST_F(SpecialCards, PersonCardStatusesSummariesAndMaximum) {
  // Each case passes a row built in memory straight to cartao_pessoa, so neither the seeded loads
  // nor the control table play a part.
  struct Case {
    const char* name;
    Json row;
    const char* status;
    const char* resumo;
    std::vector<std::string> praticas;
    long long max_pontos;
  };
  auto row = [](Json extra) {
    // The defaults are the awkward values, a null team name and null points, so a case that leaves
    // them alone also checks how nulls are shown.
    Json r{{"report", "p3_hipertensao_diabetes"}, {"nu_ine", EAPP},  {"no_equipe", nullptr},
           {"competencia_fim", "2026-02-28"},     {"pontos", nullptr}, {"percentual", 0}};
    // Keys of the case replace a default of the same name and are added otherwise.
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    return r;
  };
  // Without a usable max_pontos the maximum is 50 + 20 + 15 + 15 = 100; the second case takes 85
  // from its details. There, practice D is both done and dispensed, and dispensed wins. In the
  // third case A and C give 50 + 15 = 65, and B and D are the two missing ones; its details hold a
  // list, so they are ignored.
  const std::vector<Case> cases{
      {"ineligible without a reason", row({{"elegivel_indicador", false}, {"pratica_a_ok", true}}), "nao_aplicavel",
       "Fora da população considerada pela carga.",
       {"nao_aplicavel", "nao_aplicavel", "nao_aplicavel", "nao_aplicavel"}, 100},
      {"all registered or dispensed, 85 as maximum",
       row({{"elegivel_indicador", true},
            {"pontos", 85},
            {"detalhes", {{"max_pontos", 85}, {"diabetes", false}}},
            {"pratica_a_ok", true},
            {"pratica_b_ok", true},
            {"pratica_c_dispensada", true},
            {"pratica_d_ok", true},
            {"pratica_d_dispensada", true}}),
       "alcancado", "85 de 85 pontos na competência carregada; práticas registradas ou dispensadas.",
       {"alcancado", "alcancado", "dispensado", "dispensado"}, 85},
      {"two missing, details not a map",
       row({{"elegivel_indicador", true}, {"pontos", 65}, {"detalhes", "[1]"}, {"pratica_a_ok", true},
            {"pratica_c_ok", true}}),
       "sem_registro", "65 de 100 pontos na competência carregada; 2 prática(s) sem registro.",
       {"alcancado", "sem_registro", "alcancado", "sem_registro"}, 100},
  };
  for (const auto& c : cases) {
    const Json card = a::cartao_pessoa(c.row, "2026-03-10T05:00:00+00:00", "Q1.2026");
    EXPECT_EQ(card["status"], c.status) << c.name;
    EXPECT_EQ(card["resumo"], c.resumo) << c.name;
    EXPECT_EQ(card["max_pontos"], c.max_pontos) << c.name;
    // Null points are shown as 0, as in the first case.
    EXPECT_EQ(card["pontuacao"], c.row["pontos"].is_null() ? 0 : c.row["pontos"].get<long long>()) << c.name;
    EXPECT_EQ(card["equipe"], (Json{{"ine", EAPP}, {"nome", ""}})) << c.name;
    // P3 rows name no pregnancy, so the reference stays empty text.
    EXPECT_EQ(card["referencia"], "") << c.name;
    // Fatal on a mismatch, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(card["praticas"].size(), c.praticas.size()) << c.name;
    for (std::size_t i = 0; i < c.praticas.size(); ++i) {
      EXPECT_EQ(card["praticas"][i]["status"], c.praticas[i]) << c.name << " " << i;
      const bool missing = c.praticas[i] == "sem_registro";
      // A practice has a recommendation exactly when its record is missing; a done, dispensed or
      // not applicable one has empty text.
      EXPECT_EQ(card["praticas"][i]["recomendacao"] != "", missing) << c.name << " " << i;
    }
  }
}

// Which pairs a scope forms, and what happens before any load is read.
TEST_F(SpecialCards, ScopePairsAndUnfinishedLoads) {
  // A lower-case allocation code forms no pair, a lower-case scope code still
  // allows its upper-case allocation code; a blank INE contributes nothing;
  // the same code twice on one team is one pair.
  Json scope{{"codigos", {"p2", "CR1", "M2"}},
             {"lotacoes",
              {{{"ine", " 0000000074 "}, {"codigos", {"P2", "P2", "cr1"}}},
               {{"ine", "0000000074"}, {"codigos", {"P2"}}},
               {{"ine", "   "}, {"codigos", {"CR1"}}},
               {{"ine", false}, {"codigos", {"M2"}}},
               "not a record"}}};
  // Both allocations of team 0000000074 list P2, and one of them writes the INE with blanks. After
  // trimming they are the same pair, so a single one remains.
  EXPECT_EQ(a::pares_do_escopo(scope, a::relatorios_por_codigo()), (a::ReportPairs{{"p2_gestacao", EAPP}}));
  // The scope allows M2, but its allocation has false in place of an INE, so there is no team to
  // pair it with.
  EXPECT_TRUE(a::pares_do_escopo(scope, a::relatorios_emulti()).empty());

  {
    // R1 only: the R1 text and nothing read, not even the control table.
    quorvel::testing::StatementLog log;
    // The single-element braces around "R1" and around the expected warning build an array of one,
    // not a plain string.
    const auto [cards, warnings] =
        a::indicadores_especiais("_exemplo", identidade(), CPF, Json{{"codigos", {"R1"}}, {"lotacoes", Json::array()}},
                                 "Q1.2026");
    EXPECT_EQ(cards, Json::array());
    EXPECT_EQ(warnings, Json{"R1: a carga mede acesso da equipe e não possui resultado nominal do paciente."});
    // An empty log shows that the function returned before sending a statement; the warning alone
    // would not prove that.
    EXPECT_EQ(log.size(), 0u);
  }

  // Without the control table every report of the scope is unfinished, and
  // the readers are never asked.
  seed_loads();
  // Renaming stands in for a database without the control table. The M1 rows are seeded at this
  // point, so an empty result can't be explained by missing data.
  exec("ALTER TABLE public.orvalis_360_controle RENAME TO orvalis_360_controle_fora");
  const auto [none, pending] = a::indicadores_especiais(
      "_exemplo", identidade(), CPF,
      Json{{"codigos", {"CR1", "CR2", "M1"}},
           {"lotacoes", {{{"ine", "0000000073"}, {"codigos", {"CR1", "CR2"}}}, {{"ine", EMULTI}, {"codigos", {"M1"}}}}}},
      "Q1.2026");
  // The name is restored before the checks, because the later steps and the SetUp of the next test
  // use the table under it.
  exec("ALTER TABLE public.orvalis_360_controle_fora RENAME TO orvalis_360_controle");
  EXPECT_EQ(none, Json::array());
  EXPECT_EQ(pending, Json{"Cargas especiais ainda não concluídas: CR1, CR2, M1."});

  // An invalid period falls back to the current one (Q1.2026 here); a load of
  // another period does not count.
  exec("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, last_success_at) VALUES "
       "('_exemplo', 'orvalis_360', 'p2_gestacao', 'Q3.2025', 'success', NOW()), "
       "('_exemplo', 'orvalis_360', 'm1_media_atendimentos', 'Q1.2026', 'success', '2026-03-09 04:30:00+00')");
  // Only three four-month periods fit in a year, so Q4 is not a valid one. P2 has a finished load
  // for Q3.2025, which doesn't count for Q1.2026, so P2 is listed as unfinished.
  const auto [team, notes] =
      a::indicadores_especiais("_exemplo", identidade(), CPF, escopo({"P2"}, {"M1"}), std::string("Q4.2026"));
  ASSERT_EQ(team.size(), 1u);
  EXPECT_EQ(team[0]["codigo"], "M1");
  EXPECT_EQ(team[0]["carga"]["quadrimestre"], "Q1.2026");
  // The seeded rows still hold two pregnancies, but the warning about them is absent because the
  // rows of an unfinished report are not used.
  EXPECT_EQ(notes, (Json{"Cargas especiais ainda não concluídas: P2.",
                         "M1/M2: resultados de equipe; a carga nominal não é usada para concluir situação "
                         "individual."}));

  // A loaded eMulti report without rows for the team still gives the M1/M2 text.
  exec("TRUNCATE public.orvalis_360_emulti_exemplo");
  // The control row for M1 is still in place from the step above, so the load counts as finished
  // and just has no rows.
  const auto [empty, last] = a::indicadores_especiais("_exemplo", identidade(), CPF, escopo({}, {"M1"}), "Q1.2026");
  EXPECT_EQ(empty, Json::array());
  EXPECT_EQ(last, Json{"M1/M2: resultados de equipe; a carga nominal não é usada para concluir situação individual."});
}

// Fractions are cut, a blank between date and time becomes T, and a short offset such as -03 is
// written -03:00. A time without an offset gets none added. Null and false give empty text, and
// text that is not an ISO date comes back unchanged.
TEST(SpecialCardsIso, TimesAndDatesAsIsoText) {
  EXPECT_EQ(a::texto_iso("2026-03-10T05:00:00.654321+00:00"), "2026-03-10T05:00:00+00:00");
  EXPECT_EQ(a::texto_iso("2026-03-10 05:00:00-03"), "2026-03-10T05:00:00-03:00");
  EXPECT_EQ(a::texto_iso("2026-03-10T05:00:00"), "2026-03-10T05:00:00");
  EXPECT_EQ(a::texto_iso("2026-02-28"), "2026-02-28");
  EXPECT_EQ(a::texto_iso(nullptr), "");
  EXPECT_EQ(a::texto_iso(false), "");
  EXPECT_EQ(a::texto_iso("02/2026"), "02/2026");
}

}  // namespace
