// Team scope conditions and the Bolsa Família value readers.
#include <gtest/gtest.h>

#include "routing/team_scope.hpp"

namespace rc = quorvel::routing;
using json = nlohmann::ordered_json;
using list = std::vector<std::string>;

TEST(TeamScope, AllowedInesAndCondition) {
  EXPECT_EQ(rc::_team_allowed_ines(json::object()), list{});
  // With restricted false the listed INEs are ignored, giving the same empty list as no entry at
  // all; _add_team_scope reads an empty list as no condition.
  EXPECT_EQ(rc::_team_allowed_ines(json{{"equipes_permitidas", {{"restricted", false}, {"ines", {"1"}}}}}), list{});
  EXPECT_EQ(rc::_team_allowed_ines(json{{"equipes_permitidas", {{"restricted", true}, {"ines", {"0001", " ", " 77 "}}}}}),
            (list{"0001", "77"}));

  std::vector<std::string> where{"x = $1"};
  quorvel::db::Params params{quorvel::db::Param(5)};
  rc::_add_team_scope(where, params, {});
  EXPECT_EQ(where.size(), 1u);
  // Placeholders are numbered from the size params already has: one bound value before the call
  // makes the three INEs $2 to $4.
  rc::_add_team_scope(where, params, {"a", "b", "c"});
  ASSERT_EQ(where.size(), 2u);
  EXPECT_EQ(where[1], "nu_ine IN ($2, $3, $4)");
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[3].text(), "c");
  rc::_add_team_scope(where, params, {"z"}, "ine");
  EXPECT_EQ(where[2].rfind("ine IN", 0), 0u);
  // A column name cannot be bound as a parameter and becomes part of the SQL text, so anything
  // beyond a plain name throws.
  EXPECT_THROW(rc::_add_team_scope(where, params, {"z"}, "ine; DROP TABLE x"), std::invalid_argument);
}

TEST(TeamScope, PbfFlags) {
  // Only the exact stored spellings give a flag; other case, an accent or a leading space gives
  // nullopt, not false.
  const std::vector<std::pair<json, std::optional<bool>>> cases = {
      {"SIM", true}, {"NAO", false}, {"NO", false}, {"sim", std::nullopt}, {"NÃO", std::nullopt},
      {" SIM", std::nullopt}, {"", std::nullopt}, {nullptr, std::nullopt}, {1, std::nullopt}};
  for (const auto& [value, flag] : cases) EXPECT_EQ(rc::_pbf_bool(value), flag) << value.dump();
}

TEST(TeamScope, PbfDocuments) {
  // Separators split first, then each piece keeps only its digits: lower-case <br> splits, while
  // <BR> is merely stripped, leaving 111222.
  const std::vector<std::pair<json, list>> cases = {
      {nullptr, {}},
      {"", {}},
      {0, {}},
      {json::array(), {}},
      {"{111,222}", {"111", "222"}},
      {json::array({"111", "111", "222"}), {"111", "222"}},
      {"111<br>222<br />333", {"111", "222", "333"}},
      {"123.456.789-09", {"12345678909"}},
      {"111/222", {"111222"}},
      {"111<BR>222", {"111222"}},
      {12345, {"12345"}},
      {json::array({"1", json::array({"2", "3;4"}), 5}), {"1", "2", "3", "4", "5"}},
      {"9 | 8 ; 7\xC2\xA0" "6", {"9", "8", "7", "6"}},
  };
  for (const auto& [value, docs] : cases) EXPECT_EQ(rc::_pbf_documentos(value), docs) << value.dump();

  // The splitter keeps empty pieces, and a run such as ", ;" counts as one separator.
  EXPECT_EQ(rc::re_split_docs(""), list{""});
  EXPECT_EQ(rc::re_split_docs(",1"), (list{"", "1"}));
  EXPECT_EQ(rc::re_split_docs("1, ;2"), (list{"1", "2"}));
}
