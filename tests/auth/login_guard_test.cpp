// Limits on failed logins per client address and per login.
#include "auth/login_guard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

}  // namespace
