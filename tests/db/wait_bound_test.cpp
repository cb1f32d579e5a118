#include "db/wait_bound.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel::db {
namespace {

using namespace std::chrono_literals;

TEST(WaitBound, NestedBoundsKeepTheEarliestAndEndWithTheirScope) {
  EXPECT_FALSE(wait_deadline());
  const auto now = WaitClock::now();
  {
    WaitBound outer(now + 10s);
    EXPECT_EQ(*wait_deadline(), now + 10s);
    {
      WaitBound later(now + 60s);  // a later inner bound cannot widen the outer one
      EXPECT_EQ(*wait_deadline(), now + 10s);
      WaitBound sooner(now + 2s);
      EXPECT_EQ(*wait_deadline(), now + 2s);
    }
    EXPECT_EQ(*wait_deadline(), now + 10s);
    std::optional<WaitClock::time_point> other;
    std::thread([&] { other = wait_deadline(); }).join();
    EXPECT_FALSE(other) << "a bound holds only on the thread that set it";
  }
  EXPECT_FALSE(wait_deadline());
  EXPECT_FALSE(wait_left());
}

TEST(WaitBound, TimeLeftIsNeverNegative) {
  WaitBound passed(WaitClock::now() - 1s);
  EXPECT_EQ(*wait_left(), WaitClock::duration::zero());
}

}  // namespace
}  // namespace quorvel::db
