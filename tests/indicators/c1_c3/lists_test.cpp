#include <gtest/gtest.h>

#include <map>

#include "indicators/c1_c3/integral_csv.hpp"
#include "indicators/c1_c3/practices.hpp"
#include "indicators/nominal/person_key.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;

namespace {

TEST(NominalPersonKey, TheKeyTestsTheCitizenThenTheFactThenTheRow) {
  EXPECT_EQ(o::nominal_identity_sql(),
            "CASE WHEN \"co_cidadao\" > 0 THEN 'co_cidadao:' || CAST(\"co_cidadao\" AS TEXT) WHEN "
            "\"co_fat_cidadao_pec\" > 0 THEN 'co_fat_cidadao_pec:' || CAST(\"co_fat_cidadao_pec\" AS TEXT) ELSE 'row:' "
            "|| CAST(\"id\" AS TEXT) END");
  EXPECT_EQ(o::nominal_identity_sql({}, "gid", "g"), "'row:' || CAST(\"g\".\"gid\" AS TEXT)");
  EXPECT_THROW(o::nominal_identity_sql({"co_cidadao;"}), std::invalid_argument);
}

TEST(NominalPersonKey, TheFilterRepeatsItsScopeAndRefusesBadNames) {
  o::SqlFilter f;
  f.add("quadrimestre = $?", {"Q1.2025"});
  o::NominalUniqueOptions opt;
  opt.episode_columns = {"dt_dum"};
  opt.order_columns = {"competencia desc nulls last"};
  o::append_nominal_unique_filter(f, "orvalis_360_c3_x", opt);
  ASSERT_EQ(f.conditions().size(), 2u);
  EXPECT_EQ(f.params().size(), 2u);
  const std::string& c = f.conditions()[1];
  EXPECT_NE(c.find("FROM \"public\".\"orvalis_360_c3_x\" WHERE (quadrimestre = $?)"), std::string::npos);
  EXPECT_NE(c.find("ORDER BY \"competencia\" DESC NULLS LAST, \"id\" DESC"), std::string::npos);
  EXPECT_NE(c.find("END, \"dt_dum\" ORDER BY"), std::string::npos);
  EXPECT_NE(c.find("__nominal_escopo"), std::string::npos);
  struct Bad {
    std::string table;
    std::vector<std::string> order;
    const char* message;
  } bad[] = {{"a.b.c", {"competencia"}, "Tabela inválida na seleção nominal."},
             {"x;y", {"competencia"}, "Identificador SQL inválido na seleção nominal."},
             {"t", {"competencia NULLS"}, "Ordenação inválida na seleção nominal."},
             {"t", {"competencia SIDEWAYS"}, "Ordenação inválida na seleção nominal."}};
  for (const auto& b : bad) {
    o::NominalUniqueOptions x;
    x.order_columns = b.order;
    try {
      o::append_nominal_unique_filter(f, b.table, x);
      ADD_FAILURE() << b.table;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
  EXPECT_EQ(f.conditions().size(), 2u);
  o::NominalUniqueOptions one;
  one.identity_columns = {"co_cidadao"};
  o::SqlFilter plain;
  o::append_nominal_unique_filter(plain, "t", one);
  EXPECT_EQ(plain.conditions()[0].find("__nominal_escopo"), std::string::npos);
  EXPECT_TRUE(plain.params().empty());
}

TEST(PracticeFilter, OnlyAKnownKeyWithAKnownStatusAddsACondition) {
  const std::vector<std::string> keys = {"a", "b", "c", "d", "e"};
  struct Case {
    ordered_json body;
    std::string condition;
  } cases[] = {{{{"practice_filter", {{"key", " B "}, {"status", "Cumprido"}}}}, "\"pratica_b_ok\" IS TRUE"},
               {{{"practice_filter", {{"key", "d"}, {"status", "nao_cumprido"}}}}, "\"pratica_d_ok\" IS FALSE"},
               {{{"practice_filter", {{"key", "z"}, {"status", "cumprido"}}}}, ""},
               {{{"practice_filter", {{"key", "a"}, {"status", "pendente"}}}}, ""},
               {{{"practice_filter", "a"}}, ""},
               {ordered_json::object(), ""}};
  for (const auto& c : cases) {
    o::SqlFilter f;
    o::apply_nominal_practice_filter(f, c.body, keys);
    EXPECT_EQ(f.empty() ? "" : f.conditions().front(), c.condition) << c.body.dump();
  }
}

TEST(IntegralCsv, LayoutsHaveTheirColumnsAndUnknownReportsAreRefused) {
  o::PracticePairs c2 = {{"a", "1ª consulta até 30 dias"}, {"b", "B"}, {"c", "C"}, {"d", "D"}, {"e", "E"}};
  o::PracticePairs c3;
  for (char k = 'a'; k <= 'k'; ++k) c3.push_back({std::string(1, k), "P"});
  auto l2 = o::integral_csv_schema("c2_acompanhamento_integral", c2);
  EXPECT_EQ(l2.size(), 51u);
  EXPECT_EQ(l2[23].first, "Status A - 1ª consulta até 30 dias");
  EXPECT_EQ(l2.back().second, "count_c2_fv_pneumo_e");
  EXPECT_EQ(o::integral_csv_schema("c3_acompanhamento_integral", c3).size(), 76u);
  EXPECT_EQ(o::integral_csv_schema("r3_acompanhamento_integral", c3).back().first, "Intervalo das visitas em dias");
  EXPECT_EQ(o::integral_csv_schema("r2_acompanhamento_integral", c2).back().first, "Contagem E - E");
  EXPECT_THROW(o::integral_csv_schema("c9_acompanhamento_integral", c2), std::invalid_argument);
}

TEST(IntegralCsv, SuggestedActionsAreReadFromEveryStoredForm) {
  const auto layout = o::integral_csv_schema("c2_acompanhamento_integral", {{"a", "A"}, {"b", "B"}, {"c", "C"}});
  auto cells_of = [&](const ordered_json& actions) {
    auto cells = o::integral_csv_row(layout, {{"no_cidadao", "Ana"}, {"acoes_sugeridas", actions}});
    std::map<std::string, ordered_json> by_field;
    for (std::size_t i = 0; i < layout.size(); ++i) by_field[layout[i].second] = cells[i];
    return by_field;
  };
  const ordered_json list = {{{"pratica", "B"}, {"acao", "agendar"}},
                             {{"pratica", "c"}, {"acao", ""}, {"descricao", "pesar"}},
                             {{"pratica", "b"}, {"acao", "ligar"}},
                             {{"pratica", "a"}}};
  auto m = cells_of(list);
  EXPECT_EQ(m["__acoes_sugeridas"], "B: agendar | C: pesar | B: ligar");
  EXPECT_EQ(m["__acao_b"], "ligar");
  EXPECT_EQ(m["__acao_a"], "");
  EXPECT_EQ(cells_of(list.dump())["__acao_c"], "pesar");
  EXPECT_EQ(cells_of("não é json")["__acoes_sugeridas"], "não é json");
  EXPECT_EQ(cells_of({{"b", {{"pratica", "b"}, {"acao", "x"}}}, {"c", "texto"}})["__acoes_sugeridas"], "B: x | texto");
  EXPECT_EQ(cells_of(nullptr)["__acoes_sugeridas"], "");
  EXPECT_EQ(cells_of(nullptr)["dt_dois_anos"], nullptr);
}

}  // namespace
