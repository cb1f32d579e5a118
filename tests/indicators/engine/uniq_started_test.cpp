/*
 * Holds the readings of the first-page marker side by side. The strict one accepts 1, 1.0 and true
 * and answers no to the rest. The lenient one also reads text and drops fractions, so " 1 " and
 * 1.5 count as a first page, but it throws on text that is not a whole number, such as "1.0", and
 * on a list.
 */
#include "indicators/engine/uniq_started.hpp"

#include <gtest/gtest.h>

namespace o = quorvel::indicators;
using nlohmann::ordered_json;

// One table for every reading of the first-page marker.
TEST(UniqStarted, EveryRule) {
  enum { NO, YES, THROWS };
  struct Case {
    ordered_json value;
    int cycle;     // also registration and production panel
    int integral;  // also the team-profile start
  } cases[] = {
      {nullptr, NO, NO},   {1, YES, YES},    {true, YES, YES},  {1.0, YES, YES},  {0, NO, NO},
      {2, NO, NO},         {1.5, NO, YES},   {"1", NO, YES},    {" 1 ", NO, YES}, {"", NO, NO},
      {"0", NO, NO},       {false, NO, NO},  {"abc", NO, THROWS}, {"1.0", NO, THROWS},
      {ordered_json::array({1}), NO, THROWS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(o::first_page_of_cycle(c.value), c.cycle == YES);
    EXPECT_EQ(o::first_page_of_registration(c.value), c.cycle == YES);
    EXPECT_EQ(o::first_page_of_production_panel(c.value), c.cycle == YES);
    // THROWS occurs only in the lenient column. The strict readings answer no to the same values.
    if (c.integral == THROWS) {
      EXPECT_THROW(o::first_page_of_integral(c.value), std::invalid_argument);
      EXPECT_THROW(o::first_page_for_profiles(c.value), std::invalid_argument);
    } else {
      EXPECT_EQ(o::first_page_of_integral(c.value), c.integral == YES);
      EXPECT_EQ(o::first_page_for_profiles(c.value), c.integral == YES);
    }
  }
}
