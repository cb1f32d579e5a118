// Limits of the route layer read from the environment, and its fixed lists.
#include <gtest/gtest.h>

#include "routing/module_state.hpp"
#include "support/pg_test.hpp"

namespace rc = quorvel::routing;

// Checks how a limit is read from an environment variable, with a default and a lower bound, and
// pins the values that fixed lists and size bounds must keep. Each case sets the variable, reads
// it through env_limit and compares.
TEST(ModuleState, EnvironmentLimits) {
  struct Case {
    const char* value;  // nullptr: unset
    long long expected;
  };
  // Text that is not a whole number gives the default, while a number below the minimum is raised:
  // "12abc" gives 131072, but "500" gives 1024.
  const std::vector<Case> cases = {{nullptr, 131072}, {"", 131072}, {"500", 1024}, {"-5", 1024},
                                   {"200000", 200000}, {" 4096 ", 4096}, {"12abc", 131072}, {"2.5", 131072}};
  for (const auto& c : cases) {
    quorvel::testing::ScopedEnv env("QUORVEL_TEST_ROUTE_LIMIT", c.value);
    EXPECT_EQ(rc::detail::env_limit("QUORVEL_TEST_ROUTE_LIMIT", 131072, 1024), c.expected) << (c.value ? c.value : "unset");
  }
  const auto& limits = rc::bpai_cid10_limits();
  EXPECT_GE(limits.rate_limit_per_minute, 10);
  EXPECT_GE(limits.max_items, 1);
}

TEST(ModuleState, FixedLists) {
  EXPECT_EQ(rc::QUORVEL_SAUDE_FULL_REPORTS.front(), "cad_acomp");
  EXPECT_EQ(rc::QUORVEL_SAUDE_FULL_REPORTS.back(), "geral");
  EXPECT_EQ(rc::PBF_ACOMP_CONFLICT_INDEXES, (std::array<std::size_t, 4>{15, 0, 16, 18}));
  EXPECT_EQ(rc::BPAI_FORM_MAX_BYTES, 68157440u);
  EXPECT_EQ(rc::RAAS_FORM_MAX_BYTES, 68157440u);
}
