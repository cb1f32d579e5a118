// Limits on failed logins per client address and per login.
#include "auth/login_guard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace auth = quorvel::auth;
using namespace std::chrono_literals;

namespace {

struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  auth::LoginGuard::Clock fn() {
    return [this] { return now; };
  }
};

TEST(LoginGuard, AnAddressIsRefusedAfterFiveFailuresForFifteenMinutes) {
  FakeClock clock;
  auth::LoginGuard guard({}, clock.fn());
  for (int i = 0; i < 4; ++i) guard.failed("127.0.0.2", "login" + std::to_string(i));
  EXPECT_FALSE(guard.address_blocked("127.0.0.2"));
  clock.now += 14min;
  guard.failed("127.0.0.2", "outro");  // the fifth within fifteen minutes
  EXPECT_TRUE(guard.address_blocked("127.0.0.2"));
  EXPECT_FALSE(guard.address_blocked("127.0.0.3"));
  guard.succeeded("outro");  // a success elsewhere does not free the address
  clock.now += 14min;
  EXPECT_TRUE(guard.address_blocked("127.0.0.2"));
  clock.now += 1min;
  EXPECT_FALSE(guard.address_blocked("127.0.0.2"));

  // Failures older than the window do not add up.
  auth::LoginGuard spread({}, clock.fn());
  for (int i = 0; i < 10; ++i) {
    spread.failed("127.0.0.4", "x");
    clock.now += 4min;
  }
  EXPECT_FALSE(spread.address_blocked("127.0.0.4"));
}

TEST(LoginGuard, ALoginFailingFromManyAddressesIsOnlySlowedUntilItsOwnerLogsIn) {
  FakeClock clock;
  auth::LoginGuard guard({}, clock.fn());
  for (int i = 0; i < 5; ++i) guard.failed("127.0.0." + std::to_string(10 + i), "admin");
  EXPECT_EQ(guard.login_delay("admin"), 2000ms);
  EXPECT_EQ(guard.login_delay("outro"), 0ms);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(guard.address_blocked("127.0.0." + std::to_string(10 + i)));
  guard.succeeded("admin");
  EXPECT_EQ(guard.login_delay("admin"), 0ms);
  for (int i = 0; i < 5; ++i) guard.failed("127.0.0.20", "admin");
  clock.now += 15min;
  EXPECT_EQ(guard.login_delay("admin"), 0ms);  // the failures aged out

  auth::LoginLimits few;
  few.max_delayed = 2;
  auth::LoginGuard slots(few, clock.fn());
  EXPECT_TRUE(slots.begin_delay());
  EXPECT_TRUE(slots.begin_delay());
  EXPECT_FALSE(slots.begin_delay());  // a flood of delayed tries does not hold every thread
  slots.end_delay();
  EXPECT_TRUE(slots.begin_delay());
}

TEST(LoginGuard, MemoryStaysBoundedUnderAFloodOfAddresses) {
  FakeClock clock;
  auth::LoginLimits limits;
  limits.max_keys = 100;
  auth::LoginGuard guard(limits, clock.fn());
  for (int i = 0; i < 5; ++i) guard.failed("127.0.0.2", "alvo");
  for (int i = 0; i < 1000; ++i) {
    clock.now += 1ms;
    guard.failed("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), "alvo" + std::to_string(i));
  }
  // The oldest entries went first; a blocked address of the flood is still remembered while it is recent.
  clock.now += 1ms;
  for (int i = 0; i < 5; ++i) guard.failed("127.0.0.9", "z");
  EXPECT_TRUE(guard.address_blocked("127.0.0.9"));
}

TEST(LoginGuard, PastItsBoundTheGuardForgetsTheOldestFailuresAndKeepsTheRecentOnes) {
  FakeClock clock;
  auth::LoginLimits limits;
  limits.max_keys = 100;
  auth::LoginGuard guard(limits, clock.fn());
  // 100 addresses fail once each, a millisecond apart (the map of addresses full), then one more.
  const auto address = [](int i) { return "10." + std::to_string(i) + ".0.1"; };  // each of its own ranges
  for (int i = 0; i <= 100; ++i) {
    clock.now += 1ms;
    guard.failed(address(i), "alvo");
  }
  EXPECT_FALSE(guard.recently_failed(address(0)));   // the oldest went to make room
  EXPECT_TRUE(guard.recently_failed(address(90)));   // the recent are still remembered
  EXPECT_TRUE(guard.recently_failed(address(100)));  // and the newest
}

TEST(LoginGuard, NetworkRangesOfAnAddress) {
  const std::vector<auth::RangeRule> rules = auth::LoginLimits{}.ranges;
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"10.1.2.3", {"10.1.2.0/24", "10.1.0.0/16"}},
      {"203.0.113.255", {"203.0.113.0/24", "203.0.0.0/16"}},
      {"::ffff:10.1.2.3", {"10.1.2.0/24", "10.1.0.0/16"}},  // IPv4-mapped: counted as IPv4
      {"2001:db8:1:2:3:4:5:6", {"2001:db8:1:2::/64", "2001:db8:1::/48"}},
      {"2001:db8:1:2:3:4:5:6%eth0", {"2001:db8:1:2::/64", "2001:db8:1::/48"}},
      {"fe80::1", {"fe80::/64", "fe80::/48"}},
      {"", {}},
      {"proxy.interno", {}},
      {"10.1.2.0/24", {}},
  };
  for (const auto& [address, ranges] : cases) EXPECT_EQ(auth::network_ranges(address, rules), ranges) << address;

  auth::LoginGuard guard;
  EXPECT_EQ(guard.place_keys("10.1.2.3"), (std::vector<std::string>{"10.1.2.0/24", "10.1.0.0/16"}));
  EXPECT_EQ(guard.place_keys("proxy.interno"), std::vector<std::string>{"proxy.interno"});
}

TEST(LoginGuard, FailuresOfARangeAreCountedTogetherAndOnlyMoveItsTriesToTheSuspectLane) {
  FakeClock clock;
  auth::LoginGuard guard({}, clock.fn());
  // An address's own failure makes its tries suspect at once.
  EXPECT_FALSE(guard.recently_failed("198.51.100.7"));
  guard.failed("198.51.100.7", "maria");
  EXPECT_TRUE(guard.recently_failed("198.51.100.7"));
  EXPECT_FALSE(guard.recently_failed("198.51.100.8"));  // one failure in its /24: not yet the range's

  // Three addresses of a /24, once each: the whole /24 is suspect, nothing else.
  for (int i = 1; i <= 3; ++i) guard.failed("10.1.2." + std::to_string(i), "desconhecido" + std::to_string(i));
  EXPECT_TRUE(guard.recently_failed("10.1.2.77"));
  EXPECT_FALSE(guard.recently_failed("10.1.3.1"));

  // Ten /24s of one /16, once each: the whole /16; the same by /64 and /48 for IPv6.
  for (int i = 0; i < 9; ++i) guard.failed("10.9." + std::to_string(i) + ".1", "x");
  EXPECT_FALSE(guard.recently_failed("10.9.200.1"));
  guard.failed("10.9.9.1", "x");
  EXPECT_TRUE(guard.recently_failed("10.9.200.1"));
  EXPECT_FALSE(guard.recently_failed("10.8.0.1"));
  for (int i = 1; i <= 3; ++i) guard.failed("2001:db8:1:2::" + std::to_string(i), "x");
  EXPECT_TRUE(guard.recently_failed("2001:db8:1:2:ffff::1"));
  EXPECT_FALSE(guard.recently_failed("2001:db8:1:3::1"));
  for (int i = 0; i < 10; ++i) guard.failed("2001:db8:5:" + std::to_string(i) + "::1", "x");
  EXPECT_TRUE(guard.recently_failed("2001:db8:5:ffff::1"));
  EXPECT_TRUE(guard.recently_failed("::ffff:10.1.2.200"));  // the mapped form of a suspect IPv4 range

  // Nobody can move a user's tries out of the clean lane by failing her login from elsewhere.
  for (int i = 0; i < 10; ++i) guard.failed("10.7.0." + std::to_string(i), "ana");
  EXPECT_FALSE(guard.recently_failed("192.0.2.10"));
  EXPECT_EQ(guard.login_delay("ana"), 2000ms);  // her login is only slowed, as before

  // The counts of a range never refuse anyone: thirty failures of a /24, a fresh address of it is let in.
  for (int i = 0; i < 30; ++i) guard.failed("10.4.4." + std::to_string(i), "y");
  EXPECT_FALSE(guard.address_blocked("10.4.4.200"));
  EXPECT_TRUE(guard.recently_failed("10.4.4.200"));

  // All of it ages out with the window.
  clock.now += 15min;
  for (const char* address : {"198.51.100.7", "10.1.2.77", "10.9.200.1", "2001:db8:1:2:ffff::1", "2001:db8:5:ffff::1",
                              "10.4.4.200"}) {
    EXPECT_FALSE(guard.recently_failed(address)) << address;
  }
}

TEST(LoginGuard, RefusedTriesMarkTheirRangesButNeverBlockTheAddress) {
  FakeClock clock;
  auth::LoginGuard guard({}, clock.fn());
  EXPECT_TRUE(guard.marked_keys("10.5.5.1").empty());
  // Refused tries of a flood, each from a new address of one /24.
  for (int i = 1; i <= 3; ++i) guard.refused("10.5.5." + std::to_string(i));
  EXPECT_EQ(guard.marked_keys("10.5.5.200"), (std::vector<std::string>{"10.5.5.0/24", "10.5.0.0/16"}));
  EXPECT_EQ(guard.marked_keys("10.5.6.1"), std::vector<std::string>{"10.5.0.0/16"});
  EXPECT_TRUE(guard.recently_failed("10.5.5.200"));   // its /24 reached its mark
  EXPECT_FALSE(guard.recently_failed("10.5.6.1"));    // its /16 did not
  // However often one address is refused, it is not blocked, nor a login slowed.
  for (int i = 0; i < 10; ++i) guard.refused("10.5.5.1");
  EXPECT_FALSE(guard.address_blocked("10.5.5.1"));
  clock.now += 15min;
  EXPECT_TRUE(guard.marked_keys("10.5.5.200").empty());
  EXPECT_FALSE(guard.recently_failed("10.5.5.200"));
}

TEST(LoginGuard, AKnownPlaceThatFailedAsOftenAsAnAddressMayIsNoLongerTrusted) {
  FakeClock clock;
  auth::LoginGuard guard({}, clock.fn());
  for (int i = 0; i < 4; ++i) guard.place_failed("aparelho 1.abc");
  EXPECT_TRUE(guard.place_trusted("aparelho 1.abc"));
  guard.place_failed("aparelho 1.abc");
  EXPECT_FALSE(guard.place_trusted("aparelho 1.abc"));
  EXPECT_TRUE(guard.place_trusted("lugar outro"));
  clock.now += 15min;
  EXPECT_TRUE(guard.place_trusted("aparelho 1.abc"));
}

}  // namespace
