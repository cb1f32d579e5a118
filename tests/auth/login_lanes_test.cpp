// Places and turns of the password checks, by lane and network range.
#include "auth/login_lanes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/held_turn.hpp"

namespace auth = quorvel::auth;
using auth::Lane;
using quorvel::testing::HeldTurn;

namespace {

// Waits until the lanes show `count` tries of `lane` waiting for a turn.
void await_waiting(auth::CheckLanes& lanes, Lane lane, std::size_t count) {
  while (lanes.waiting(lane) < count) std::this_thread::yield();
}

TEST(CheckLanes, EachLaneAndEachRangeHoldOnlyItsOwnPlaces) {
  auth::LaneLimits limits;
  limits.clean_places = 5;
  limits.suspect_places = 3;
  limits.clean_places_per_range = 2;
  limits.suspect_places_per_range = 2;
  auth::CheckLanes lanes(limits);
  std::vector<auth::CheckLanes::Place> held;
  auto take = [&](Lane lane, std::vector<std::string> ranges) {
    auto place = lanes.enter(lane, std::move(ranges));
    if (place) held.push_back(std::move(*place));
    return place.has_value();
  };
  // The suspect lane fills: two of one range, the third place to another range.
  EXPECT_TRUE(take(Lane::suspect, {"203.0.113.0/24", "203.0.0.0/16"}));
  EXPECT_TRUE(take(Lane::suspect, {"203.0.113.0/24", "203.0.0.0/16"}));
  EXPECT_FALSE(take(Lane::suspect, {"203.0.113.0/24", "203.0.0.0/16"}));
  EXPECT_FALSE(take(Lane::suspect, {"203.0.114.0/24", "203.0.0.0/16"}));  // a fresh /24 of the same /16
  EXPECT_TRUE(take(Lane::suspect, {"192.0.2.0/24", "192.0.0.0/16"}));
  EXPECT_FALSE(take(Lane::suspect, {"198.51.100.0/24", "198.51.0.0/16"}));  // lane full
  // A full suspect lane and a range's full share there leave the clean lane alone.
  EXPECT_TRUE(take(Lane::clean, {"203.0.113.0/24", "203.0.0.0/16"}));
  EXPECT_TRUE(take(Lane::clean, {"203.0.114.0/24", "203.0.0.0/16"}));
  EXPECT_FALSE(take(Lane::clean, {"203.0.115.0/24", "203.0.0.0/16"}));
  EXPECT_TRUE(take(Lane::clean, {"10.0.0.0/24", "10.0.0.0/16"}));
  EXPECT_TRUE(take(Lane::clean, {"10.0.1.0/24", "10.0.0.0/16"}));
  EXPECT_TRUE(take(Lane::clean, {"10.1.0.0/24", "10.1.0.0/16"}));
  EXPECT_FALSE(take(Lane::clean, {"10.2.0.0/24", "10.2.0.0/16"}));  // lane full
  EXPECT_EQ(lanes.held(Lane::clean), 5u);
  EXPECT_EQ(lanes.held(Lane::suspect), 3u);
  // Places go back when they are dropped, with their ranges' shares.
  held.erase(held.begin());  // a suspect place of 203.0.113.0/24
  EXPECT_EQ(lanes.held(Lane::suspect), 2u);
  EXPECT_TRUE(take(Lane::suspect, {"203.0.114.0/24", "203.0.0.0/16"}));
  held.clear();
  EXPECT_EQ(lanes.held(Lane::clean), 0u);
  EXPECT_EQ(lanes.held(Lane::suspect), 0u);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(take(Lane::clean, {"203.0.115.0/24", "203.0.0.0/16"}));
}

TEST(CheckLanes, FreeTurnsGoToTheCleanLaneFirstAndTheSuspectLaneKeepsItsShare) {
  auth::LaneLimits limits;
  limits.turns = 1;
  limits.suspect_turn_every = 3;
  auth::CheckLanes lanes(limits);
  std::mutex lock;
  std::vector<std::string> order;

  // One check holds the only turn while the others line up.
  HeldTurn holder(lanes, Lane::clean, {"hold"});

  std::vector<std::thread> tries;
  auto line_up = [&](Lane lane, const std::string& name, std::size_t waiting_after) {
    tries.emplace_back([&, lane, name] {
      auto place = lanes.enter(lane, {name});  // a range of its own
      place->run([&] {
        std::lock_guard<std::mutex> g(lock);
        order.push_back(name);
        return 0;
      });
    });
    await_waiting(lanes, lane, waiting_after);
  };
  for (std::size_t i = 1; i <= 3; ++i) line_up(Lane::suspect, "S" + std::to_string(i), i);
  for (std::size_t i = 1; i <= 4; ++i) line_up(Lane::clean, "C" + std::to_string(i), i);

  holder.release();
  for (auto& t : tries) t.join();
  // Two clean turns, then one suspect while both lanes wait; the suspect rest once no clean try waits.
  EXPECT_EQ(order, (std::vector<std::string>{"C1", "C2", "S1", "C3", "C4", "S2", "S3"}));
  EXPECT_EQ(lanes.held(Lane::clean), 0u);
  EXPECT_EQ(lanes.held(Lane::suspect), 0u);
}

TEST(CheckLanes, ATryFromElsewherePassesTheTriesOfARangeThatKeepsTheTurnsBusy) {
  auth::LaneLimits limits;
  limits.turns = 2;
  auth::CheckLanes lanes(limits);
  std::mutex lock;
  std::vector<std::string> order;
  HeldTurn first(lanes, Lane::clean, {"10.0.0.0/16"});
  HeldTurn second(lanes, Lane::clean, {"172.16.0.0/16"});
  std::vector<std::thread> tries;
  auto line_up = [&](const std::string& name, const std::string& range, std::size_t waiting_after) {
    tries.emplace_back([&, name, range] {
      auto place = lanes.enter(Lane::clean, {range});
      place->run([&] {
        std::lock_guard<std::mutex> g(lock);
        order.push_back(name);
        return 0;
      });
    });
    await_waiting(lanes, Lane::clean, waiting_after);
  };
  line_up("A1", "10.0.0.0/16", 1);  // the range of the first holder, still checking
  line_up("A2", "10.0.0.0/16", 2);
  line_up("B", "192.0.2.0/16", 3);
  second.release();  // one turn frees while the first holder's range still checks
  for (auto& t : tries) t.join();
  first.release();
  EXPECT_EQ(order, (std::vector<std::string>{"B", "A1", "A2"}));
}

TEST(CheckLanes, TheSuspectLaneNeverHoldsEveryTurn) {
  auth::LaneLimits limits;
  limits.turns = 2;
  limits.suspect_turns = 1;
  auth::CheckLanes lanes(limits);
  HeldTurn holder(lanes, Lane::suspect, {"203.0.113.0/24"});
  std::atomic<bool> second_ran{false};
  std::thread second([&] {
    auto place = lanes.enter(Lane::suspect, {"192.0.2.0/24"});
    place->run([&] { return second_ran = true; });
  });
  await_waiting(lanes, Lane::suspect, 1);
  // The free turn stays for a clean try, which runs at once.
  auto clean = lanes.enter(Lane::clean, {"198.51.100.0/24"});
  EXPECT_TRUE(clean->run([] { return true; }));
  EXPECT_EQ(lanes.waiting(Lane::suspect), 1u);
  EXPECT_FALSE(second_ran.load());
  holder.release();
  second.join();
  EXPECT_TRUE(second_ran.load());
}

TEST(CheckLanes, AFailingCheckGivesItsTurnBack) {
  auth::LaneLimits limits;
  limits.turns = 1;
  auth::CheckLanes lanes(limits);
  {
    auto place = lanes.enter(Lane::suspect, {"r"});
    EXPECT_THROW(place->run([]() -> bool { throw std::runtime_error("falhou"); }), std::runtime_error);
  }
  auto place = lanes.enter(Lane::clean, {"r"});
  EXPECT_TRUE(place->run([] { return true; }));
}

}  // namespace
