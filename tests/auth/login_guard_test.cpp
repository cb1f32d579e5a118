// Limits on failed logins per client address, login, known place and range,
// with the tries in flight counted.
#include "auth/login_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/soon.hpp"

namespace auth = quorvel::auth;
using namespace std::chrono_literals;
using auth::Outcome;

namespace {

struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  auth::LoginGuard::Clock fn() {
    return [this] { return now; };
  }
};

std::chrono::steady_clock::time_point soon(std::chrono::milliseconds wait = 50ms) {
  return std::chrono::steady_clock::now() + wait;
}

// One whole try with the given outcome once claimed; answers whether its
// check was let run, and the wait before it.
std::optional<std::chrono::milliseconds> try_once(auth::LoginGuard& guard, const std::string& address,
                                                  const std::string& login, Outcome outcome,
                                                  const std::string& place = "", bool known_lane = false) {
  auto a = guard.admit(address, login, place);
  if (a.blocked()) {
    a.settle(Outcome::refused);
    return std::nullopt;
  }
  auto wait = a.claim(known_lane, soon());
  a.settle(wait ? outcome : Outcome::refused);
  return wait;
}

void fail(auth::LoginGuard& guard, const std::string& address, const std::string& login) {
  ASSERT_TRUE(try_once(guard, address, login, Outcome::failed)) << address << " " << login;
}

bool suspect(auth::LoginGuard& guard, const std::string& address) { return guard.admit(address, "x", "").suspect(); }

std::vector<std::string> marked(auth::LoginGuard& guard, const std::string& address) {
  return guard.admit(address, "x", "").marked_keys();
}

TEST(LoginGuard, AnAddressIsRefusedAfterFiveFailuresForFifteenMinutes) {
  FakeClock clock;
  auth::LoginGuard guard({}, clock.fn());
  for (int i = 0; i < 4; ++i) fail(guard, "127.0.0.2", "login" + std::to_string(i));
  EXPECT_FALSE(guard.address_blocked("127.0.0.2"));
  clock.now += 14min;
  fail(guard, "127.0.0.2", "outro");  // the fifth within fifteen minutes
  EXPECT_TRUE(guard.address_blocked("127.0.0.2"));
  EXPECT_TRUE(guard.admit("127.0.0.2", "outro", "").blocked());
  EXPECT_FALSE(guard.address_blocked("127.0.0.3"));
  EXPECT_TRUE(try_once(guard, "127.0.0.3", "outro", Outcome::succeeded));  // a success elsewhere does not free it
  clock.now += 14min;
  EXPECT_TRUE(guard.address_blocked("127.0.0.2"));
  clock.now += 1min;
  EXPECT_FALSE(guard.address_blocked("127.0.0.2"));

  // An IPv6 address counts by its /64: five addresses of one site's network are one address.
  for (int i = 1; i <= 5; ++i) fail(guard, "2001:db8:7:7::" + std::to_string(i), "x");
  EXPECT_TRUE(guard.address_blocked("2001:db8:7:7:ffff::9"));
  EXPECT_FALSE(guard.address_blocked("2001:db8:7:8::1"));

  // Failures older than the window do not add up.
  auth::LoginGuard spread({}, clock.fn());
  for (int i = 0; i < 10; ++i) {
    fail(spread, "127.0.0.4", "x");
    clock.now += 4min;
  }
  EXPECT_FALSE(spread.address_blocked("127.0.0.4"));
}

TEST(LoginGuard, ChecksInFlightCountAgainstTheAddressUntilTheySucceed) {
  auth::LoginGuard guard;
  // Five checks of one address claimed and still running: a sixth waits for them.
  std::vector<auth::LoginGuard::Admission> running;
  for (int i = 0; i < 5; ++i) {
    running.push_back(guard.admit("198.51.100.9", "alvo" + std::to_string(i), ""));
    ASSERT_TRUE(running.back().claim(false, soon()));
  }
  auto waiting = guard.admit("198.51.100.9", "alvo9", "");
  EXPECT_FALSE(waiting.claim(false, soon(30ms)));  // its wait ran out while they ran
  // Two succeed: their budget comes back, and two more may run.
  running[0].settle(Outcome::succeeded);
  running[1].settle(Outcome::succeeded);
  auto third = guard.admit("198.51.100.9", "alvo9", "");
  auto fourth = guard.admit("198.51.100.9", "alvo9", "");
  EXPECT_TRUE(third.claim(false, soon()));
  EXPECT_TRUE(fourth.claim(false, soon()));
  // A waiting try is let go as soon as the running ones fail and block the address.
  auto late = std::async(std::launch::async, [&] { return guard.admit("198.51.100.9", "z", "").claim(false, soon(5s)); });
  std::this_thread::sleep_for(20ms);
  for (int i = 2; i < 5; ++i) running[i].settle(Outcome::failed);
  third.settle(Outcome::failed);
  fourth.settle(Outcome::failed);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(late.get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(guard.address_blocked("198.51.100.9"));
}

TEST(LoginGuard, TriesReleasedTogetherGetNoMoreChecksThanTriesInARow) {
  struct Case {
    const char* what;
    std::vector<std::string> addresses;  // one per try
    Outcome outcome;
    int checked;
  };
  std::vector<std::string> one(64, "203.0.113.5"), one_v6, many;
  for (int i = 0; i < 64; ++i) one_v6.push_back("2001:db8:9:9::" + std::to_string(i + 1));
  for (int i = 0; i < 64; ++i) many.push_back("10.20." + std::to_string(i) + ".1");
  const std::vector<Case> cases = {
      {"one address, wrong passwords", one, Outcome::failed, 5},
      {"one IPv6 /64, wrong passwords", one_v6, Outcome::failed, 5},
      {"one address, right passwords", one, Outcome::succeeded, 64},
      {"many addresses, wrong passwords", many, Outcome::failed, 64},
  };
  for (const auto& c : cases) {
    auth::LoginGuard guard;
    std::atomic<int> checked{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> tries;
    for (std::size_t i = 0; i < c.addresses.size(); ++i) {
      tries.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto a = guard.admit(c.addresses[i], "login" + std::to_string(i), "");
        if (a.blocked()) return a.settle(Outcome::refused);
        if (!a.claim(false, soon(5s))) return a.settle(Outcome::refused);
        ++checked;
        std::this_thread::sleep_for(2ms);
        a.settle(c.outcome);
      });
    }
    go.store(true);
    for (auto& t : tries) t.join();
    EXPECT_EQ(checked.load(), c.checked) << c.what;
  }
}

TEST(LoginGuard, ATrippedLoginIsCheckedOneTryAtATimeFromOutsideItsKnownPlaces) {
  FakeClock clock;
  auth::LoginGuard guard({}, clock.fn());
  for (int i = 0; i < 5; ++i) fail(guard, "127.0.0." + std::to_string(10 + i), "admin");
  EXPECT_TRUE(guard.login_tripped("admin"));
  EXPECT_FALSE(guard.login_tripped("outro"));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(guard.address_blocked("127.0.0." + std::to_string(10 + i)));

  // One try from anywhere waits the delay; while it is on its way, every other one from outside is refused.
  auto first = guard.admit("2001:db8:a::1", "admin", "");
  EXPECT_EQ(first.claim(false, soon()), 2000ms);
  for (const char* address : {"2001:db8:b::1", "2001:db8:c::1", "192.0.2.1"}) {
    EXPECT_FALSE(try_once(guard, address, "admin", Outcome::failed)) << address;
  }
  // A try from a known place waits its own delay beside it.
  EXPECT_EQ(try_once(guard, "192.0.2.50", "admin", Outcome::other, "lugar x", true), 2000ms);
  first.settle(Outcome::failed);
  EXPECT_EQ(try_once(guard, "2001:db8:d::1", "admin", Outcome::failed), 2000ms);  // the next one, after it

  // An unknown login is slowed alike; a login not tripped is not.
  for (int i = 0; i < 5; ++i) fail(guard, "127.0.1." + std::to_string(i), "ninguem");
  EXPECT_EQ(try_once(guard, "127.0.2.1", "ninguem", Outcome::failed), 2000ms);
  EXPECT_EQ(try_once(guard, "127.0.2.2", "outro", Outcome::failed), 0ms);

  // Its owner's success from elsewhere leaves it tripped; the failures age out.
  EXPECT_TRUE(try_once(guard, "127.0.3.1", "admin", Outcome::succeeded));
  EXPECT_TRUE(guard.login_tripped("admin"));
  clock.now += 15min;
  EXPECT_FALSE(guard.login_tripped("admin"));

  // Checks of a login in flight trip it as its failures would: the sixth of six at once waits the delay.
  auth::LoginGuard burst({}, clock.fn());
  std::vector<auth::LoginGuard::Admission> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(burst.admit("10.30." + std::to_string(i) + ".1", "maria", ""));
    EXPECT_EQ(held.back().claim(false, soon()), 0ms);
  }
  EXPECT_EQ(try_once(burst, "10.31.0.1", "maria", Outcome::failed), 2000ms);

  // However many logins are tripped, only so many tries wait out a delay at once.
  auth::LoginLimits few;
  few.max_delayed = 2;
  auth::LoginGuard slots(few, clock.fn());
  std::vector<auth::LoginGuard::Admission> delayed;
  for (int l = 0; l < 3; ++l) {
    for (int i = 0; i < 5; ++i) fail(slots, "10.40." + std::to_string(l) + "." + std::to_string(i), "l" + std::to_string(l));
    delayed.push_back(slots.admit("10.41.0." + std::to_string(l), "l" + std::to_string(l), ""));
  }
  EXPECT_TRUE(delayed[0].claim(false, soon()));
  EXPECT_TRUE(delayed[1].claim(false, soon()));
  EXPECT_FALSE(delayed[2].claim(false, soon()));
}

TEST(LoginGuard, AKnownPlaceThatFailedAsOftenAsAnAddressMayIsNoLongerTrusted) {
  FakeClock clock;
  auth::LoginGuard guard({}, clock.fn());
  for (int i = 0; i < 4; ++i) {
    auto a = guard.admit("10.50.0." + std::to_string(i), "ana", "aparelho 1.abc");
    ASSERT_TRUE(a.place_trusted());
    ASSERT_TRUE(a.claim(true, soon()));
    a.settle(Outcome::failed);
  }
  // One more try in flight: the place is still trusted beside it (its checks in flight are its address's,
  // bounded by the address's budget); once that try failed too, it is not.
  auto last = guard.admit("10.50.1.1", "ana", "aparelho 1.abc");
  EXPECT_TRUE(last.place_trusted());
  ASSERT_TRUE(last.claim(true, soon()));
  EXPECT_TRUE(guard.admit("10.50.1.2", "ana", "aparelho 1.abc").place_trusted());
  last.settle(Outcome::failed);
  EXPECT_FALSE(guard.admit("10.50.1.3", "ana", "aparelho 1.abc").place_trusted());
  EXPECT_TRUE(guard.admit("10.50.1.3", "ana", "lugar outro").place_trusted());
  clock.now += 15min;
  EXPECT_TRUE(guard.admit("10.50.1.3", "ana", "aparelho 1.abc").place_trusted());
}

TEST(LoginGuard, ATryWithItsDeviceTokenIsNotHeldByItsAddressesBlockButByItsOwnFailures) {
  FakeClock clock;
  auth::LoginGuard guard({}, clock.fn());
  const std::string unit = "10.150.1.1", maria = "aparelho maria", admin = "aparelho admin";
  // A colleague types five wrong passwords for his own login: the unit's address is blocked.
  for (int i = 0; i < 5; ++i) fail(guard, unit, "colega");
  ASSERT_TRUE(guard.address_blocked(unit));
  struct Case {
    const char* what;
    std::string login, place;
    bool device;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"maria with her device token", "maria", maria, true, false},
      {"the administrator with his", "admin", admin, true, false},
      {"the colleague without one", "colega", "", false, true},
      {"a first-time colleague", "nova", "", false, true},
      {"maria at her known place, no token", "maria", "lugar maria", false, true},
  };
  for (const auto& c : cases) {
    auto a = guard.admit(unit, c.login, c.place, c.device);
    EXPECT_EQ(a.blocked(), c.refused) << c.what;
    if (!a.blocked()) {
      EXPECT_EQ(a.claim(true, soon()), 0ms) << c.what;
    }
    a.settle(Outcome::succeeded);
  }

  // Checks of strangers in flight at the address do not hold a device try back.
  auth::LoginGuard busy({}, clock.fn());
  std::vector<auth::LoginGuard::Admission> running;
  for (int i = 0; i < 5; ++i) {
    running.push_back(busy.admit(unit, "estranho" + std::to_string(i), ""));
    ASSERT_TRUE(running.back().claim(false, soon()));
  }
  auto hers = busy.admit(unit, "maria", maria, true);
  EXPECT_TRUE(hers.claim(true, soon(1ms)));
  hers.settle(Outcome::succeeded);

  // Her token's own failures: five in the window, those in flight included.
  std::vector<auth::LoginGuard::Admission> typos;
  for (int i = 0; i < 5; ++i) {
    typos.push_back(guard.admit(unit, "maria", maria, true));
    ASSERT_TRUE(typos.back().claim(true, soon())) << i;
  }
  EXPECT_FALSE(guard.admit(unit, "maria", maria, true).claim(true, soon(30ms)));  // waits for them, then none
  for (auto& t : typos) t.settle(Outcome::failed);
  EXPECT_TRUE(guard.admit(unit, "maria", maria, true).blocked());
  EXPECT_FALSE(guard.admit(unit, "admin", admin, true).blocked());
  EXPECT_FALSE(guard.admit("10.150.2.1", "x", "").blocked());  // another address is not
  EXPECT_TRUE(guard.login_tripped("maria"));                   // her login is slowed as by any failures
  clock.now += 15min;
  EXPECT_FALSE(guard.admit(unit, "maria", maria, true).blocked());
}

// A blocked token is weighed as none, but the failures of its copy go on counting against it: a copy that
// keeps failing keeps it blocked for as long as it fails, not fifteen minutes after its first five.
TEST(LoginGuard, ABlockedTokensCopyThatKeepsFailingKeepsItBlocked) {
  FakeClock clock;
  auth::LoginGuard guard({}, clock.fn());
  const std::string token = "aparelho copiado";
  const auto copy_fails = [&](int n) {
    auto a = guard.admit("10.60." + std::to_string(n) + ".1", "maria", token, true);
    ASSERT_TRUE(a.claim(false, soon(1000ms))) << n;
    a.settle(Outcome::failed);
  };
  for (int n = 0; n < 5; ++n) copy_fails(n);
  EXPECT_FALSE(guard.admit("10.61.0.1", "maria", token, true).device());
  for (int n = 5; n < 17; ++n) {
    clock.now += 2min;  // one more wrong try every two minutes, weighed as one without the token
    EXPECT_FALSE(guard.admit("10.61.0.1", "maria", token, true).device()) << n;
    copy_fails(n);
  }
  // 24 minutes after its first failures, still blocked; a quarter of an hour after its copy's last, free.
  EXPECT_FALSE(guard.admit("10.61.0.1", "maria", token, true).device());
  clock.now += 16min;
  EXPECT_TRUE(guard.admit("10.61.0.1", "maria", token, true).device());
}

TEST(LoginGuard, ASuccessClearsOnlyTheFailuresOfItsOwnPlace) {
  struct Case {
    const char* what;
    std::string address, place;
    bool device;
    bool tripped_after;
  };
  // Four failures of her login from a flood's networks and one from her own device or address.
  const std::vector<Case> cases = {
      {"her device", "10.1.1.1", "aparelho ana", true, true},
      {"her address", "10.1.1.1", "", false, true},
      {"one of the flood's addresses", "10.200.0.1", "", false, false},  // its own two go
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auth::LoginGuard guard({}, clock.fn());
    for (int i = 0; i < 4; ++i) fail(guard, "10.200." + std::to_string(i) + ".1", "ana");
    auto own = guard.admit(c.address, "ana", c.place, c.device);
    ASSERT_TRUE(own.claim(true, soon()));
    own.settle(Outcome::failed);
    ASSERT_TRUE(guard.login_tripped("ana")) << c.what;
    auto right = guard.admit(c.address, "ana", c.place, c.device);
    ASSERT_TRUE(right.claim(true, soon()));
    right.settle(Outcome::succeeded);
    // Her own failure went; the flood's others are left, and its next wrong try trips the login again.
    EXPECT_FALSE(guard.login_tripped("ana")) << c.what;
    fail(guard, "10.201.0.1", "ana");
    EXPECT_EQ(guard.login_tripped("ana"), c.tripped_after) << c.what;
  }

  // A flood of many networks: however often the owner signs in, it gets five checks, then one per delay.
  FakeClock clock;
  auth::LoginGuard guard({}, clock.fn());
  int undelayed = 0;
  for (int i = 0; i < 40; ++i) {
    const auto wait = try_once(guard, "2001:db8:" + std::to_string(100 + i) + "::1", "ana", Outcome::failed);
    if (wait && *wait == 0ms) ++undelayed;
    EXPECT_TRUE(try_once(guard, "10.1.1.1", "ana", Outcome::succeeded, "aparelho ana", true)) << i;
    clock.now += 500ms;
  }
  EXPECT_EQ(undelayed, 5);
}

TEST(LoginGuard, ALoginKeepsTheLatestFailuresOfSeveralPlacesSoAnotherPlacesSuccessLeavesThem) {
  FakeClock clock;
  auth::LoginGuard guard({}, clock.fn());
  // Five wrong passwords of her login from five networks, then four from her own address.
  for (int i = 0; i < 5; ++i) fail(guard, "10.9." + std::to_string(i) + ".1", "ana");
  for (int i = 0; i < 4; ++i) fail(guard, "10.8.0.1", "ana");
  // Her right password there clears her own four; the five from elsewhere still slow her login.
  ASSERT_TRUE(try_once(guard, "10.8.0.1", "ana", Outcome::succeeded));
  EXPECT_TRUE(guard.login_tripped("ana"));
}

TEST(LoginGuard, TheRefusalsOfAnAddresssOwnBlockCountForNoRange) {
  FakeClock clock;
  auth::LoginLimits limits;
  limits.ranges = {{24, 64, 100, 2}};  // two parts' refusals mark a /24; failures hardly do
  auth::LoginGuard guard(limits, clock.fn());
  const auto refuse = [&](const std::string& address) {
    auto a = guard.admit(address, "x", "");
    a.settle(Outcome::refused);
  };
  for (const char* address : {"10.7.7.1", "10.7.7.2"}) {
    for (int i = 0; i < 5; ++i) fail(guard, address, "x");
    ASSERT_TRUE(guard.address_blocked(address));
    refuse(address);
    refuse(address);
  }
  EXPECT_TRUE(marked(guard, "10.7.7.200").empty());
  // Refusals of the range's own (busy, say) from two addresses do.
  refuse("10.7.7.3");
  refuse("10.7.7.4");
  EXPECT_EQ(marked(guard, "10.7.7.200"), std::vector<std::string>{"10.7.7.0/24"});
}

TEST(LoginGuard, TriesWaitingForTheirAddresssChecksAreSharedOutByAddress) {
  auth::LoginLimits limits;
  limits.budget_waiters = {0, 0, 3, 0};  // no other class has a place to lend
  auth::LoginGuard guard(limits);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Two addresses with five checks in flight each (as many as their block allows).
  std::vector<auth::LoginGuard::Admission> running;
  for (const char* address : {"10.1.1.1", "172.16.1.1"}) {
    for (int i = 0; i < 5; ++i) {
      running.push_back(guard.admit(address, "u" + std::to_string(running.size()), ""));
      ASSERT_TRUE(running.back().claim(false, deadline));
    }
  }
  // Three more of the first wait for its checks: every waiting place is theirs.
  const auto waiting_try = [&](const char* address, int n) {
    return std::async(std::launch::async, [&guard, address, n, deadline] {
      auto a = guard.admit(address, "w" + std::to_string(n), "");
      const bool claimed = a.claim(false, deadline).has_value();
      a.settle(Outcome::other);
      return claimed;
    });
  };
  std::vector<std::future<bool>> first;
  for (int i = 0; i < 3; ++i) {
    first.push_back(waiting_try("10.1.1.1", i));
    ASSERT_EQ(first.back().wait_for(50ms), std::future_status::timeout);
  }
  // Its fourth is refused at once: its own address holds most of the waiting.
  auto fourth = waiting_try("10.1.1.1", 3);
  ASSERT_EQ(fourth.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(fourth.get());
  // A try of the other address takes the place of the first's latest, which is refused.
  auto other = waiting_try("172.16.1.1", 4);
  ASSERT_EQ(other.wait_for(50ms), std::future_status::timeout);
  int refused = 0;
  for (auto& f : first) {
    if (f.wait_for(300ms) == std::future_status::ready) refused += f.get() ? 0 : 1;
  }
  EXPECT_EQ(refused, 1);
  // As checks end, the waiting tries take their budget.
  running[5].settle(Outcome::succeeded);
  EXPECT_TRUE(other.get());
  for (int i = 0; i < 5; ++i) running[i].settle(Outcome::succeeded);
  int claimed = 0;
  for (auto& f : first) {
    if (f.valid()) claimed += f.get() ? 1 : 0;
  }
  EXPECT_EQ(claimed, 2);
}

// A try that waits for its address's checks in flight, in a thread of its own: whether it got its check.
std::future<bool> waiting_try(auth::LoginGuard& guard, const std::string& address, const std::string& login,
                              auth::Lane lane, std::vector<std::string> keys,
                              std::chrono::steady_clock::time_point deadline) {
  return std::async(std::launch::async, [&guard, address, login, lane, keys = std::move(keys), deadline] {
    auto a = guard.admit(address, login, "");
    const bool claimed = a.claim(lane, keys, deadline).has_value();
    a.settle(Outcome::other);
    return claimed;
  });
}

// Five checks in flight from `address`, as many as its block allows.
void busy_address(auth::LoginGuard& guard, std::vector<auth::LoginGuard::Admission>& running, const std::string& address,
                  auth::Lane lane, const std::vector<std::string>& keys, std::chrono::steady_clock::time_point deadline) {
  for (int i = 0; i < 5; ++i) {
    running.push_back(guard.admit(address, "u" + std::to_string(running.size()), ""));
    ASSERT_TRUE(running.back().claim(lane, keys, deadline));
  }
}

std::size_t ready(std::vector<std::future<bool>>& tries) {
  std::size_t n = 0;
  for (auto& f : tries) n += f.wait_for(0s) == std::future_status::ready;
  return n;
}

TEST(LoginGuard, AClasssIdleShareOfTheWaitingPlacesServesAnotherAndItsOwnTriesTakeItBack) {
  auth::LoginLimits limits;
  limits.budget_waiters = {2, 2, 2, 2};
  auth::LoginGuard guard(limits);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  const std::vector<std::string> busy_keys = {"login busy"};
  const std::vector<std::string> unit_keys = {"10.2.0.0/16", "10.2.2.0/24", "10.2.2.2"};
  std::vector<std::future<bool>> busy, unit;  // before what they wait for, which goes first
  // A busy login at its known place, and a unit of a known network, each with five checks in flight.
  std::vector<auth::LoginGuard::Admission> running;
  busy_address(guard, running, "10.1.1.1", auth::Lane::returning, busy_keys, deadline);
  busy_address(guard, running, "10.2.2.2", auth::Lane::network, unit_keys, deadline);
  // Nine more of the busy login's, one after the other: eight wait, in its share and the three idle ones;
  // the ninth finds every place taken by its own source and is refused at once.
  for (std::size_t i = 0; i < 9; ++i) {
    busy.push_back(waiting_try(guard, "10.1.1.1", "w" + std::to_string(i), auth::Lane::returning, busy_keys, deadline));
    ASSERT_TRUE(quorvel::testing::comes_true(
        [&] { return guard.waiting_for_budget(auth::Lane::returning) + ready(busy) == i + 1; }));
  }
  EXPECT_EQ(guard.waiting_for_budget(auth::Lane::returning), 8u);
  ASSERT_EQ(busy[8].wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(busy[8].get());
  // The unit's tries take their class's share back, the latest lent place first; its third is refused, its
  // share full and every place taken.
  for (std::size_t i = 0; i < 3; ++i) {
    unit.push_back(waiting_try(guard, "10.2.2.2", "v" + std::to_string(i), auth::Lane::network, unit_keys, deadline));
    ASSERT_TRUE(quorvel::testing::comes_true([&] {
      return guard.waiting_for_budget(auth::Lane::network) + ready(unit) == i + 1 &&
             guard.waiting_for_budget(auth::Lane::returning) == 8 - std::min<std::size_t>(i + 1, 2);
    }, 10s));
  }
  for (std::size_t i : {7, 6}) {
    ASSERT_EQ(busy[i].wait_for(5s), std::future_status::ready) << i;
    EXPECT_FALSE(busy[i].get()) << i;
  }
  ASSERT_EQ(unit[2].wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(unit[2].get());
  // As the checks end, every try still waiting takes its budget.
  for (auto& r : running) r.settle(Outcome::succeeded);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(busy[i].get()) << i;
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(unit[i].get()) << i;
}

TEST(LoginGuard, PastItsShareAClasssWaitingTriesGiveWayBySourceNotByAddress) {
  // The strangers' share is five and no class lends one. Waiting: one try from each of three addresses of
  // 10.5.5.0/24 and two from one address elsewhere.
  struct Case {
    const char* what;
    const char* newcomer;
    const char* refused;  // the try refused: the newcomer, or the latest waiting one of this address
  };
  const std::vector<Case> cases = {
      {"another address of the /24 holding most: the newcomer", "10.5.5.4", "10.5.5.4"},
      {"a newcomer from elsewhere: the /24's latest", "172.20.1.1", "10.5.5.3"},
  };
  for (const auto& c : cases) {
    auth::LoginLimits limits;
    limits.budget_waiters = {0, 0, 5, 0};
    auth::LoginGuard guard(limits);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const auto keys = [&](const std::string& address) { return auth::try_source(address, limits.ranges).share_keys; };
    std::vector<std::future<bool>> tries;  // before what they wait for, which goes first
    std::vector<auth::LoginGuard::Admission> running;
    const std::vector<std::string> waiting = {"10.5.5.1", "10.5.5.2", "10.5.5.3", "192.168.7.7", "192.168.7.7"};
    for (const std::string address : {"10.5.5.1", "10.5.5.2", "10.5.5.3", "192.168.7.7", c.newcomer}) {
      busy_address(guard, running, address, auth::Lane::stranger, keys(address), deadline);
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      tries.push_back(waiting_try(guard, waiting[i], "w" + std::to_string(i), auth::Lane::stranger, keys(waiting[i]),
                                  deadline));
      ASSERT_TRUE(quorvel::testing::comes_true([&] { return guard.waiting_for_budget(auth::Lane::stranger) == i + 1; }));
    }
    tries.push_back(waiting_try(guard, c.newcomer, "nova", auth::Lane::stranger, keys(c.newcomer), deadline));
    ASSERT_TRUE(quorvel::testing::comes_true([&] { return ready(tries) == 1; })) << c.what;
    std::string refused;
    for (std::size_t i = 0; i < tries.size(); ++i) {
      if (tries[i].wait_for(0s) != std::future_status::ready) continue;
      EXPECT_FALSE(tries[i].get()) << c.what;
      refused = i < waiting.size() ? waiting[i] : c.newcomer;
    }
    EXPECT_EQ(refused, c.refused) << c.what;
    for (auto& r : running) r.settle(Outcome::succeeded);
    for (auto& f : tries) {
      if (!f.valid()) continue;
      EXPECT_TRUE(f.get()) << c.what;
    }
  }
}

TEST(LoginGuard, OneAddressNeverMarksARangeWiderThanItself) {
  FakeClock clock;
  auth::LoginGuard guard({}, clock.fn());
  const auto refuse = [&](const std::string& address) {
    auto a = guard.admit(address, "x", "");
    a.settle(Outcome::refused);
  };
  // Blocked after five wrong passwords, it goes on: its block's refusals count for nothing beyond it.
  for (const char* address : {"10.77.1.1", "2001:db8:77:1::1"}) {
    for (int i = 0; i < 5; ++i) fail(guard, address, "y");
    ASSERT_TRUE(guard.address_blocked(address));
    for (int i = 0; i < 400; ++i) refuse(address);
  }
  // Refused without a check for other reasons (busy), a thousand times from one address or one /64.
  for (int i = 0; i < 1000; ++i) {
    refuse("10.78.1.1");
    refuse("2001:db8:78:1::" + std::to_string(i % 200 + 1));
  }
  for (const char* neighbour : {"10.77.1.2", "10.77.2.1", "2001:db8:77:1::2", "2001:db8:77:2::1",
                                "2001:db8:ff::1", "10.78.1.2", "10.78.9.1", "2001:db8:78:2::1"}) {
    EXPECT_FALSE(suspect(guard, neighbour)) << neighbour;
    EXPECT_TRUE(marked(guard, neighbour).empty()) << neighbour;
  }
  // Many parts of a range are still counted: refusals of 300 /48s of a /32 mark the /32.
  for (int i = 0; i < 300; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "2001:dba:%x::1", i);
    refuse(buf);
  }
  EXPECT_EQ(marked(guard, "2001:dba:ffff::1"), std::vector<std::string>{"2001:dba::/32"});
}

TEST(LoginGuard, NetworkRangesOfAnAddress) {
  const std::vector<auth::RangeRule> rules = auth::LoginLimits{}.ranges;
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"10.1.2.3", {"10.1.2.0/24", "10.1.0.0/16"}},
      {"203.0.113.255", {"203.0.113.0/24", "203.0.0.0/16"}},
      {"::ffff:10.1.2.3", {"10.1.2.0/24", "10.1.0.0/16"}},  // IPv4-mapped: counted as IPv4
      {"2001:db8:1:2:3:4:5:6", {"2001:db8:1:2::/64", "2001:db8:1::/48", "2001:db8::/32"}},
      {"2001:db8:1:2:3:4:5:6%eth0", {"2001:db8:1:2::/64", "2001:db8:1::/48", "2001:db8::/32"}},
      {"fe80::1", {"fe80::/64", "fe80::/48", "fe80::/32"}},
      {"", {}},
      {"proxy.interno", {}},
      {"10.1.2.0/24", {}},
  };
  for (const auto& [address, ranges] : cases) EXPECT_EQ(auth::network_ranges(address, rules), ranges) << address;

  const std::vector<std::pair<std::string, std::string>> keys = {
      {"10.1.2.3", "10.1.2.3"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"proxy.interno", "proxy.interno"},
  };
  for (const auto& [address, key] : keys) EXPECT_EQ(auth::address_key(address), key) << address;

  // The source of a try: its own key, its counted ranges and the keys that share out the check lanes,
  // widest first.
  struct Source {
    std::string address;
    std::string key;
    std::vector<std::string> share;
  };
  const std::vector<Source> sources = {
      {"10.1.2.3", "10.1.2.3", {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "10.1.2.3"}},
      {"::ffff:10.1.2.3", "10.1.2.3", {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "10.1.2.3"}},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", {"2001:db8::/32", "2001:db8:1::/48", "2001:db8:1:2::/64"}},
      {"proxy.interno", "proxy.interno", {"proxy.interno"}},
  };
  for (const auto& c : sources) {
    const auth::TrySource source = auth::try_source(c.address, rules);
    EXPECT_EQ(source.address, c.key) << c.address;
    EXPECT_EQ(source.ranges, auth::network_ranges(c.address, rules)) << c.address;
    EXPECT_EQ(source.share_keys, c.share) << c.address;
  }
}

TEST(LoginGuard, FailuresOfARangeAreCountedTogetherAndOnlyMoveItsTriesToTheSuspectLane) {
  FakeClock clock;
  auth::LoginGuard guard({}, clock.fn());
  // An address's own failures are its block's: its tries stay in the clean lane.
  for (int i = 0; i < 4; ++i) fail(guard, "198.51.100.7", "maria");
  EXPECT_FALSE(suspect(guard, "198.51.100.7"));
  EXPECT_FALSE(suspect(guard, "198.51.100.8"));

  // Three addresses of a /24, once each: the whole /24 is suspect, nothing else.
  for (int i = 1; i <= 3; ++i) fail(guard, "10.1.2." + std::to_string(i), "desconhecido" + std::to_string(i));
  EXPECT_TRUE(suspect(guard, "10.1.2.77"));
  EXPECT_FALSE(suspect(guard, "10.1.3.1"));

  // Ten /24s of one /16, once each: the whole /16; the same by /64 and /48 for IPv6, and thirty /48s of a /32.
  for (int i = 0; i < 9; ++i) fail(guard, "10.9." + std::to_string(i) + ".1", "x");
  EXPECT_FALSE(suspect(guard, "10.9.200.1"));
  fail(guard, "10.9.9.1", "x");
  EXPECT_TRUE(suspect(guard, "10.9.200.1"));
  EXPECT_FALSE(suspect(guard, "10.8.0.1"));
  for (int i = 1; i <= 3; ++i) fail(guard, "2001:db8:1:2::" + std::to_string(i), "x");
  EXPECT_FALSE(suspect(guard, "2001:db8:1:2:ffff::1"));  // one /64 is one address
  for (int i = 0; i < 9; ++i) fail(guard, "2001:db8:5:" + std::to_string(i) + "::1", "x");
  EXPECT_FALSE(suspect(guard, "2001:db8:5:ffff::1"));
  fail(guard, "2001:db8:5:9::1", "x");
  EXPECT_TRUE(suspect(guard, "2001:db8:5:ffff::1"));
  const auto v6_48 = [](int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "2001:db9:%x::1", i);
    return std::string(buf);
  };
  for (int i = 0; i < 29; ++i) fail(guard, v6_48(i), "x");
  EXPECT_FALSE(suspect(guard, v6_48(500)));
  fail(guard, v6_48(29), "x");
  EXPECT_TRUE(suspect(guard, v6_48(500)));  // a new /48 of the same provider's /32
  EXPECT_TRUE(suspect(guard, "::ffff:10.1.2.200"));  // the mapped form of a suspect IPv4 range

  // Nobody can move a user's tries out of the clean lane by failing her login from elsewhere.
  for (int i = 0; i < 10; ++i) fail(guard, "10.7.0." + std::to_string(i), "ana");
  EXPECT_FALSE(suspect(guard, "192.0.2.10"));
  EXPECT_TRUE(guard.login_tripped("ana"));  // her login is only slowed

  // The counts of a range never refuse anyone: thirty failures of a /24, a fresh address of it is let in.
  for (int i = 0; i < 30; ++i) fail(guard, "10.4.4." + std::to_string(i), "y");
  EXPECT_FALSE(guard.address_blocked("10.4.4.200"));
  EXPECT_TRUE(suspect(guard, "10.4.4.200"));

  // All of it ages out with the window.
  clock.now += 15min;
  for (std::string address : {"10.1.2.77", "10.9.200.1", "2001:db8:1:2:ffff::1", "2001:db8:5:ffff::1",
                              "10.4.4.200"}) {
    EXPECT_FALSE(suspect(guard, address)) << address;
  }
  EXPECT_FALSE(suspect(guard, v6_48(500)));
}

TEST(LoginGuard, ARangeIsMarkedByManyRefusalsOfItsOwnNeverByAFewNorBlocked) {
  FakeClock clock;
  auth::LoginGuard guard({}, clock.fn());
  const auto refuse = [&](const std::string& address) { guard.admit(address, "x", "").settle(Outcome::refused); };
  EXPECT_TRUE(marked(guard, "10.5.5.1").empty());
  // A user refused a few times while others' flood fills the lanes: nothing marked.
  for (int i = 0; i < 5; ++i) refuse("10.5.5.1");
  EXPECT_TRUE(marked(guard, "10.5.5.200").empty());
  EXPECT_FALSE(suspect(guard, "10.5.5.200"));
  // A flood's own tries, refusals of thirty addresses of its /24: the /24 is marked and suspect, its /16 not.
  for (int i = 0; i < 29; ++i) refuse("10.5.5." + std::to_string(10 + i));
  EXPECT_EQ(marked(guard, "10.5.5.200"), std::vector<std::string>{"10.5.5.0/24"});
  EXPECT_TRUE(suspect(guard, "10.5.5.200"));
  EXPECT_FALSE(suspect(guard, "10.5.6.1"));
  // However often one address is refused, it is not blocked, nor a login slowed, nor its /16 marked.
  for (int i = 0; i < 300; ++i) refuse("10.5.5.1");
  EXPECT_FALSE(guard.address_blocked("10.5.5.1"));
  EXPECT_FALSE(guard.login_tripped("x"));
  EXPECT_TRUE(marked(guard, "10.5.6.1").empty());
  // A hundred /24s of the /16 refused: the /16 is.
  for (int i = 0; i < 99; ++i) refuse("10.5." + std::to_string(100 + i) + ".1");
  EXPECT_EQ(marked(guard, "10.5.6.1"), std::vector<std::string>{"10.5.0.0/16"});
  clock.now += 15min;
  EXPECT_TRUE(marked(guard, "10.5.5.200").empty());
  EXPECT_FALSE(suspect(guard, "10.5.5.200"));
}

TEST(LoginGuard, PastItsBoundTheGuardForgetsTheKeysThatCarryLeastFirst) {
  FakeClock clock;
  auth::LoginLimits limits;
  limits.max_keys = 100;
  auth::LoginGuard guard(limits, clock.fn());
  // A blocked address, a tripped login and a marked /16, all still within their window.
  for (int i = 0; i < 5; ++i) fail(guard, "127.0.0.9", "alvo");
  for (int i = 0; i < 10; ++i) fail(guard, "10.66." + std::to_string(i) + ".1", "q" + std::to_string(i));
  // Then a flood of single failures, each from a network of its own, many times the bound.
  for (int i = 0; i < 1000; ++i) {
    clock.now += 1ms;
    fail(guard, std::to_string(100 + i / 250) + "." + std::to_string(i % 250) + ".0.1", "novo" + std::to_string(i));
  }
  EXPECT_TRUE(guard.address_blocked("127.0.0.9"));
  EXPECT_TRUE(guard.login_tripped("alvo"));
  EXPECT_TRUE(suspect(guard, "10.66.200.1"));
  // Among the single failures the oldest went, the newest are remembered: four more block only those.
  for (const char* address : {"100.0.0.1", "103.249.0.1"}) {
    for (int i = 0; i < 4; ++i) fail(guard, address, "depois");
  }
  EXPECT_FALSE(guard.address_blocked("100.0.0.1"));
  EXPECT_TRUE(guard.address_blocked("103.249.0.1"));
}

}  // namespace
