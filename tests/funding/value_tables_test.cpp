// Funding value tables, concept grading and the order of team rows.
#include "funding/value_tables.hpp"

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

namespace fin = quorvel::funding;
using Json = nlohmann::ordered_json;

namespace {

TEST(FundingValueTables, ProfilesInDisplayOrderWithTheirAmounts) {
  const auto& order = fin::MODALIDADE_ORDEM();
  // A fatal check, since the reads at fixed positions below need the list to be long enough.
  ASSERT_EQ(order.size(), 20U);
  EXPECT_EQ(order.front(), "esf_40");
  EXPECT_EQ(order[7], "esb_i_comum");
  EXPECT_EQ(order.back(), "eapp_essencial_20");

  std::vector<std::string> with_component_ii;
  // Keys are collected in table order, so the comparison covers both which profiles carry the flag
  // and their sequence.
  for (const auto& p : fin::FINANCE_COMPONENT_VALUES()) {
    if (p.component_ii) with_component_ii.push_back(p.key);
  }
  EXPECT_EQ(with_component_ii, (std::vector<std::string>{"esf_40", "esfr_40", "eap_30", "eap_20"}));

  struct Caso {
    const char* key;
    const char* label;
    const char* desde;
    const char* antes;
    fin::ConceptAmounts values;
  };
  // Amounts run from otimo down to regular. Most rows follow 100, 75, 50 and 25 percent, rounded
  // to cents: 3673.50 gives 2755.125, held as 2755.13, and 918.375, held as 918.38. The row
  // esb_i_30h does not: 1875 goes down by 375 each time, so its amounts can't be derived from the
  // first by those percentages.
  const Caso casos[] = {
      {"esf_40", "eSF · 40h", "", "", {8000, 6000, 4000, 2000}},
      {"esfr_40", "eSFR · 40h", "202508", "esf_40", {8000, 6000, 4000, 2000}},
      {"eap_20", "eAP · 20h", "", "", {3000, 2250, 1500, 750}},
      {"emulti_estrategica", "eMulti · Estratégica", "", "", {3000, 2250, 1500, 750}},
      {"esb_i_quil", "eSB · I quilombola/assentamento", "", "", {3673.50, 2755.13, 1836.75, 918.38}},
      {"esb_ii_quil", "eSB · II quilombola/assentamento", "", "", {4900.50, 3675.38, 2450.25, 1225.13}},
      {"esb_i_30h", "eSB · I 30h", "202601", "", {1875, 1500, 1125, 750}},
      {"ecr_ii", "eCR · Modalidade II", "202508", "", {7000, 5250, 3500, 1750}},
      {"eapp_essencial_30", "eAPP · Essencial 30h", "202508", "", {7000, 5250, 3500, 1750}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.key);
    const auto* p = fin::finance_profile(c.key);
    // Fatal because the pointer is dereferenced right below.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->label, c.label);
    EXPECT_EQ(p->desde, c.desde);
    EXPECT_EQ(p->antes, c.antes);
    EXPECT_EQ(p->values, c.values);
  }
  // The choice nao_calcular has no profile, so code that looks up a team's key has to handle a
  // null pointer.
  EXPECT_EQ(fin::finance_profile("nao_calcular"), nullptr);
  EXPECT_EQ(fin::concept_amount(fin::finance_profile("esb_i_comum")->values, "bom"), 1836.75);
  // The concept key is matched by exact case, and a miss gives an empty optional instead of an
  // amount.
  EXPECT_FALSE(fin::concept_amount(fin::finance_profile("esb_i_comum")->values, "Bom"));
}

TEST(FundingValueTables, QualityTablesByVigencia) {
  const auto& tables = fin::FINANCE_QUALIDADE_VIGENCIAS();
  ASSERT_EQ(tables.size(), 3U);
  // Each table is larger than the one before, so a profile can be absent from an early table and
  // present in a later one.
  const std::pair<std::size_t, const char*> sizes[] = {{10, "202405"}, {18, "202508"}, {20, "202601"}};
  for (std::size_t i = 0; i < tables.size(); ++i) {
    EXPECT_EQ(tables[i].values.size(), sizes[i].first);
    EXPECT_EQ(tables[i].desde, sizes[i].second);
  }
  EXPECT_EQ(tables[0].fonte, "Portaria GM/MS nº 3.493/2024, Anexo XCIX-B");
  EXPECT_EQ(tables[2].fonte, "Portaria GM/MS nº 9.591/2025, Anexo XCIX-B");
  // A profile without a row in a table gives null: esfr_40 enters with 202508 and esb_i_30h with
  // 202601.
  EXPECT_EQ(tables[0].values_for("esfr_40"), nullptr);
  EXPECT_EQ(tables[1].values_for("esb_i_30h"), nullptr);
  EXPECT_EQ(tables[1].values[10].first, "esfr_40");
  // The two rows added in 202601 go in before esfr_40, which moves from position 10 to 12. Code
  // must find rows by key, not by a fixed position.
  EXPECT_EQ(tables[2].values[10].first, "esb_i_30h");
  EXPECT_EQ(tables[2].values[12].first, "esfr_40");

  // Only four rows of 202601 differ from the profiles' own amounts.
  const std::pair<const char*, fin::ConceptAmounts> revised[] = {
      {"esb_i_comum", {2500, 2000, 1500, 1000}},
      {"esb_ii_comum", {3300, 2500, 1700, 1200}},
      {"esb_i_quil", {3750, 3000, 2250, 1500}},
      {"esb_ii_quil", {4950, 3750, 2550, 1800}},
  };
  for (const auto& t : tables) {
    for (const auto& [key, amounts] : t.values) {
      SCOPED_TRACE(t.desde + " " + key);
      const auto hit = std::find_if(std::begin(revised), std::end(revised),
                                    [&](const auto& r) { return r.first == key; });
      // Both the month and the key must match. For esb_i_comum the expected first amount is 2449
      // in 202405 and 202508, and 2500 only in 202601.
      const bool is_revised = t.desde == "202601" && hit != std::end(revised);
      EXPECT_EQ(amounts, is_revised ? hit->second : fin::finance_profile(key)->values);
    }
  }
  // The profile keeps its own 2449, so the revised 2500 can be had only through the 202601 table.
  EXPECT_EQ(fin::finance_profile("esb_i_comum")->values[0], 2449);

  const Json sent = tables[0].to_json();
  EXPECT_EQ(sent["desde"], "202405");
  EXPECT_EQ(sent["values"]["esb_i_comum"],
            (Json{{"otimo", 2449}, {"bom", 1836.75}, {"suficiente", 1224.5}, {"regular", 612.25}}));
  // Relies on ordered_json keeping insertion order; a plain json object would sort its keys and
  // put another profile first.
  EXPECT_EQ(sent["values"].begin().key(), "esf_40");
}

TEST(FundingValueTables, GradesScoresIntoConcepts) {
  struct Caso {
    Json score;
    Json component;
    Json maximum;
    const char* concept_key;
  };
  // Scores are brought to a scale of ten: 17 of 20 is 8.5, which is bom for component 2, while 85
  // of 100 is also 8.5 but otimo for component 3. A maximum of zero or null counts as ten, and a
  // negative one makes 8 of -10 regular. Unreadable numbers are graded regular instead of
  // throwing. The component is compared as a number, so 2.0 equals 2, but the text "2" gets the
  // limits of component 3: 8 is otimo there and bom for the number 2.
  const Caso casos[] = {
      {8.5, 2, 10, "bom"},          {8.51, 2, 10, "otimo"},     {7, 2, 10, "bom"},
      {5, 2, 10, "suficiente"},     {4.99, 2, 10, "regular"},   {7.5, 3, 10, "bom"},
      {5, 3, 10, "bom"},            {2.5, 3, 10, "regular"},    {2.51, 3, 10, "suficiente"},
      {17, 2, 20, "bom"},           {85, 3, 100, "otimo"},      {8, 3, 0, "otimo"},
      {8, 3, nullptr, "otimo"},     {8, 3, -10, "regular"},     {9, 3, "x", "regular"},
      {"8,5", 3, 10, "regular"},    {12, 3, 10, "otimo"},       {-3, 2, 10, "regular"},
      {9, "2", 10, "otimo"},        {8, "2", 10, "otimo"},      {8, 2, 10, "bom"},
      {8, 2.0, 10, "bom"},          {" 9 ", 2, "10", "otimo"},  {"", 2, 10, "regular"},
      {nullptr, 3, 10, "regular"},  {"9_0", 3, 100, "regular"}, {"inf", 3, 10, "regular"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.score.dump() + " " + c.component.dump() + " " + c.maximum.dump());
    EXPECT_EQ(fin::finance_concept(c.score, c.component, c.maximum), c.concept_key);
  }
  // Without a maximum the score is read on the scale of ten, where 8.6 lies just above the 8.5
  // limit.
  EXPECT_EQ(fin::finance_concept(8.6, 2), "otimo");

  // Only exact keys are recognised and everything else falls back to Regular. Passing a finished
  // label such as Ótimo through again would therefore turn it into Regular.
  const std::pair<Json, const char*> labels[] = {{"otimo", "Ótimo"},     {"bom", "Bom"},
                                                 {"suficiente", "Suficiente"}, {"regular", "Regular"},
                                                 {"Ótimo", "Regular"},   {" bom", "Regular"},
                                                 {nullptr, "Regular"}};
  for (const auto& [value, label] : labels) EXPECT_EQ(fin::finance_concept_label(value), label) << value.dump();
}

TEST(FundingValueTables, OrdersTeamRowsByModalityGapAndName) {
  // The rank is the position in the display order. An unknown key gets 20, one past the last
  // position, and the key is not trimmed, so " esf_40" ranks as unknown.
  const std::pair<Json, int> ranks[] = {
      {"esf_40", 0}, {"eapp_essencial_20", 19}, {"nao_calcular", 20}, {nullptr, 20}, {" esf_40", 20}};
  for (const auto& [key, rank] : ranks) EXPECT_EQ(fin::finance_modalidade_rank(key), rank) << key.dump();

  std::vector<Json> rows = {
      {{"team", "B"}, {"profile_key", "esb_i_comum"}, {"gap_total", 9000}},
      {{"team", "Z"}, {"profile_key", "eap_30"}, {"gap_total", 500}},
      {{"team", "Y"}, {"profile_key", "eap_30"}, {"gap_total", 1200}},
      {{"team", "Ábaco"}, {"profile_key", "eap_30"}, {"gap_total", 500}},
      {{"team", "A"}, {"profile_key", "eap_30"}, {"gap_total", "500"}},
      {{"team", "sem perfil"}},
      {{"team", "A"}, {"profile_key", "eap_30"}, {"gap_total", 500}, {"segunda", true}},
  };
  // The sort must be stable, since the two rows named A tie on rank, gap and name and the checks
  // below depend on their input order.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return fin::finance_ordenacao_equipe(a) < fin::finance_ordenacao_equipe(b);
  });
  std::vector<std::string> teams;
  for (const auto& r : rows) teams.push_back(r["team"].get<std::string>());
  // Rank comes first, so B stays behind the eap_30 rows despite its gap of 9000. Within eap_30 the
  // larger gap leads, which puts Y with 1200 on top. The text "500" ties with the number 500.
  // Names compare by bytes, so Ábaco follows Z.
  EXPECT_EQ(teams, (std::vector<std::string>{"Y", "A", "A", "Z", "Ábaco", "B", "sem perfil"}));
  // Rows equal in all three keys keep their order.
  EXPECT_FALSE(rows[1].contains("segunda"));
  EXPECT_TRUE(rows[2].contains("segunda"));

  EXPECT_EQ(fin::finance_ordenacao_equipe(Json::object()), (fin::TeamRowOrder{20, 0.0, ""}));
  // A gap that is not a number throws here, unlike an unreadable score in finance_concept.
  EXPECT_THROW(fin::finance_ordenacao_equipe({{"gap_total", "muito"}}), std::invalid_argument);
}

TEST(FundingValueTables, ComponentIiiReportsAndIncentives) {
  std::vector<std::string> groups;
  for (const auto& [g, reports] : fin::COMPONENT_III_REPORTS()) {
    groups.push_back(g);
    // The report cad_acomp must stay out of every group.
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "cad_acomp"), 0) << g;
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"esf_eap", "esb", "emulti", "esfr", "eapp", "ecr"}));
  EXPECT_EQ(fin::component_iii_reports("esf_eap")->size(), 7U);
  EXPECT_EQ(fin::component_iii_reports("esb")->back(), "b6_tratamento_restaurador");
  EXPECT_EQ(*fin::component_iii_reports("emulti"),
            (std::vector<std::string>{"m1_media_atendimentos", "m2_acoes_interprofissionais"}));
  EXPECT_EQ(fin::component_iii_reports("esfr")->front(), "r1_mais_acesso");
  EXPECT_EQ(fin::component_iii_reports("eapp")->front(), "p1_mais_acesso");
  EXPECT_EQ(fin::component_iii_reports("ecr")->back(), "cr4_tuberculose");
  // An unknown group gives null, so callers must check before dereferencing.
  EXPECT_EQ(fin::component_iii_reports("outro"), nullptr);

  const auto& incentives = fin::INCENTIVO_IMPLANTACAO();
  ASSERT_EQ(incentives.size(), 13U);
  EXPECT_EQ(incentives.front().first, "esb_i_30h");
  EXPECT_EQ(incentives[5].first, "esfr_40");
  EXPECT_EQ(incentives[6].first, "ecr_iii");
  EXPECT_EQ(incentives.back().first, "eapp_essencial_20");
  // Profiles such as esf_40 and eap_30 exist but have no incentive. They yield an empty optional,
  // which is distinct from an amount of zero.
  const std::pair<const char*, std::optional<double>> casos[] = {
      {"esfr_40", 50000}, {"emulti_complementar", 24000}, {"eapp_ampliada_20", 30000}, {"esb_i_20h", 2000},
      {"esf_40", {}},     {"eap_30", {}},                 {"esb_ii_quil", {}},       {"", {}}};
  for (const auto& [key, amount] : casos) EXPECT_EQ(fin::incentivo_implantacao(key), amount) << key;
  EXPECT_EQ(fin::FONTE_IMPLANTACAO,
            "Incentivo de implantação · Portaria GM/MS nº 9.591/2025, Art. 9º-C (parcela única)");
}

}  // namespace
