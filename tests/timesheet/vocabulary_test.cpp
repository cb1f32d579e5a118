#include <gtest/gtest.h>

#include "common/user_error.hpp"
#include "timesheet/report.hpp"
#include "timesheet/routes.hpp"
#include "timesheet/vocabulary.hpp"

namespace t = quorvel::timesheet;
using json = nlohmann::ordered_json;

TEST(TimeSheetVocabulary, CodedValuesShowTheirOwnCode) {
  EXPECT_EQ(t::_label_with_code("unidade", "cnes:2345678", "UBS Centro"), "UBS Centro · 2345678");
  EXPECT_EQ(t::_label_with_code("unidade", "cnes:2345678", ""), "Não informado · 2345678");
  EXPECT_EQ(t::_label_with_code("unidade", "label:UBS Centro", "UBS Centro"), "UBS Centro");
  EXPECT_EQ(t::_label_with_code("equipe", "cnes:1", "ESF"), "ESF");
  EXPECT_EQ(t::_label_with_code("dia", "ine:1", "03/05/2024"), "03/05/2024");
  for (auto d : t::DEFAULT_DIMENSIONS) EXPECT_TRUE(t::is_dimension(d));
}

TEST(TimeSheetMonth, BoundsChooseOneMonth) {
  struct Case {
    json start, end;
    long long first, last;
  };
  const std::vector<Case> cases = {
      {"2024-05", "2024-05-31", 20240501, 20240531},
      {"2024-02-29", nullptr, 20240201, 20240229},
      {"2024-05-20", "2024-05-03", 20240501, 20240531},
      {20230215, nullptr, 20230201, 20230228},
      {nullptr, "2024-W01", 20240101, 20240131},
  };
  for (const auto& c : cases) {
    const auto m = t::resolve_month(c.start, c.end);
    EXPECT_EQ(m.first, c.first) << c.start.dump();
    EXPECT_EQ(m.last, c.last) << c.start.dump();
  }
  try {
    t::resolve_month("2024-05-20", "2024-06-01");
    ADD_FAILURE();
  } catch (const quorvel::common::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "O relatório de ponto consulta um mês por vez.");
  }
  try {
    t::resolve_month("2024-5");
    ADD_FAILURE();
  } catch (const quorvel::common::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Informe um mês válido para o relatório de ponto.");
  }
}

TEST(TimeSheetFilters, FiltersAreCleanedAndBound) {
  const auto f = t::normalize_filters(json::parse(
      R"({"unidade": "cnes:2345678", "equipe": [" ine:1", null, "ine:1", "", "ESF Vila"], "perfil": ["x"], "cbo": []})"));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].second, (std::vector<std::string>{"cnes:2345678"}));
  EXPECT_EQ(f[1].second, (std::vector<std::string>{"ine:1", "ESF Vila"}));
  EXPECT_THROW(t::normalize_filters(json::parse(R"({"paciente": []})")), quorvel::common::InvalidValue);
  EXPECT_TRUE(t::normalize_filters(json::array({1})).empty());
  const auto clause = t::_filter_clause(f);
  EXPECT_EQ(clause.where,
            "((unit_value) = ANY($?::TEXT[])) AND ((team_value) = ANY($?::TEXT[]) OR (team_label) = ANY($?::TEXT[]))");
  EXPECT_EQ(clause.params.size(), 3u);
  EXPECT_EQ(t::_filter_clause({}).where, "TRUE");
  EXPECT_EQ(t::number_placeholders("a = $? AND b = ANY($?::TEXT[])"), "a = $1 AND b = ANY($2::TEXT[])");
}

TEST(TimeSheetLock, KeyFollowsTheBaseSuffix) {
  EXPECT_EQ(t::_ponto_lock_key("cidade-a"), t::_ponto_lock_key("_cidadea"));
  EXPECT_NE(t::_ponto_lock_key("cidadea"), t::_ponto_lock_key("cidadeb"));
}
