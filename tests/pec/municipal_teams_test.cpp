// The client's municipality code as the team rule compares it, and the team
// alias of the rule's condition, which code alone chooses.
#include "pec/municipal_teams.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace p = quorvel::pec;
using nlohmann::ordered_json;

TEST(MunicipalTeams, TheCodeIsTheDigitsOfTheClientsIbgeCode) {
  const struct {
    ordered_json value;
    const char* code;
  } cases[] = {{"3550308", "3550308"}, {" 35.503-08 ", "3550308"}, {3550308, "3550308"}, {"", ""}, {nullptr, ""},
               {"sem codigo", ""}};
  for (const auto& k : cases) EXPECT_EQ(p::municipal_code(k.value), k.code) << k.value.dump();
}

// The rows it keeps are checked on a real PEC (tests/entry/team_scope_test.cpp).
TEST(MunicipalTeams, TheConditionTakesOnlyAPlainAliasAndAParameterNumber) {
  EXPECT_NO_THROW(p::municipal_team_condition("eq_1", 2));
  for (const char* alias : {"", "e.x", "e; DROP TABLE tb_equipe", "e\""})
    EXPECT_THROW(p::municipal_team_condition(alias, 1), std::invalid_argument) << alias;
  EXPECT_THROW(p::municipal_team_condition("e", 0), std::invalid_argument);
}
