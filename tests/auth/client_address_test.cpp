// The client address behind trusted proxies.
#include "auth/client_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/pg_test.hpp"

namespace auth = quorvel::auth;

namespace {

TEST(ClientAddress, ForwardedForIsBelievedOnlyFromTrustedProxies) {
  quorvel::testing::ScopedEnv loopback(auth::TRUSTED_PROXIES_ENV, "127.0.0.1,::1");
  struct Case {
    const char* peer;
    std::optional<std::string_view> header;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"203.0.113.7", std::nullopt, "203.0.113.7"},
      {"203.0.113.7", "10.9.9.9", "203.0.113.7"},                 // untrusted peer: header ignored
      {"127.0.0.1", "198.51.100.4", "198.51.100.4"},
      {"127.0.0.1", " 198.51.100.4 , 127.0.0.1", "198.51.100.4"},  // the proxy's own hop is skipped
      {"127.0.0.1", "6.6.6.6, 198.51.100.4", "198.51.100.4"},    // a forged first hop is not believed
      {"::1", "2001:db8::5", "2001:db8::5"},
      {"::1", "2001:DB8:0:0:0:0:0:1", "2001:db8::1"},            // an address from the header in canonical form
      {"::ffff:127.0.0.1", "198.51.100.4", "::ffff:127.0.0.1"},  // a mapped address is no IPv4 proxy
      {"127.0.0.1", "203.0.113.7, palavra", "127.0.0.1"},        // the nearest other entry is no address
      {"127.0.0.1", "127.0.0.1, ::1", "127.0.0.1"},
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", " , ", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"", "198.51.100.4", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::client_address(c.peer, c.header), c.expected) << c.peer << " / " << c.header.value_or("<none>");
  }
  {
    quorvel::testing::ScopedEnv proxies(auth::TRUSTED_PROXIES_ENV, "10.0.0.2, 10.0.0.3");
    EXPECT_EQ(auth::client_address("10.0.0.2", "198.51.100.4, 10.0.0.3"), "198.51.100.4");
    EXPECT_EQ(auth::client_address("127.0.0.1", "198.51.100.4"), "127.0.0.1");
  }
  {
    quorvel::testing::ScopedEnv networks(auth::TRUSTED_PROXIES_ENV, "10.1.2.3/8, no-network, 192.168.0.1");
    EXPECT_EQ(auth::client_address("10.200.0.1", "198.51.100.4, 10.9.9.9"), "198.51.100.4");
    EXPECT_EQ(auth::client_address("192.168.0.2", "198.51.100.4"), "192.168.0.2");
    EXPECT_EQ(auth::parse_networks("10.1.2.3/8, no-network, 192.168.0.1, ::1/129, 2001:db8::/32").size(), 3u);
    // The list given to one call replaces the one in force.
    EXPECT_EQ(auth::client_address("172.16.0.1", "198.51.100.4", "172.16.0.0/12"), "198.51.100.4");
  }
  {
    quorvel::testing::ScopedEnv none(auth::TRUSTED_PROXIES_ENV, "");
    EXPECT_EQ(auth::client_address("127.0.0.1", "198.51.100.4"), "127.0.0.1");
  }
}

// Some proxies write the client's port after its address: the address is
// the client, the port is dropped; anything else with a colon stays no address.
TEST(ClientAddress, AForwardedAddressWithAPortIsTheAddress) {
  quorvel::testing::ScopedEnv loopback(auth::TRUSTED_PROXIES_ENV, "127.0.0.1,::1");
  struct Case {
    const char* header;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"203.0.113.7:4000", "203.0.113.7"},
      {"10.1.2.3:51234", "10.1.2.3"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:DB8:0::1]", "2001:db8::1"},                // brackets without a port
      {"[fe80::1%eth0]:443", "fe80::1"},                 // a zone inside the brackets
      {"2001:db8::1:443", "2001:db8::1:443"},            // bare IPv6: the last group is no port
      {"198.51.100.4, 127.0.0.1:8080", "198.51.100.4"},  // the proxy's own hop with a port is skipped
      {"198.51.100.4, [::1]:8080", "198.51.100.4"},
      {"203.0.113.7:4000, 203.0.113.8:65535", "203.0.113.8"},
      {"10.1.2.3:65536", "127.0.0.1"},  // no port: not an address
      {"10.1.2.3:", "127.0.0.1"},
      {"10.1.2.3:80:80", "127.0.0.1"},
      {"[2001:db8::1]:x", "127.0.0.1"},
      {"[2001:db8::1", "127.0.0.1"},
      {"palavra:80", "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::client_address("127.0.0.1", c.header), c.expected) << c.header;
}

TEST(ClientAddress, EveryForwardedForLineCountsAndHttpsComesOnlyFromTrustedProxies) {
  quorvel::testing::ScopedEnv loopback(auth::TRUSTED_PROXIES_ENV, "127.0.0.1,::1");
  struct Case {
    const char* peer;
    std::vector<const char*> forwarded;  // X-Forwarded-For lines in order
    std::vector<const char*> proto;      // X-Forwarded-Proto lines
    const char* address;
    bool https;
  };
  const std::vector<Case> cases = {
      // The caller's own line first, the proxy's line (the real peer) after it.
      {"127.0.0.1", {"127.0.0.1", "198.51.100.4"}, {}, "198.51.100.4", false},
      {"127.0.0.1", {"6.6.6.6, 127.0.0.1", "198.51.100.4, 127.0.0.1"}, {}, "198.51.100.4", false},
      {"127.0.0.1", {"198.51.100.4"}, {"https"}, "198.51.100.4", true},
      {"127.0.0.1", {}, {"http", "HTTPS"}, "127.0.0.1", true},  // the nearest proxy speaks last
      {"127.0.0.1", {}, {"https, http"}, "127.0.0.1", false},
      {"203.0.113.7", {"198.51.100.4"}, {"https"}, "203.0.113.7", false},  // untrusted peer
  };
  for (const auto& c : cases) {
    quorvel::http::Request req;
    req.peer_address = c.peer;
    for (const char* line : c.forwarded) req.headers.add("X-Forwarded-For", line);
    for (const char* line : c.proto) req.headers.add("X-Forwarded-Proto", line);
    EXPECT_EQ(auth::client_address(req), c.address) << c.peer << " " << c.forwarded.size();
    EXPECT_EQ(auth::forwarded_https(req), c.https) << c.peer << " " << c.proto.size();
  }
}

TEST(ClientAddress, LocalCallersAreLoopbackAfterTheProxyRule) {
  quorvel::testing::ScopedEnv loopback(auth::TRUSTED_PROXIES_ENV, "127.0.0.1,::1");
  for (const char* a : {"127.0.0.1", "127.0.0.2", "127.255.0.9", "::1", "[::1]", "::ffff:127.0.0.1", "localhost"}) {
    EXPECT_TRUE(auth::is_loopback_address(a)) << a;
  }
  for (const char* a : {"", "128.0.0.1", "10.0.0.1", "::2", "2001:db8::1", "localhost.example", "127.0.0.1x"}) {
    EXPECT_FALSE(auth::is_loopback_address(a)) << a;
  }
  EXPECT_TRUE(auth::is_local_caller("127.0.0.1", std::nullopt));
  EXPECT_FALSE(auth::is_local_caller("127.0.0.1", "198.51.100.4"));  // forwarded by the local proxy
  EXPECT_FALSE(auth::is_local_caller("203.0.113.7", "127.0.0.1"));   // an untrusted peer cannot claim loopback
}

}  // namespace

