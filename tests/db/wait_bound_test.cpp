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

// A PEC bound lifts the deadline of the PEC's waits alone, past the
// thread's; a bound set inside it holds for both; carried to another thread,
// the bounds are the same there.
TEST(WaitBound, APecBoundHoldsThePecsWaitsAloneAndTravelsWithTheRest) {
  const auto now = WaitClock::now();
  WaitBound request(now + 20s);
  EXPECT_EQ(*wait_deadline(Origin::pec), now + 20s);
  {
    PecWaitBound route(93s);
    const auto pec = *wait_deadline(Origin::pec);
    EXPECT_GT(pec, now + 90s);
    EXPECT_EQ(*wait_deadline(Origin::own), now + 20s);
    EXPECT_EQ(*wait_deadline(), now + 20s);
    std::optional<WaitClock::time_point> own_there, pec_there;
    std::thread([&, carried = wait_bounds()] {
      WaitBound on_pool(carried);
      own_there = wait_deadline(Origin::own);
      pec_there = wait_deadline(Origin::pec);
    }).join();
    EXPECT_EQ(own_there, now + 20s);
    EXPECT_EQ(pec_there, pec);
    {
      WaitBound probe(now + 2s);
      EXPECT_EQ(*wait_deadline(Origin::pec), now + 2s);
      EXPECT_EQ(*wait_deadline(Origin::own), now + 2s);
    }
    EXPECT_EQ(*wait_deadline(Origin::pec), pec);
  }
  EXPECT_EQ(*wait_deadline(Origin::pec), now + 20s);
  {
    // Work that stores what it read: each own wait within 2 s of its own.
    PecWaitBound batch(1800s, 2s);
    const auto own = *wait_deadline(Origin::own);
    EXPECT_GT(own, WaitClock::now() + 1s);
    EXPECT_LE(own, WaitClock::now() + 2s);
    EXPECT_GT(*wait_deadline(Origin::pec), now + 1700s);
  }
  EXPECT_EQ(*wait_deadline(Origin::own), now + 20s);
}

}  // namespace
}  // namespace quorvel::db
