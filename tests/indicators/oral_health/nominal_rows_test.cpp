#include "indicators/oral_health/nominal_rows.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace o = quorvel::indicators;

// The municipal restriction over several unit columns: none when no column
// is named (an empty IN list would not even parse), one EXISTS over all of
// them otherwise, and names checked before anything is written.
TEST(OralHealthUnitFilter, AnyOfTheUnitColumnsOrNoRestrictionAtAll) {
  EXPECT_EQ(o::_dim_unidade_ibge_filter_any({}), "");
  const std::string two = o::_dim_unidade_ibge_filter_any({{"ai", "co_dim_unidade_saude_1"}, {"ai", "co_dim_unidade_saude_2"}});
  EXPECT_EQ(two.find("AND EXISTS"), two.find_first_not_of("\n "));
  EXPECT_NE(two.find("(ai.co_dim_unidade_saude_1, ai.co_dim_unidade_saude_2)"), std::string::npos);
  EXPECT_EQ(o::_dim_unidade_ibge_filter("ai", "co_dim_unidade_saude_1"),
            o::_dim_unidade_ibge_filter_any({{"ai", "co_dim_unidade_saude_1"}}));
  EXPECT_THROW(o::_dim_unidade_ibge_filter_any({{"ai; DROP", "x"}}), std::invalid_argument);
  EXPECT_THROW(o::_dim_unidade_ibge_filter_any({{"ai", ""}}), std::invalid_argument);
}
