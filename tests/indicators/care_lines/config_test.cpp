// The care-line configuration, condition helpers, page parameters and the
// program's C7 formula.
#include <gtest/gtest.h>

#include <regex>

#include "indicators/care_lines/config.hpp"
#include "indicators/care_lines/queries.hpp"
#include "indicators/care_lines/scoring.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;

namespace {

// The summed points make a lost or reweighted practice show up here. The rest checks the fallback
// to C4, which must hold both before per-person reports are registered and after they are removed,
// so the order of the blocks matters.
TEST(CareLineConfig, PointsOfEveryCareLineAddUpToAHundredAndUnknownKeysTakeTheC4Configuration) {
  for (const char* r : {o::C4_DIABETES, o::C5_HIPERTENSAO, o::C6_PESSOA_IDOSA, o::C7_PREVENCAO_CANCER}) {
    const ordered_json cfg = o::linha_cuidado_config(r);
    int sum = 0;
    for (const auto& p : cfg["practices"]) sum += p["points"].get<int>();
    // The streamed key names the care line whose sum is off, since the loop goes on after a failed
    // EXPECT.
    EXPECT_EQ(sum, 100) << r;
    EXPECT_EQ(cfg["report"], r);
  }
  EXPECT_EQ(o::linha_cuidado_config(o::C7_PREVENCAO_CANCER)["nota_peso"], 2);
  // A key that is neither a care line nor a per-person report: the C4 configuration.
  const ordered_json c4 = o::linha_cuidado_config(o::C4_DIABETES);
  EXPECT_EQ(o::linha_cuidado_config("c8_inexistente"), c4);
  EXPECT_EQ(o::linha_cuidado_config("p4_rastreio_ist"), c4);
  // Unlike the configuration, the query text has no C4 fallback: an unregistered key throws.
  EXPECT_THROW(o::linha_cuidado_query_sql("p4_rastreio_ist"), std::invalid_argument);

  // Three functions are registered together: which keys are per-person reports, the configuration
  // of such a key, and its SQL text. They outlive this call, so they must be cleared before the
  // test ends.
  o::set_per_person_reports({[](const std::string& r) { return r == "p4_rastreio_ist"; },
                             [](const std::string& r) { return ordered_json{{"report", r}, {"label", "P4"}}; },
                             [](const std::string&) { return std::string("COUNT(*) AS pessoas"); }});
  EXPECT_EQ(o::linha_cuidado_config("p4_rastreio_ist")["label"], "P4");
  // With the functions installed, a key the first one does not claim still falls back to C4.
  EXPECT_EQ(o::linha_cuidado_config("p5_tuberculose")["report"], "c4_diabetes");
  // An empty set takes the functions away; without this, p4_rastreio_ist would keep its "P4"
  // configuration in later tests of the same process.
  o::set_per_person_reports({});
  EXPECT_EQ(o::linha_cuidado_config("p4_rastreio_ist")["report"], "c4_diabetes");

  auto a = o::linha_cuidado_config(o::C4_DIABETES);
  a["label"] = "mudado";
  EXPECT_EQ(o::linha_cuidado_config(o::C4_DIABETES)["label"], "C4 - Cuidado da pessoa com diabetes");
  // Pins the size of the insert column list, so adding or removing a column has to change this
  // number too.
  EXPECT_EQ(o::linha_cuidado_insert_cols().size(), 58u);
}

// The filter trims its value (" ativa " matches) but is case-sensitive ("Ativa" gives no
// predicate), and C6 gets none even for a valid value.
TEST(CareLineConfig, ConditionFiltersAndLabels) {
  struct Case {
    const char* report;
    ordered_json value;
    const char* predicate;  // "" for none
  } cases[] = {
      {o::C4_DIABETES, " ativa ", "(detalhes->>'condicao_ativa') = 'true'"},
      {o::C5_HIPERTENSAO, "inativa", "(detalhes->>'condicao_ativa') = 'false'"},
      {o::C4_DIABETES, "sem_informacao", "(detalhes->>'condicao_ativa') IS NULL"},
      {o::C4_DIABETES, "Ativa", ""},
      {o::C4_DIABETES, nullptr, ""},
      {o::C6_PESSOA_IDOSA, "ativa", ""},
  };
  for (const auto& c : cases) {
    // A missing predicate becomes "", which lets the table state "no filter" as plain text.
    auto got = o::linha_cuidado_condicao_filtro(c.report, c.value);
    EXPECT_EQ(got.value_or(""), c.predicate) << c.report << " " << c.value.dump();
  }
  // The label goes by the JSON type: only a real boolean counts, so the string "true" and null
  // details both read "Sem informação".
  EXPECT_EQ(o::linha_cuidado_condicao_rotulo({{"condicao_ativa", true}}), "Ativa");
  EXPECT_EQ(o::linha_cuidado_condicao_rotulo({{"condicao_ativa", false}}), "Inativa");
  EXPECT_EQ(o::linha_cuidado_condicao_rotulo({{"condicao_ativa", "true"}}), "Sem informação");
  EXPECT_EQ(o::linha_cuidado_condicao_rotulo(nullptr), "Sem informação");
}

TEST(CareLineConfig, PatternsMatchWholeCodesOnly) {
  o::LinhaCuidadoPage page{o::C4_DIABETES, "Q2.2025", "2025-05-01", "2025-08-31", 20250501, 20250831, 10, 0,
                           "3550308", "", ""};
  const ordered_json params = o::linha_cuidado_params(page);
  EXPECT_EQ(params.size(), 24u);
  // Without a candidate span the candidates come from the computed span;
  // with one (the quadrimestre around a run of August alone), from it.
  EXPECT_EQ(params["candidateStartQuad"], "2025-05-01");
  EXPECT_EQ(params["candidateEndQuadRaw"], 20250831);
  // The computed span is August alone, while the last two fields widen the candidates to May
  // through August. The raw bound follows the date: "2025-05-01" becomes 20250501, and
  // startQuadRaw stays 20250801.
  o::LinhaCuidadoPage august{o::C4_DIABETES, "Q2.2025", "2025-08-01", "2025-08-31", 20250801, 20250831, 10, 0,
                             "3550308", "2025-05-01", "2025-08-31"};
  const ordered_json alone = o::linha_cuidado_params(august);
  EXPECT_EQ(alone["startQuadRaw"], 20250801);
  EXPECT_EQ(alone["candidateStartQuad"], "2025-05-01");
  EXPECT_EQ(alone["candidateStartQuadRaw"], 20250501);
  EXPECT_EQ(alone["candidateEndQuadRaw"], 20250831);
  EXPECT_EQ(params["report_label"], "C4 - Cuidado da pessoa com diabetes");
  o::LinhaCuidadoPage unknown = page;
  unknown.report = "c8_inexistente";  // cannot fail: the key passes with the C4 label
  EXPECT_EQ(o::linha_cuidado_params(unknown)["report"], "c8_inexistente");
  EXPECT_EQ(o::linha_cuidado_params(unknown)["report_label"], "C4 - Cuidado da pessoa com diabetes");
  // This start lies after the page's last day, 20250831, so it does not come from the page's span.
  EXPECT_EQ(params["c7_hpv_molecular_start_raw"], 20260101);
  // Codes are tested inside bar-delimited lists. The bar must follow the code directly: 0301100039
  // matches, but the same digits with a further 1 do not.
  const std::regex pa(params["proc_pa"].get<std::string>(), std::regex::extended);
  EXPECT_TRUE(std::regex_search("|0101040024|0301100039|", pa));
  EXPECT_FALSE(std::regex_search("|03011000391|", pa));
  const std::regex cid(params["cid_saude_sexual"].get<std::string>(), std::regex::extended);
  EXPECT_TRUE(std::regex_search("|Z725|", cid));
  EXPECT_FALSE(std::regex_search("|Z72|", cid));
}

// Each subgroup adds its weight times numerator over denominator. In the last case a gives 20, b
// 30, c 30 × 3/4 = 22.5, and d, whose numerator is null, 0: 72.5 in all.
TEST(CareLineScoring, ProgramFormulaOfTheC7Subgroups) {
  struct Case {
    ordered_json counts;
    double expected;
  } cases[] = {
      {ordered_json::object(), 0},
      {{{"c7_num_a", 1}, {"c7_den_a", 3}}, 6.67},
      // Only a and c have people, all achieved: 20 + 30, never rescaled.
      {{{"c7_num_a", 2}, {"c7_den_a", 2}, {"c7_num_c", 5}, {"c7_den_c", 5}, {"c7_den_b", 0}}, 50},
      {{{"c7_num_a", 4}, {"c7_den_a", 4}, {"c7_num_b", 4}, {"c7_den_b", 4}, {"c7_num_c", 3}, {"c7_den_c", 4},
        {"c7_num_d", nullptr}, {"c7_den_d", 4}},
       72.5},
  };
  // The comparison allows only a few units in the last place, so 20 × 1/3 must arrive already
  // rounded to 6.67.
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(o::linha_cuidado_c7_percentual_contagens(c.counts), c.expected) << c.counts.dump();
}

}  // namespace
