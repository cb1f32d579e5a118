// Places and turns of the password checks, by lane and network range.
#include "auth/login_lanes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/held_turn.hpp"
#include "support/soon.hpp"

namespace auth = quorvel::auth;
using auth::Lane;
using quorvel::testing::HeldTurn;

namespace {

// Waits until the lanes show `count` tries of `lane` waiting for a turn (a
// minute at most: then the test fails instead of hanging).
void await_waiting(auth::CheckLanes& lanes, Lane lane, std::size_t count) {
  if (!quorvel::testing::comes_true([&] { return lanes.waiting(lane) >= count; })) {
    ADD_FAILURE() << "never " << count << " waiting in " << auth::lane_name(lane);
  }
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
  limits.places[2] = 6;
  limits.turns = 1;
  auth::CheckLanes lanes(limits);
  std::vector<std::pair<std::string, auth::CheckLanes::Place>> held;
  auto take = [&](const std::string& name, std::vector<std::string> keys) {
    auto place = lanes.enter(Lane::stranger, std::move(keys));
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
  EXPECT_EQ(lanes.held(Lane::stranger), 6u);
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
  EXPECT_EQ(lanes.held(Lane::stranger), 6u);
  EXPECT_EQ(lanes.displaced(Lane::stranger), 4u);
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
  EXPECT_EQ(lanes.held(Lane::stranger), 0u);
}

TEST(CheckLanes, ARunningCheckKeepsItsPlaceAndEachLaneHasItsOwnRoom) {
  auth::LaneLimits limits;
  limits.places[2] = 1;
  limits.places[3] = 1;
  limits.turns = 2;
  auth::CheckLanes lanes(limits);
  HeldTurn running(lanes, Lane::stranger, v4("10", "1", "1"));
  // Nothing to displace in the clean room: the newcomer is refused, the check goes on.
  EXPECT_FALSE(lanes.enter(Lane::stranger, v4("192", "0", "2")));
  EXPECT_EQ(lanes.held(Lane::stranger), 1u);
  auto suspect = lanes.enter(Lane::suspect, v4("192", "0", "2"));
  ASSERT_TRUE(suspect);
  EXPECT_TRUE(suspect->run([] { return true; }));
}

TEST(CheckLanes, WhileSeveralClassesWaitTheTurnsGoByTheirWeightsInterleaved) {
  auth::LaneLimits limits;
  limits.turns = 1;
  limits.own_turns = {0, 0, 0, 0};
  auth::CheckLanes lanes(limits);
  // One check holds the only turn while the others line up, each from a source of its own: one more try of
  // each class than its share of fifteen turns, so that every class still waits at the fifteenth.
  HeldTurn holder(lanes, Lane::stranger, {"hold"});
  LineUp tries(lanes);
  const auto add = [&](Lane lane, const char* prefix, std::size_t n) {
    for (std::size_t i = 1; i <= n; ++i) tries.add(lane, prefix + std::to_string(i), prefix + std::to_string(i), i);
  };
  add(Lane::suspect, "X", 2);
  add(Lane::stranger, "S", 3);
  add(Lane::network, "N", 5);
  add(Lane::returning, "R", 9);
  holder.release();
  // Of fifteen turns 8, 4, 2 and 1, spread out: each class's turns come at even steps.
  const auto order = tries.order();
  ASSERT_EQ(order.size(), 19u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 15),
            (std::vector<std::string>{"R1", "N1", "R2", "S1", "R3", "N2", "R4", "X1", "R5", "N3", "R6", "S2", "R7", "N4",
                                      "R8"}));
}

TEST(CheckLanes, AClassAloneUsesEveryTurn) {
  using namespace std::chrono_literals;
  auth::LaneLimits limits;
  limits.turns = 3;
  auth::CheckLanes lanes(limits);
  for (Lane lane : {Lane::suspect, Lane::stranger, Lane::network, Lane::returning}) {
    // Three tries of the class from three addresses on a quiet server: all three are checked at once.
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
    bool release = false;
    std::vector<std::thread> checks;
    for (int i = 0; i < 3; ++i) {
      checks.emplace_back([&, i] {
        auto place = lanes.enter(lane, v4("10", "1", std::to_string(i)));
        place->run([&] {
          std::unique_lock<std::mutex> g(lock);
          ++running;
          changed.notify_all();
          changed.wait(g, [&] { return release; });
          return 0;
        });
      });
    }
    {
      std::unique_lock<std::mutex> g(lock);
      EXPECT_TRUE(changed.wait_for(g, 60s, [&] { return running == 3; })) << auth::lane_name(lane) << ": " << running;
      release = true;
      changed.notify_all();
    }
    for (auto& t : checks) t.join();
  }
}

TEST(CheckLanes, ARangeThatKeepsTheTurnsBusyGetsOneTurnARoundAndATryFromElsewherePassesItsSecond) {
  auth::LaneLimits limits;
  limits.turns = 2;
  auth::CheckLanes lanes(limits);
  HeldTurn first(lanes, Lane::stranger, {"10.0.0.0/16"});
  HeldTurn second(lanes, Lane::stranger, {"172.16.0.0/16"});
  LineUp tries(lanes);
  tries.add(Lane::stranger, "A1", "10.0.0.0/16", 1);  // the range of the first holder, still checking
  tries.add(Lane::stranger, "A2", "10.0.0.0/16", 2);
  tries.add(Lane::stranger, "B", "192.0.2.0/16", 3);
  second.release();  // one turn frees while the first holder's range still checks
  const auto order = tries.order();
  first.release();
  EXPECT_EQ(order, (std::vector<std::string>{"A1", "B", "A2"}));
}

TEST(CheckLanes, ReturningTriesHaveTurnsOfTheirOwnAndTheirPlacesSharedOutByLogin) {
  auth::LaneLimits limits;
  limits.turns = 1;
  limits.own_turns = {1, 0, 0, 0};
  limits.places[0] = 3;
  limits.places[2] = 2;
  auth::CheckLanes lanes(limits);
  // The only shared turn is busy and the strangers' room is taken.
  HeldTurn busy(lanes, Lane::stranger, {"hold"});
  auto other = lanes.enter(Lane::stranger, {"c"});
  ASSERT_TRUE(other);

  auto a1 = lanes.enter(Lane::returning, {"cidadea usuario"});
  auto a2 = lanes.enter(Lane::returning, {"cidadea usuario"});
  auto a3 = lanes.enter(Lane::returning, {"cidadea usuario"});
  EXPECT_FALSE(lanes.enter(Lane::returning, {"cidadea usuario"}));  // the room is full and that login holds it
  auto b = lanes.enter(Lane::returning, {"cidadea gestor"});         // another login takes its latest place
  ASSERT_TRUE(a1 && a2 && a3 && b);
  EXPECT_TRUE(a3->lost());
  EXPECT_FALSE(lanes.enter(Lane::returning, {"cidadea usuario"}));
  // Its check runs at once, in the class's own turn.
  EXPECT_TRUE(a1->run([] { return true; }));
  EXPECT_TRUE(b->run([] { return true; }));
  EXPECT_EQ(lanes.held(Lane::returning), 3u);
}

TEST(CheckLanes, ByDefaultReturningTriesHaveTwoTurnsOfTheirOwnAndKnownNetworksOne) {
  using namespace std::chrono_literals;
  auth::CheckLanes lanes;
  // Strangers hold every shared turn.
  std::vector<std::unique_ptr<HeldTurn>> shared;
  for (std::size_t i = 0; i < lanes.limits().turns; ++i) {
    shared.push_back(std::make_unique<HeldTurn>(lanes, Lane::stranger, std::vector<std::string>{"vez " + std::to_string(i)}));
  }
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
  auto first = lanes.enter(Lane::returning, {"cidadea usuario"}, soon());
  auto second = lanes.enter(Lane::returning, {"cidadea gestor"}, soon());
  auto network = lanes.enter(Lane::network, v4("10", "9", "1"), soon());
  auto third = lanes.enter(Lane::returning, {"cidadea gerente"}, std::chrono::steady_clock::now() + 100ms);
  auto other = lanes.enter(Lane::network, v4("10", "8", "1"), std::chrono::steady_clock::now() + 100ms);
  ASSERT_TRUE(first && second && network && third && other);
  // Two returning checks and a known network's run at once beside them; a third of either class waits.
  const auto checked = [](auth::CheckLanes::Place& place, const std::function<bool()>& inside) {
    try {
      return place.run(inside);
    } catch (const auth::NoTurn&) {
      return false;
    }
  };
  bool waited = false;
  EXPECT_TRUE(checked(*first, [&] {
    return checked(*second, [&] {
      return checked(*network, [&] {
        waited = !checked(*third, [] { return true; }) && !checked(*other, [] { return true; });
        return true;
      });
    });
  }));
  EXPECT_TRUE(waited);
  EXPECT_EQ(lanes.turns_given(Lane::returning), 2u);
  EXPECT_EQ(lanes.turns_given(Lane::network), 1u);
}

TEST(CheckLanes, KnownNetworksHaveATurnOfTheirOwnWhileEverySharedTurnIsBusy) {
  auth::LaneLimits limits;
  limits.turns = 1;
  limits.own_turns = {0, 1, 0, 0};
  auth::CheckLanes lanes(limits);
  HeldTurn busy(lanes, Lane::returning, {"hold"});
  auto network = lanes.enter(Lane::network, v4("10", "9", "1"));
  EXPECT_TRUE(network->run([] { return true; }));  // at once, beside the busy shared turn
  EXPECT_EQ(lanes.turns_given(Lane::network), 1u);
}

TEST(CheckLanes, AFreeSharedTurnGoesToTheMostTrustedClassWaiting) {
  auth::LaneLimits limits;
  limits.turns = 1;
  limits.own_turns = {1, 0, 0, 0};
  auth::CheckLanes lanes(limits);
  HeldTurn own(lanes, Lane::returning, {"d0"});  // the returning tries' own turn is busy
  HeldTurn shared(lanes, Lane::stranger, {"c0"});
  LineUp tries(lanes);
  tries.add(Lane::suspect, "X", "x", 1);
  tries.add(Lane::stranger, "S", "s", 1);
  tries.add(Lane::network, "N", "n", 1);
  tries.add(Lane::returning, "R", "r", 1);
  shared.release();
  EXPECT_EQ(tries.order(), (std::vector<std::string>{"R", "N", "S", "X"}));
}

TEST(CheckLanes, AFewLoginsThatKeepTriesWaitingDoNotKeepAnotherLoginWaitingBehindThem) {
  auth::LaneLimits limits;
  limits.turns = 1;
  limits.own_turns = {1, 0, 0, 0};
  auth::CheckLanes lanes(limits);
  HeldTurn shared(lanes, Lane::stranger, {"c0"});
  // One person's three logins keep the returning tries' only own turn busy and two tries each waiting.
  auto held_a = std::make_unique<HeldTurn>(lanes, Lane::returning, std::vector<std::string>{"a"});
  LineUp tries(lanes);
  std::size_t queued = 0;
  for (const char* login : {"a", "b", "c"}) {
    for (int i = 1; i <= 2; ++i) tries.add(Lane::returning, std::string(login) + std::to_string(i), login, ++queued);
  }
  tries.add(Lane::returning, "maria", "maria", ++queued);
  held_a.reset();
  const auto order = tries.order();
  // Each login once, Maria too, before any login gets a second turn.
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{"a1", "b1", "c1", "maria"}));
}

TEST(CheckLanes, ASourceThatStartsAskingJoinsBehindThoseAlreadyWaiting) {
  auth::LaneLimits limits;
  limits.turns = 1;
  auth::CheckLanes lanes(limits);
  // Checks that end one at a time when the test says so.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> started;
  std::size_t allowed = 0;
  std::vector<std::thread> tries;
  const auto add = [&](const std::string& name, std::vector<std::string> keys, std::size_t waiting_after) {
    tries.emplace_back([&, name, keys = std::move(keys)]() mutable {
      auto place = lanes.enter(Lane::stranger, std::move(keys));
      place->run([&] {
        std::unique_lock<std::mutex> g(lock);
        started.push_back(name);
        changed.notify_all();
        changed.wait(g, [&] { return allowed >= started.size(); });
        return 0;
      });
    });
    await_waiting(lanes, Lane::stranger, waiting_after);
  };
  const auto end_one_and_await = [&](std::size_t count) {
    std::unique_lock<std::mutex> g(lock);
    ++allowed;
    changed.notify_all();
    changed.wait(g, [&] { return started.size() >= count; });
  };
  // The municipality's network has two tries waiting, a flood's network one.
  auto holder = std::make_unique<HeldTurn>(lanes, Lane::stranger, std::vector<std::string>{"hold"});
  add("m1", v4("10", "1", "1"), 1);
  add("m2", v4("10", "1", "2"), 2);
  add("f1", v4("11", "1", "1"), 3);
  holder.reset();
  {
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [&] { return started.size() == 1; });
  }
  // While m1 is checked, the flood brings two networks never seen: they join behind the municipality's.
  add("f2", v4("12", "1", "1"), 3);
  add("f3", v4("13", "1", "1"), 4);
  for (std::size_t n = 2; n <= 5; ++n) end_one_and_await(n);
  {
    std::lock_guard<std::mutex> g(lock);
    allowed = started.size();
    changed.notify_all();
  }
  for (auto& t : tries) t.join();
  EXPECT_EQ(started, (std::vector<std::string>{"m1", "f1", "m2", "f2", "f3"}));
}

TEST(CheckLanes, ATryWhoseTurnDoesNotComeInTimeIsRefusedWithoutItsCheckAndLeavesTheLine) {
  auth::LaneLimits limits;
  limits.turns = 1;
  limits.turn_wait = std::chrono::milliseconds(200);
  auth::CheckLanes lanes(limits);
  auto holder = std::make_unique<HeldTurn>(lanes, Lane::stranger, std::vector<std::string>{"hold"});
  bool ran = false;
  {
    auto place = lanes.enter(Lane::stranger, {"r"});
    ASSERT_TRUE(place);
    EXPECT_THROW(place->run([&] { return ran = true; }), auth::NoTurn);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(lanes.waiting(Lane::stranger), 0u);
  EXPECT_EQ(lanes.held(Lane::stranger), 1u);  // the holder's only
  holder.reset();
  auto place = lanes.enter(Lane::stranger, {"r"});
  EXPECT_TRUE(place->run([] { return true; }));
}

TEST(CheckLanes, SourcesTakeTheirTurnsInRotationLevelByLevel) {
  auth::LaneLimits limits;
  limits.turns = 1;
  auth::CheckLanes lanes(limits);
  HeldTurn holder(lanes, Lane::stranger, {"hold"});
  LineUp tries(lanes);
  std::size_t queued = 0;
  const auto add = [&](const std::string& name, std::vector<std::string> keys) {
    tries.add_keys(Lane::stranger, name, std::move(keys), ++queued);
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
  auto holder = std::make_unique<HeldTurn>(lanes, Lane::stranger, std::vector<std::string>{"hold"});
  // Given a deadline, a try waits for it, not for the lanes' whole wait.
  auto short_wait = lanes.enter(Lane::stranger, {"r"}, Clock::now() + std::chrono::milliseconds(100));
  ASSERT_TRUE(short_wait);
  const auto started = Clock::now();
  EXPECT_THROW(short_wait->run([] { return true; }), auth::NoTurn);
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(90));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));
  // One whose turn comes within its deadline is checked.
  std::atomic<bool> ran{false};
  std::thread patient([&] {
    auto place = lanes.enter(Lane::stranger, {"r"}, Clock::now() + std::chrono::seconds(5));
    place->run([&] { return ran = true; });
  });
  await_waiting(lanes, Lane::stranger, 1);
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
  auto place = lanes.enter(Lane::stranger, {"r"});
  EXPECT_TRUE(place->run([] { return true; }));
}

}  // namespace
