// Places and turns of the password checks, by lane and network range.
#include "auth/login_lanes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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

// Tries lined up behind busy turns; each notes its name when its check runs.
class LineUp {
public:
  explicit LineUp(auth::CheckLanes& lanes) : lanes_(lanes) {}
  ~LineUp() { join(); }

  // A try of `lane` from `range`; returns once the lane has `waiting_after` tries waiting.
  void add(Lane lane, const std::string& name, const std::string& range, std::size_t waiting_after) {
    tries_.emplace_back([this, lane, name, range] {
      auto place = lanes_.enter(lane, {range});
      place->run([&] {
        std::lock_guard<std::mutex> g(lock_);
        order_.push_back(name);
        return 0;
      });
    });
    await_waiting(lanes_, lane, waiting_after);
  }
  // The names in the order the checks ran, once every try is done.
  std::vector<std::string> order() {
    join();
    return order_;
  }

private:
  void join() {
    for (auto& t : tries_) {
      if (t.joinable()) t.join();
    }
  }
  auth::CheckLanes& lanes_;
  std::mutex lock_;
  std::vector<std::string> order_;
  std::vector<std::thread> tries_;
};

TEST(CheckLanes, EachLaneAndEachCappedKeyHoldOnlyItsOwnPlaces) {
  auth::LaneLimits limits;
  limits.clean_places = 5;
  limits.suspect_places = 3;
  limits.clean_places_per_range = 2;
  limits.suspect_places_per_range = 2;
  auth::CheckLanes lanes(limits);
  std::vector<auth::CheckLanes::Place> held;
  auto take = [&](Lane lane, std::vector<std::string> ranges, std::optional<std::vector<std::string>> capped = {}) {
    auto place = capped ? lanes.enter(lane, std::move(ranges), *capped) : lanes.enter(lane, std::move(ranges));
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
  // In the clean lane only the capped keys (ranges that failed) have a share:
  // a clean address takes more places than a share, a failed range only its share.
  const std::vector<std::string> shared_address = {"10.0.0.0/24", "10.0.0.0/16"};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(take(Lane::clean, shared_address, std::vector<std::string>{}));
  EXPECT_TRUE(take(Lane::clean, {"203.0.113.0/24", "203.0.0.0/16"}, std::vector<std::string>{"203.0.0.0/16"}));
  EXPECT_TRUE(take(Lane::clean, {"203.0.114.0/24", "203.0.0.0/16"}, std::vector<std::string>{"203.0.0.0/16"}));
  EXPECT_FALSE(take(Lane::clean, {"203.0.115.0/24", "203.0.0.0/16"}, std::vector<std::string>{"203.0.0.0/16"}));
  EXPECT_EQ(lanes.held(Lane::clean), 5u);
  EXPECT_FALSE(take(Lane::clean, shared_address, std::vector<std::string>{}));  // lane full
  EXPECT_EQ(lanes.held(Lane::suspect), 3u);
  // Places go back when they are dropped, with their keys' shares.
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

  // One check holds the only turn while the others line up, each from a range of its own.
  HeldTurn holder(lanes, Lane::clean, {"hold"});
  LineUp tries(lanes);
  for (std::size_t i = 1; i <= 3; ++i) tries.add(Lane::suspect, "S" + std::to_string(i), "S" + std::to_string(i), i);
  for (std::size_t i = 1; i <= 4; ++i) tries.add(Lane::clean, "C" + std::to_string(i), "C" + std::to_string(i), i);

  holder.release();
  // Two clean turns, then one suspect while both lanes wait; the suspect rest once no clean try waits.
  EXPECT_EQ(tries.order(), (std::vector<std::string>{"C1", "C2", "S1", "C3", "C4", "S2", "S3"}));
  EXPECT_EQ(lanes.held(Lane::clean), 0u);
  EXPECT_EQ(lanes.held(Lane::suspect), 0u);
}

TEST(CheckLanes, ATryFromElsewherePassesTheTriesOfARangeThatKeepsTheTurnsBusy) {
  auth::LaneLimits limits;
  limits.turns = 2;
  auth::CheckLanes lanes(limits);
  HeldTurn first(lanes, Lane::clean, {"10.0.0.0/16"});
  HeldTurn second(lanes, Lane::clean, {"172.16.0.0/16"});
  LineUp tries(lanes);
  tries.add(Lane::clean, "A1", "10.0.0.0/16", 1);  // the range of the first holder, still checking
  tries.add(Lane::clean, "A2", "10.0.0.0/16", 2);
  tries.add(Lane::clean, "B", "192.0.2.0/16", 3);
  second.release();  // one turn frees while the first holder's range still checks
  const auto order = tries.order();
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

TEST(CheckLanes, TheKnownLaneHasTurnsOfItsOwnAndItsPlacesSharedOutByLogin) {
  auth::LaneLimits limits;
  limits.turns = 1;
  limits.known_turns = 1;
  limits.known_places = 3;
  limits.known_places_per_login = 2;
  auth::CheckLanes lanes(limits);
  // The only shared turn is busy and the clean lane's places are taken.
  HeldTurn busy(lanes, Lane::clean, {"hold"});
  std::vector<auth::CheckLanes::Place> clean;
  while (auto place = lanes.enter(Lane::clean, {"c" + std::to_string(clean.size())})) clean.push_back(std::move(*place));

  auto a1 = lanes.enter(Lane::known, {"cidadea usuario"});
  auto a2 = lanes.enter(Lane::known, {"cidadea usuario"});
  EXPECT_FALSE(lanes.enter(Lane::known, {"cidadea usuario"}));  // that login's share
  auto b = lanes.enter(Lane::known, {"cidadea gestor"});
  EXPECT_FALSE(lanes.enter(Lane::known, {"cidadea gerente"}));  // the lane's places
  ASSERT_TRUE(a1 && a2 && b);
  // Its check runs at once, in the lane's own turn.
  EXPECT_TRUE(a1->run([] { return true; }));
  EXPECT_EQ(lanes.held(Lane::known), 3u);
}

TEST(CheckLanes, BeyondItsOwnTurnsTheKnownLaneTakesASharedTurnAfterTheCleanAndAheadOfTheSuspectLane) {
  auth::LaneLimits limits;
  limits.turns = 1;
  limits.known_turns = 1;
  auth::CheckLanes lanes(limits);
  HeldTurn own(lanes, Lane::known, {"d0"});  // the known lane's own turn is busy
  HeldTurn shared(lanes, Lane::clean, {"c0"});
  LineUp tries(lanes);
  tries.add(Lane::suspect, "S", "s", 1);
  tries.add(Lane::known, "D", "d", 1);
  tries.add(Lane::clean, "C", "c", 1);
  shared.release();
  EXPECT_EQ(tries.order(), (std::vector<std::string>{"C", "D", "S"}));
}

TEST(CheckLanes, AFewLoginsThatKeepTriesWaitingDoNotKeepAnotherLoginWaitingBehindThem) {
  auth::LaneLimits limits;
  limits.turns = 1;
  limits.known_turns = 1;
  auth::CheckLanes lanes(limits);
  HeldTurn shared(lanes, Lane::clean, {"c0"});
  // One person's three logins keep the known lane's only own turn busy and two tries each waiting.
  auto held_a = std::make_unique<HeldTurn>(lanes, Lane::known, std::vector<std::string>{"a"});
  LineUp tries(lanes);
  std::size_t queued = 0;
  for (const char* login : {"a", "b", "c"}) {
    for (int i = 1; i <= 2; ++i) tries.add(Lane::known, std::string(login) + std::to_string(i), login, ++queued);
  }
  tries.add(Lane::known, "maria", "maria", ++queued);
  held_a.reset();
  const auto order = tries.order();
  // A login just served waits behind those not served yet: b and c once each, then Maria,
  // before any login gets a second turn.
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{"b1", "c1", "maria", "a1"}));
}

TEST(CheckLanes, ATryWhoseTurnDoesNotComeInTimeIsRefusedWithoutItsCheckAndLeavesTheLine) {
  auth::LaneLimits limits;
  limits.turns = 1;
  limits.turn_wait = std::chrono::milliseconds(200);
  auth::CheckLanes lanes(limits);
  auto holder = std::make_unique<HeldTurn>(lanes, Lane::clean, std::vector<std::string>{"hold"});
  bool ran = false;
  {
    auto place = lanes.enter(Lane::clean, {"r"});
    ASSERT_TRUE(place);
    EXPECT_THROW(place->run([&] { return ran = true; }), auth::NoTurn);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(lanes.waiting(Lane::clean), 0u);
  EXPECT_EQ(lanes.held(Lane::clean), 1u);  // the holder's only
  holder.reset();
  auto place = lanes.enter(Lane::clean, {"r"});
  EXPECT_TRUE(place->run([] { return true; }));
}

TEST(CheckLanes, ATryThatFindsNoPlaceWaitsForOneWithinItsWait) {
  using Clock = std::chrono::steady_clock;
  using Cap = auth::CheckLanes::Cap;
  auth::LaneLimits limits;
  limits.turns = 1;
  limits.clean_places = 4;
  limits.clean_place_waiters = 1;
  auth::CheckLanes lanes(limits);
  const std::vector<Cap> one_address = {{"endereço 10.1.1.1", 2}};
  auto first = lanes.enter(Lane::clean, {"10.1.1.0/24"}, one_address, Clock::now());
  auto second = lanes.enter(Lane::clean, {"10.1.1.0/24"}, one_address, Clock::now());
  ASSERT_TRUE(first && second);
  // The address's share is taken: another address of its range still gets a place at once.
  EXPECT_TRUE(lanes.enter(Lane::clean, {"10.1.1.0/24"}, {{"endereço 10.1.1.2", 2}}, Clock::now()));
  // Its own third try waits, and takes the place the first gives back.
  std::atomic<bool> entered{false};
  std::optional<auth::CheckLanes::Place> kept;
  std::thread third([&] {
    kept = lanes.enter(Lane::clean, {"10.1.1.0/24"}, one_address, Clock::now() + std::chrono::seconds(5));
    entered = kept.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(entered.load());
  // Only so many tries wait for a place at once: past them one is refused at once.
  const auto asked = Clock::now();
  EXPECT_FALSE(lanes.enter(Lane::clean, {"10.1.1.0/24"}, one_address, asked + std::chrono::seconds(5)));
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
  first.reset();
  third.join();
  EXPECT_TRUE(entered.load());
  // No place within the wait: refused when it runs out.
  const auto started = Clock::now();
  EXPECT_FALSE(lanes.enter(Lane::clean, {"10.1.1.0/24"}, one_address, started + std::chrono::milliseconds(100)));
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(100));
  // A place that came late keeps only what is left of the wait for its turn.
  HeldTurn busy(lanes, Lane::clean, {"hold"});
  auto late = lanes.enter(Lane::clean, {"r"}, {}, Clock::now() + std::chrono::milliseconds(100));
  ASSERT_TRUE(late);
  EXPECT_THROW(late->run([] { return true; }), auth::NoTurn);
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
