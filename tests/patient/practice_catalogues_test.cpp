// The good-practice catalogues of the integral follow-up and the care lines.
#include "patient/practice_catalogues.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patient/context_values.hpp"
#include "patient/practice_status.hpp"

namespace pt = quorvel::patient;
using pt::ordered_json;
using Keys = std::vector<std::string>;

namespace {

// Relies on ordered_json keeping insertion order, so the returned list shows the order in which
// the catalogue was written. That lets one comparison catch a missing, extra or moved key.
Keys keys_of(const ordered_json& map) {
  Keys keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

}  // namespace

TEST(PatientPracticeCatalogues, IndicatorsAndPracticesInTheirOrderMatchTheWeights) {
  EXPECT_EQ(keys_of(pt::integral_config()), (Keys{"c2", "c3"}));
  EXPECT_EQ(keys_of(pt::line_config()),
            (Keys{"c4_diabetes", "c5_hipertensao", "c6_pessoa_idosa", "c7_prevencao_cancer"}));
  // Practice letters run from a without gaps, so each indicator's expected keys are a prefix of
  // this list. A count of 4 means a, b, c, d.
  const Keys c3 = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
  const struct {
    // Refers into the catalogue instead of copying it, so the config functions must return an
    // object that outlives this table.
    const ordered_json& entry;
    const char* weight_key;
    const char* code;
    std::size_t practices;
  } cases[] = {
      {pt::integral_config()["c2"], "c2", "C2", 5},
      {pt::integral_config()["c3"], "c3", "C3", 11},
      {pt::line_config()["c4_diabetes"], "c4_diabetes", "C4", 6},
      {pt::line_config()["c5_hipertensao"], "c5_hipertensao", "C5", 4},
      {pt::line_config()["c6_pessoa_idosa"], "c6_pessoa_idosa", "C6", 4},
      {pt::line_config()["c7_prevencao_cancer"], "c7_prevencao_cancer", "C7", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.entry["codigo"], c.code);
    const Keys practices = keys_of(c.entry["praticas"]);
    // The count is cast because iterator offsets are signed.
    EXPECT_EQ(practices, Keys(c3.begin(), c3.begin() + static_cast<long>(c.practices))) << c.code;
    // Every catalogued practice has a weight of its own (the table's default is 1).
    int sum = 0;
    // A letter missing from the weight table would add 1 instead of its real weight. Without its
    // weight of 9, practice k would bring the C3 sum down to 92.
    for (const auto& key : practices) sum += pt::practice_weight(c.weight_key, key);
    EXPECT_EQ(sum, 100) << c.code;
    for (const auto& [key, practice] : c.entry["praticas"].items()) {
      // Only the recommendation is optional. When present it sits second, before registro, and the
      // other three keys stay in the same order.
      const Keys expected = practice.contains("recomendacao") ? Keys{"descricao", "recomendacao", "registro", "codigos"}
                                                              : Keys{"descricao", "registro", "codigos"};
      EXPECT_EQ(keys_of(practice), expected) << c.code << key;
    }
  }
  const auto& c2 = pt::integral_config()["c2"];
  // Integral entries carry report and table_prefix between nome and praticas, while the care-line
  // entry checked below has neither.
  EXPECT_EQ(keys_of(c2), (Keys{"codigo", "nome", "report", "table_prefix", "praticas"}));
  EXPECT_EQ(c2["report"], "c2_acompanhamento_integral");
  EXPECT_EQ(pt::integral_config()["c3"]["table_prefix"], "orvalis_360_c3_integral");
  EXPECT_EQ(keys_of(pt::line_config()["c5_hipertensao"]), (Keys{"codigo", "nome", "praticas"}));
  EXPECT_EQ(pt::line_config()["c5_hipertensao"]["nome"], "Cuidado da pessoa com hipertensão");
}

TEST(PatientPracticeCatalogues, RecommendationsCodesAndQuotedTexts) {
  const auto& integral = pt::integral_config();
  const auto& line = pt::line_config();
  Keys with_recommendation;
  // The integral catalogue is walked first, then the care lines, and the expected list depends on
  // that order. Each hit is stored as indicator code plus letter, so C3 and g give C3g.
  for (const auto* config : {&integral, &line}) {
    for (const auto& [indicator, entry] : config->items()) {
      for (const auto& [key, practice] : entry["praticas"].items()) {
        if (practice.contains("recomendacao")) with_recommendation.push_back(entry["codigo"].get<std::string>() + key);
      }
    }
  }
  EXPECT_EQ(with_recommendation, (Keys{"C3g", "C3h", "C4e", "C7a", "C7d"}));
  // A practice without codes keeps an empty array, so readers can loop over codigos without
  // testing for the key.
  EXPECT_EQ(line["c6_pessoa_idosa"]["praticas"]["a"]["codigos"], ordered_json::array());

  // The integral indicators list the anthropometry codes one by one, the care lines in one entry.
  const Keys anthropometry = {"0101040024", "0301010269", "0301010277", "0101040083", "0101040075"};
  for (const auto& practice : {integral["c2"]["praticas"]["c"], integral["c3"]["praticas"]["d"]}) {
    Keys codes;
    // The implicit conversion to std::string throws if a code is not stored as text, which would
    // fail the test.
    for (const auto& code : practice["codigos"]) codes.push_back(code["codigo"]);
    EXPECT_EQ(codes, anthropometry);
  }
  // The slash-joined entry has four codes. 0301010277, present in the integral list above, is not
  // among them.
  EXPECT_EQ(pt::code_strings(line["c4_diabetes"]["praticas"]["c"]["codigos"]),
            ordered_json::array({"SIGTAP 0101040024/0301010269/0101040083/0101040075 — Antropometria"}));
  EXPECT_EQ(pt::code_strings(line["c4_diabetes"]["praticas"]["a"]["codigos"]),
            ordered_json::array({"CIAP2 T89/T90 — Diabetes", "CID-10 E10/E11/E14 — Diabetes mellitus"}));
  EXPECT_EQ(line["c4_diabetes"]["praticas"]["e"]["recomendacao"],
            "Solicitar ou avaliar a hemoglobina glicada dentro da janela de 12 meses.");
  // Compares the whole practice, so a change to the text or codes of b in one of these lines must
  // be made in the other too.
  EXPECT_EQ(line["c5_hipertensao"]["praticas"]["b"], line["c4_diabetes"]["praticas"]["b"]);
  // The quotes around Puericultura belong to the text.
  EXPECT_NE(integral["c2"]["praticas"]["a"]["registro"].get<std::string>().find("avaliada \"Puericultura\" no PEC"),
            std::string::npos);
}
