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
    add_keys(lane, name, {range}, waiting_after);
  }
  // The same for a try of the source `keys`.
  void add_keys(Lane lane, const std::string& name, std::vector<std::string> keys, std::size_t waiting_after) {
    tries_.emplace_back([this, lane, name, keys = std::move(keys)]() mutable {
      auto place = lanes_.enter(lane, std::move(keys));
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

// The keys of a try from an IPv4 address, widest first, as the sign-in gives them.
std::vector<std::string> v4(const std::string& a, const std::string& b, const std::string& c) {
  return {a + ".0.0.0/8", a + "." + b + ".0.0/16", a + "." + b + "." + c + ".0/24", a + "." + b + "." + c + ".1"};
}

TEST(CheckLanes, AFullRoomGivesANewcomerThePlaceOfTheLatestTryOfTheSourceHoldingMost) {
  auth::LaneLimits limits;
  limits.clean_places = 6;
  limits.turns = 1;
  auth::CheckLanes lanes(limits);
  std::vector<std::pair<std::string, auth::CheckLanes::Place>> held;
  auto take = [&](const std::string& name, std::vector<std::string> keys) {
    auto place = lanes.enter(Lane::clean, std::move(keys));
    if (place) held.emplace_back(name, std::move(*place));
    return place.has_value();
  };
  auto lost = [&] {
    std::vector<std::string> out;
    for (auto& [name, place] : held) {
      if (place.lost()) out.push_back(name);
    }
    return out;
  };
  // While there is room, one address takes all of it.
  for (int i = 1; i <= 6; ++i) EXPECT_TRUE(take("a" + std::to_string(i), v4("10", "1", "1")));
  EXPECT_EQ(lanes.held(Lane::clean), 6u);
  // Its own next try finds the room full and its source holding most: refused at once.
  EXPECT_FALSE(take("a7", v4("10", "1", "1")));
  // Another address of its /24 takes the place of its latest try, and so on until the two hold as much.
  EXPECT_TRUE(take("b1", {"10.0.0.0/8", "10.1.0.0/16", "10.1.1.0/24", "10.1.1.2"}));
  EXPECT_TRUE(take("b2", {"10.0.0.0/8", "10.1.0.0/16", "10.1.1.0/24", "10.1.1.2"}));
  EXPECT_TRUE(take("b3", {"10.0.0.0/8", "10.1.0.0/16", "10.1.1.0/24", "10.1.1.2"}));
  EXPECT_FALSE(take("b4", {"10.0.0.0/8", "10.1.0.0/16", "10.1.1.0/24", "10.1.1.2"}));  // 3 and 3: a tie is kept
  EXPECT_EQ(lost(), (std::vector<std::string>{"a4", "a5", "a6"}));
  // A newcomer from another /8 takes a place of the /24 holding all the room: of its busier address (a tie
  // at the address level goes to the one whose latest try came last).
  EXPECT_TRUE(take("c1", v4("172", "16", "5")));
  EXPECT_EQ(lost(), (std::vector<std::string>{"a4", "a5", "a6", "b3"}));
  EXPECT_EQ(lanes.held(Lane::clean), 6u);
  EXPECT_EQ(lanes.displaced(Lane::clean), 4u);
  // A try that lost its place is refused without its check.
  bool ran = false;
  for (auto& [name, place] : held) {
    if (name == "a6") {
      EXPECT_THROW(place.run([&] { return ran = true; }), auth::NoTurn);
    }
  }
  EXPECT_FALSE(ran);
  // The tries that kept their place are checked; the places go back when they are dropped.
  for (auto& [name, place] : held) {
    if (name == "c1") {
      EXPECT_TRUE(place.run([] { return true; }));
    }
  }
  held.clear();
  EXPECT_EQ(lanes.held(Lane::clean), 0u);
}

TEST(CheckLanes, ARunningCheckKeepsItsPlaceAndEachLaneHasItsOwnRoom) {
  auth::LaneLimits limits;
  limits.clean_places = 1;
  limits.suspect_places = 1;
  limits.turns = 2;
  auth::CheckLanes lanes(limits);
  HeldTurn running(lanes, Lane::clean, v4("10", "1", "1"));
  // Nothing to displace in the clean room: the newcomer is refused, the check goes on.
  EXPECT_FALSE(lanes.enter(Lane::clean, v4("192", "0", "2")));
  EXPECT_EQ(lanes.held(Lane::clean), 1u);
  auto suspect = lanes.enter(Lane::suspect, v4("192", "0", "2"));
  ASSERT_TRUE(suspect);
  EXPECT_TRUE(suspect->run([] { return true; }));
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
  limits.clean_places = 2;
  auth::CheckLanes lanes(limits);
  // The only shared turn is busy and the clean lane's room is taken.
  HeldTurn busy(lanes, Lane::clean, {"hold"});
  auto other = lanes.enter(Lane::clean, {"c"});
  ASSERT_TRUE(other);

  auto a1 = lanes.enter(Lane::known, {"cidadea usuario"});
  auto a2 = lanes.enter(Lane::known, {"cidadea usuario"});
  auto a3 = lanes.enter(Lane::known, {"cidadea usuario"});
  EXPECT_FALSE(lanes.enter(Lane::known, {"cidadea usuario"}));  // the room is full and that login holds it
  auto b = lanes.enter(Lane::known, {"cidadea gestor"});         // another login takes its latest place
  ASSERT_TRUE(a1 && a2 && a3 && b);
  EXPECT_TRUE(a3->lost());
  EXPECT_FALSE(lanes.enter(Lane::known, {"cidadea usuario"}));
  // Its check runs at once, in the lane's own turn.
  EXPECT_TRUE(a1->run([] { return true; }));
  EXPECT_TRUE(b->run([] { return true; }));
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

TEST(CheckLanes, SourcesTakeTheirTurnsInRotationLevelByLevel) {
  auth::LaneLimits limits;
  limits.turns = 1;
  auth::CheckLanes lanes(limits);
  HeldTurn holder(lanes, Lane::clean, {"hold"});
  LineUp tries(lanes);
  std::size_t queued = 0;
  const auto add = [&](const std::string& name, std::vector<std::string> keys) {
    tries.add_keys(Lane::clean, name, std::move(keys), ++queued);
  };
  // Three tries of one address, two of another address of its /24, one of another /24 of its /16, then one
  // of another /8 and one of an IPv6 network.
  for (int i = 1; i <= 3; ++i) add("a" + std::to_string(i), {"10.0.0.0/8", "10.1.0.0/16", "10.1.1.0/24", "10.1.1.1"});
  for (int i = 1; i <= 2; ++i) add("b" + std::to_string(i), {"10.0.0.0/8", "10.1.0.0/16", "10.1.1.0/24", "10.1.1.2"});
  add("c1", {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "10.1.2.1"});
  add("d1", {"172.0.0.0/8", "172.16.0.0/16", "172.16.0.0/24", "172.16.0.1"});
  add("e1", {"2001:db8::/32", "2001:db8::/48", "2001:db8::/64"});
  holder.release();
  // Each widest key in rotation (the first in line when none was served), and within one the narrower
  // key served longest ago: no source's second try goes before another source's first.
  EXPECT_EQ(tries.order(), (std::vector<std::string>{"a1", "d1", "e1", "c1", "b1", "a2", "b2", "a3"}));
}

TEST(CheckLanes, ATryWaitsForItsTurnUntilItsDeadline) {
  using Clock = std::chrono::steady_clock;
  auth::LaneLimits limits;
  limits.turns = 1;
  auth::CheckLanes lanes(limits);
  auto holder = std::make_unique<HeldTurn>(lanes, Lane::clean, std::vector<std::string>{"hold"});
  // Given a deadline, a try waits for it, not for the lanes' whole wait.
  auto short_wait = lanes.enter(Lane::clean, {"r"}, Clock::now() + std::chrono::milliseconds(100));
  ASSERT_TRUE(short_wait);
  const auto started = Clock::now();
  EXPECT_THROW(short_wait->run([] { return true; }), auth::NoTurn);
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(90));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));
  // One whose turn comes within its deadline is checked.
  std::atomic<bool> ran{false};
  std::thread patient([&] {
    auto place = lanes.enter(Lane::clean, {"r"}, Clock::now() + std::chrono::seconds(5));
    place->run([&] { return ran = true; });
  });
  await_waiting(lanes, Lane::clean, 1);
  holder.reset();
  patient.join();
  EXPECT_TRUE(ran.load());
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
