// Status vocabulary, weights, and the indicator status and recommendation rules.
#include "patient/practice_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pt = quorvel::patient;
using pt::ordered_json;

namespace {

// Practice results from (status, recommendation) pairs; a null recommendation is left out.
ordered_json practices(const std::vector<std::pair<ordered_json, ordered_json>>& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& [status, recommendation] : rows) {
    ordered_json practice = {{"status", status}};
    // Leaves the key out entirely instead of storing null, so the rules see a practice without any
    // recommendation.
    if (!recommendation.is_null()) practice["recomendacao"] = recommendation;
    out.push_back(practice);
  }
  return out;
}

}  // namespace

TEST(PatientPracticeStatus, StatusFieldsNormaliseAndFallBackToNoRecord) {
  // Text is trimmed and lowercased before lookup. Null, empty text, numbers and unknown words such
  // as "concluido" all end as sem_registro, so a card always gets a valid status.
  const struct {
    ordered_json value;
    const char* status;
    const char* label;
    const char* color;
    // True only for alcancado. Reachable is true only for the two statuses beginning with "ainda",
    // so no case sets both flags.
    bool met;
    bool reachable;
  } cases[] = {
      {"  Alcancado ", "alcancado", "Alcançado", "success", true, false},
      {"nao_ha_tempo", "nao_ha_tempo", "Sem tempo hábil", "danger", false, false},
      {"ainda_nao_aplicavel", "ainda_nao_aplicavel", "Ainda não aplicável", "info", false, true},
      {"AINDA_PODE_ALCANCAR", "ainda_pode_alcancar", "Ainda pode alcançar", "warning", false, true},
      {"indisponivel", "indisponivel", "Dados indisponíveis", "secondary", false, false},
      {"", "sem_registro", "Sem registro na carga concluída", "secondary", false, false},
      {nullptr, "sem_registro", "Sem registro na carga concluída", "secondary", false, false},
      {"concluido", "sem_registro", "Sem registro na carga concluída", "secondary", false, false},
      {0, "sem_registro", "Sem registro na carga concluída", "secondary", false, false},
  };
  for (const auto& c : cases) {
    const ordered_json expected = {{"status", c.status}, {"status_label", c.label}, {"cor", c.color},
                                   {"atendido", c.met},  {"alcancavel", c.reachable}};
    EXPECT_EQ(pt::status_fields(c.value), expected) << c.value.dump();
  }
  // Must stop the test on failure, because front() and back() on an empty list are undefined.
  ASSERT_EQ(pt::status_meta().size(), 9u);
  EXPECT_EQ(pt::status_meta().front().key, "alcancado");
  EXPECT_EQ(pt::status_meta().back().key, "indisponivel");
}

TEST(PatientPracticeStatus, WeightsStagesAndCodeEntries) {
  EXPECT_EQ(pt::practice_weight("c3", "a"), 10);
  EXPECT_EQ(pt::practice_weight("c3", "k"), 9);
  EXPECT_EQ(pt::practice_weight("c7_prevencao_cancer", "b"), 30);
  // The weight table is keyed by the short "c2", so the full report name finds nothing and gets
  // the default of 1. The same default covers a letter beyond the indicator's last practice and an
  // indicator with no weights.
  EXPECT_EQ(pt::practice_weight("c2_acompanhamento_integral", "a"), 1);
  EXPECT_EQ(pt::practice_weight("c4_diabetes", "g"), 1);
  EXPECT_EQ(pt::practice_weight("b1_primeira_consulta", "a"), 1);
  // The total of 100 holds for each row of the table, so a changed weight must be balanced by
  // another in the same row.
  for (const auto& row : pt::practice_weights()) {
    int sum = 0;
    for (const auto& [key, weight] : row.weights) sum += weight;
    EXPECT_EQ(sum, 100) << row.indicator;
  }
  // Stages are compared in sequence, so moving one fails the test as surely as removing it.
  EXPECT_EQ(pt::pbf_completion_stages(),
            (std::vector<std::string_view>{"BENEFICIARIO", "CIDADAO_PEC", "FAI", "FVDT", "FAC", "FP", "VINCULO",
                                           "ACOMP"}));
  // Comparing the dumped text also fixes the key order, and shows that an omitted description is
  // stored as an empty string.
  EXPECT_EQ(pt::code_entry("CIAP2", "T89/T90").dump(), R"({"tipo":"CIAP2","codigo":"T89/T90","descricao":""})");
}

TEST(PatientPracticeStatus, IndicatorStatusFromItsPractices) {
  // Eligibility is decided first, then exempt practices are dropped; if none remain the indicator
  // is dispensado. All remaining achieved gives alcancado. Otherwise a practice still within reach
  // outranks a lost deadline, so alcancado, prazo_perdido and ainda_nao_aplicavel together give
  // ainda_pode_alcancar. nao_ha_tempo counts as prazo_perdido, which in turn outranks
  // indisponivel.
  const struct {
    std::vector<ordered_json> statuses;
    bool eligible;
    const char* expected;
  } cases[] = {
      {{}, false, "nao_aplicavel"},
      {{"alcancado"}, false, "nao_aplicavel"},
      {{}, true, "dispensado"},
      {{"dispensado", "nao_aplicavel"}, true, "dispensado"},
      {{"alcancado", "dispensado"}, true, "alcancado"},
      {{"alcancado", "prazo_perdido", "ainda_nao_aplicavel"}, true, "ainda_pode_alcancar"},
      {{"alcancado", "sem_registro"}, true, "sem_registro"},
      {{"nao_ha_tempo"}, true, "prazo_perdido"},
      {{"indisponivel", "prazo_perdido"}, true, "prazo_perdido"},
      // Compared exactly as written: a capital letter is another status.
      {{"Alcancado"}, true, "sem_registro"},
      {{nullptr, "alcancado"}, true, "sem_registro"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<ordered_json, ordered_json>> rows;
    // The null recommendation makes the helper leave that key out, since only the status matters
    // here.
    for (const auto& s : c.statuses) rows.push_back({s, nullptr});
    EXPECT_EQ(pt::aggregate_status(practices(rows), c.eligible), c.expected) << ordered_json(c.statuses).dump();
  }
}

TEST(PatientPracticeStatus, NextRecommendationFollowsTheGroupOrder) {
  // Groups are searched by status, not by position: ainda_pode_alcancar comes before prazo_perdido
  // even when listed after it, and ainda_nao_aplicavel before sem_registro. Blank texts are passed
  // over, first within the group and then to the next one. Texts on achieved, exempt or
  // unavailable practices are never used.
  const struct {
    ordered_json practices;
    const char* expected;
  } cases[] = {
      {practices({{"prazo_perdido", "Perdida"}, {"ainda_pode_alcancar", "Agendar"}}), "Agendar"},
      {practices({{"ainda_pode_alcancar", "   "}, {"ainda_pode_alcancar", " Segunda "}}), "Segunda"},
      {practices({{"ainda_pode_alcancar", " \t"}, {"sem_registro", "Registrar"}}), "Registrar"},
      {practices({{"sem_registro", "Registrar"}, {"ainda_nao_aplicavel", "Aguardar"}}), "Aguardar"},
      {practices({{"alcancado", "Nada"}, {"dispensado", "Nada"}, {"nao_ha_tempo", "Tarde"}}), "Tarde"},
      {practices({{"alcancado", "Nada"}, {"indisponivel", "Nada"}}), nullptr},
      {ordered_json::array(), nullptr},
  };
  for (const auto& c : cases) {
    // A null expected text stands for the default recommendation. The check must come first,
    // because building a std::string from a null pointer is undefined.
    const std::string expected = c.expected ? c.expected : std::string(pt::DEFAULT_RECOMMENDATION);
    EXPECT_EQ(pt::next_practice_recommendation(c.practices), expected) << c.practices.dump();
  }
  // The fallback comes back exactly as given, blanks included.
  EXPECT_EQ(pt::next_practice_recommendation(ordered_json::array(), "  outro  "), "  outro  ");
}
