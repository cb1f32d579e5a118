// Date, validity and percentage rules of the patient cards, on the worked
// examples of the indicator rules.
#include "patient/practice_rules.hpp"

#include <gtest/gtest.h>

#include <string>

#include "patient/context_values.hpp"
#include "patient/integral_indicator.hpp"
#include "patient/line_indicator.hpp"

namespace pt = quorvel::patient;
using pt::Date;
using pt::ordered_json;

namespace {

// Builds the date from its parts without validating them. An impossible day such as 30 February
// would be accepted here, so the cases must use real dates.
Date d(int y, unsigned m, unsigned day) { return Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(day)}; }

ordered_json practices(std::initializer_list<std::pair<const char*, const char*>> items) {
  // Starting from an array makes an empty list give [] instead of null.
  ordered_json out = ordered_json::array();
  for (const auto& [key, status] : items) out.push_back({{"key", key}, {"status", status}});
  return out;
}

}  // namespace

TEST(PatientPracticeRules, B2DeadlineEndsWithTheLastMonthWhoseWindowReachesTheFirstConsultation) {
  // A month end qualifies while the date twelve months before it is not after the first
  // consultation. For 10/05/2024, 30/04/2025 reaches back to 30/04/2024 and qualifies, but
  // 31/05/2025 reaches only to 31/05/2024, so April is the last. Leap years shorten the day:
  // 29/02/2024 reaches back to 28/02/2023.
  const struct {
    Date first, deadline;
  } cases[] = {
      {d(2024, 5, 10), d(2025, 4, 30)}, {d(2024, 5, 31), d(2025, 5, 31)},  {d(2024, 1, 30), d(2024, 12, 31)},
      {d(2024, 1, 31), d(2025, 1, 31)}, {d(2024, 12, 15), d(2025, 11, 30)}, {d(2024, 2, 28), d(2025, 2, 28)},
      {d(2024, 2, 29), d(2025, 2, 28)}, {d(2023, 2, 28), d(2024, 2, 29)},  {d(2024, 3, 1), d(2025, 2, 28)},
  };
  for (const auto& c : cases) EXPECT_EQ(pt::b2_completion_deadline(c.first), c.deadline) << pt::iso_date(c.first);
}

// In the C3 case the exempt h, i, j and k take 36 off the total of 100, and nao_aplicavel counts
// as exempt just like dispensado. 10 / 64 is exactly 15.625, a true tie, which goes to the even
// digit 15.62 where rounding half up would give 15.63.
TEST(PatientPracticeRules, WeightedPercentageLeavesExemptPracticesOutAndRoundsTiesToEven) {
  // Practice e is dispensado, so its weight leaves the total. The achieved a and b make up half of
  // what a to d weigh together.
  EXPECT_EQ(pt::weighted_percentage("c2", practices({{"a", "alcancado"}, {"b", "alcancado"}, {"c", "prazo_perdido"},
                                                     {"d", "prazo_perdido"}, {"e", "dispensado"}}),
                                    true),
            50);
  // C3 with four exempt practices: 10 of 64.
  EXPECT_EQ(pt::weighted_percentage("c3", practices({{"a", "alcancado"}, {"b", "sem_registro"}, {"c", "sem_registro"},
                                                     {"d", "sem_registro"}, {"e", "sem_registro"}, {"f", "sem_registro"},
                                                     {"g", "sem_registro"}, {"h", "dispensado"}, {"i", "dispensado"},
                                                     {"j", "dispensado"}, {"k", "nao_aplicavel"}}),
                                    true),
            15.62);
  // The last argument is eligibility. When it is false the result is null even though a practice
  // was achieved, which keeps "not evaluated" apart from 0%.
  EXPECT_TRUE(pt::weighted_percentage("c2", practices({{"a", "alcancado"}}), false).is_null());
  // With every practice exempt there is no weight left to divide by, so the result is null.
  EXPECT_TRUE(pt::weighted_percentage("c2", practices({{"a", "dispensado"}}), true).is_null());
  EXPECT_EQ(pt::achievement_summary(practices({{"a", "dispensado"}}), " na competência mais recente "),
            "0 de 0 boas práticas aplicáveis alcançadas na competência mais recente.");
}

TEST(PatientPracticeRules, CareLineValidityFollowsTheWindowTheAgeBandOrNoRenewal) {
  // Builds the smallest row the validity rules read: the birth date, plus validity details keyed
  // by practice letter under detalhes.
  const auto row = [](const char* birth, const ordered_json& validity) {
    return ordered_json{{"dt_nascimento", birth}, {"detalhes", {{"validade_praticas", validity}}}};
  };
  // Shows up only in the text for a practice that can still be achieved. The achieved cases take
  // their dates from the row.
  const auto quad_end = d(2025, 12, 31);
  // The window ends after janela_meses and the text names the next day: 31/08/2024 plus 6 months
  // is cut to 28/02/2025, giving 01/03/2025. In C7 the earlier of window and age limit wins. Born
  // 20/05/1956, the person leaves the band at 70 on 20/05/2026, before 02/03/2027; born in 1960,
  // the window ends first. For b the limit is the 15th birthday, with 29 February moved to the
  // 28th.
  const struct {
    const char* report;
    const char* practice;
    // When data_ancora is present it replaces ultima_data, both as the date shown and as the start
    // of the window. A window such as "seis" that is not a number gives the "not yet available"
    // text. sem_expiracao may be a boolean or padded text like " Sim ".
    ordered_json row;
    const char* status;
    std::string text;
  } cases[] = {
      {"c7_prevencao_cancer", "b", row("2012-03-10", {{"b", {{"sem_expiracao", " Sim "}}}}), "alcancado",
       "Não exige renovação pela regra atual; deixa de compor o cálculo em 10/03/2027, ao sair da faixa etária."},
      {"c7_prevencao_cancer", "b", row("2012-02-29", {{"b", {{"sem_expiracao", true}}}}), "alcancado",
       "Não exige renovação pela regra atual; deixa de compor o cálculo em 28/02/2027, ao sair da faixa etária."},
      {"c7_prevencao_cancer", "d", row("1956-05-20", {{"d", {{"ultima_data", "2025-03-01"}, {"janela_meses", 24}}}}),
       "alcancado",
       "Registro mais recente em 01/03/2025; deixa de compor o cálculo em 20/05/2026, ao sair da faixa etária."},
      {"c7_prevencao_cancer", "d", row("1960-05-20", {{"d", {{"ultima_data", "2025-03-01"}, {"janela_meses", 24}}}}),
       "alcancado",
       "Registro mais recente em 01/03/2025; deixa de pontuar em 02/03/2027 se não houver novo registro válido."},
      {"c4_diabetes", "c", row("1960-01-01", {{"c", {{"ultima_data", "2024-08-31"}, {"janela_meses", 6}}}}), "alcancado",
       "Registro mais recente em 31/08/2024; deixa de pontuar em 01/03/2025 se não houver novo registro válido."},
      {"c4_diabetes", "d",
       row("1960-01-01", {{"d", {{"data_ancora", "2025-01-31"}, {"ultima_data", "2025-06-01"}, {"janela_meses", 12}}}}),
       "alcancado",
       "Registro mais recente em 31/01/2025; deixa de pontuar em 01/02/2026 se não houver novo registro válido."},
      {"c4_diabetes", "a", row("1960-01-01", {{"a", {{"janela_meses", "seis"}}}}), "alcancado",
       "Data exata ainda não disponível nesta carga; será calculada após a próxima geração do indicador."},
      {"c4_diabetes", "a", row("1960-01-01", ordered_json::object()), "ainda_pode_alcancar",
       "Não pontua atualmente; realizar até 31/12/2025."},
      {"c4_diabetes", "a", row("1960-01-01", ordered_json::object()), "dispensado",
       "Não aplicável: não compõe o cálculo e não exige renovação."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pt::line_validity(c.report, c.practice, c.row, c.status, quad_end), c.text) << c.text;
  }
}

TEST(PatientPracticeRules, IntegralDeadlinesAndSuggestedActions) {
  // The two dates are 280 days apart. Counted from dt_dum, a ends at day 84 and g at day 91, while
  // f opens at day 140 and h at day 196, both running up to the birth date.
  const ordered_json c3 = {{"dt_dum", "2026-01-01"}, {"dt_parto", "2026-10-08"}};
  const struct {
    const char* practice;
    const char* text;
  } windows[] = {{"a", "26/03/2026"},
                 {"g", "02/04/2026"},
                 {"f", "A partir de 21/05/2026, até 08/10/2026"},
                 {"h", "A partir de 16/07/2026, até 08/10/2026"},
                 {"k", "08/10/2026"}};
  for (const auto& w : windows) EXPECT_EQ(pt::integral_deadline("c3", w.practice, c3), w.text) << w.practice;
  // Two deadlines are joined in one text. Six months after 31 August has no day 31, so the second
  // becomes 28 February.
  EXPECT_EQ(pt::integral_deadline("c2", "d", {{"dt_nascimento", "2025-08-31"}}), "30/09/2025 e 28/02/2026");

  // acoes_sugeridas wins over status_praticas; a later entry for a letter replaces an earlier one.
  const ordered_json row = {
      {"acoes_sugeridas", R"([{"pratica": " A ", "acao": "primeira"}, {"pratica": "a", "acao": "segunda"},
                              {"pratica": "b", "acao": "  "}])"},
      {"status_praticas", {{"a", {{"acao", "ignorada"}}}, {"b", {{"acao", "do status"}}}, {"c", "texto"}}}};
  // The letter " A " is trimmed and lowered before matching. The blank action for b does not
  // count, so b falls through to status_praticas, and c is skipped because its entry is plain text
  // instead of an object.
  EXPECT_EQ(pt::integral_action_map(row), (ordered_json{{"a", "segunda"}, {"b", "do status"}}));
  // One recorded exam is enough to drop it from the list, and a missing count column is treated as
  // zero, so HIV and HCV remain.
  EXPECT_EQ(pt::c3_exam_recommendation("g", {{"count_c3_g_sifilis_1t", 1}, {"count_c3_g_hbv_1t", 2}}),
            "Realizar/avaliar exames do 1º trimestre: HIV, HCV.");
  EXPECT_EQ(pt::c3_exam_recommendation("a", ordered_json::object()), "");
}

// Load times reach the cards as ISO text with six digits of microseconds
// when they have any; dates and other values keep their text.
TEST(PatientPracticeRules, IsoTextOfLoadTimesAndDates) {
  EXPECT_EQ(pt::iso_text(ordered_json("2026-03-14T03:00:00.5+00:00")), "2026-03-14T03:00:00.500000+00:00");
  // Without a fraction no digits are added, and the offset is kept as given instead of being
  // converted to UTC.
  EXPECT_EQ(pt::iso_text(ordered_json("2026-03-14T03:00:00-03:00")), "2026-03-14T03:00:00-03:00");
  EXPECT_EQ(pt::iso_text(ordered_json("2026-03-14")), "2026-03-14");
  EXPECT_EQ(pt::iso_text(ordered_json()), "");
  // A numeric zero is treated like null and gives empty text.
  EXPECT_EQ(pt::iso_text(ordered_json(0)), "");
}
