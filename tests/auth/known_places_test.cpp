// Places staff signed in from: by network, by login, for thirty days, kept in
// the table for the next process.
#include "auth/known_places.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/schema_gate.hpp"
#include "support/auth_fixture.hpp"

namespace auth = quorvel::auth;
namespace db = quorvel::db;

namespace {

constexpr std::int64_t DAY = 24 * 60 * 60;

class KnownPlaces : public quorvel::testing::AuthDatabase {
protected:
  static void SetUpTestSuite() {
    AuthDatabase::SetUpTestSuite();
    db::SchemaMigrationScope scope;
    auth::ensure_known_places_schema();
  }
  void SetUp() override { db::execute("DELETE FROM public.quorvel_login_lugar"); }
  std::int64_t now = 1'800'000'000;
  auth::KnownPlaces::Clock clock() {
    return [this] { return now; };
  }
};

TEST(PlaceNetwork, TheNetworkAKnownPlaceStandsFor) {
  EXPECT_EQ(auth::place_network("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(auth::place_network("::ffff:10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(auth::place_network("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(auth::place_network("proxy.interno"), "proxy.interno");
}

TEST_F(KnownPlaces, ALoginIsKnownAtItsAddressForThirtyDaysAndTheNextProcessReadsItFromTheTable) {
  auth::KnownPlaces places("segredo", clock());
  places.remember("cidadea", "maria", "10.1.2.3");
  struct Case {
    const char* alias;
    const char* login;
    const char* address;
    bool known;
  };
  const std::vector<Case> cases = {
      {"cidadea", "maria", "10.1.2.3", true},     // her address
      {"cidadea", "maria", "10.1.2.200", false},  // another address of her /24
      {"cidadea", "maria", "10.1.3.3", false},    // another /24 of the /16
      {"cidadea", "mario", "10.1.2.3", false},    // another login, same place
      {"cidadeb", "maria", "10.1.2.3", false},    // the same login of another client
      {"cidadea", "Maria", "10.1.2.3", false},    // logins match exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!places.known_key(c.alias, c.login, c.address).empty(), c.known) << c.login << " " << c.address;
  }
  // The table names neither login nor address nor network.
  const auto rows = db::fetch_all("SELECT chave, COALESCE(conta, '') AS conta FROM public.quorvel_login_lugar");
  ASSERT_EQ(rows.size(), 2u);  // the place and the client's network
  for (const auto& row : rows) {
    for (const char* column : {"chave", "conta"}) {
      const std::string text = row[column].get<std::string>();
      EXPECT_EQ(text.find("maria"), std::string::npos);
      EXPECT_EQ(text.find("10.1."), std::string::npos);
      EXPECT_EQ(text.find("cidadea"), std::string::npos);
    }
  }

  // A process that starts later knows it from the table, until thirty days have passed.
  now += 29 * DAY;
  auth::KnownPlaces later("segredo", clock());
  EXPECT_FALSE(later.known_key("cidadea", "maria", "10.1.2.3").empty());
  now += 2 * DAY;
  EXPECT_TRUE(later.known_key("cidadea", "maria", "10.1.2.3").empty());
  auth::KnownPlaces much_later("segredo", clock());
  EXPECT_TRUE(much_later.known_key("cidadea", "maria", "10.1.2.3").empty());
  // Its first read dropped the rows nobody signed in from for the whole period.
  EXPECT_EQ((*db::fetch_one("SELECT COUNT(*) AS n FROM public.quorvel_login_lugar"))["n"].get<long long>(), 0);
  // Another secret knows nothing of the same rows.
  places.remember("cidadea", "maria", "10.1.2.3");
  auth::KnownPlaces other("outro segredo", clock());
  EXPECT_TRUE(other.known_key("cidadea", "maria", "10.1.2.3").empty());
}

// An IPv6 place is its /64, one site's network.
TEST_F(KnownPlaces, AnIpv6PlaceIsItsSitesNetwork) {
  auth::KnownPlaces places("segredo", clock());
  places.remember("cidadea", "maria", "2001:db8:1:2::10");
  EXPECT_FALSE(places.known_key("cidadea", "maria", "2001:db8:1:2:ffff::1").empty());
  EXPECT_TRUE(places.known_key("cidadea", "maria", "2001:db8:1:3::10").empty());
}

// A deleted login's places go, here, in the table, and in another process at its next whole read.
TEST_F(KnownPlaces, ADeletedLoginsPlacesGoWithIt) {
  auth::KnownPlaces here("segredo", clock());
  auth::KnownPlaces elsewhere("segredo", clock());
  here.remember("cidadea", "maria", "10.3.0.1");
  here.remember("cidadeb", "maria", "10.3.0.2");
  here.remember("cidadea", "mario", "10.3.0.1");
  EXPECT_FALSE(elsewhere.known_key("cidadeb", "maria", "10.3.0.2").empty());  // read from the table
  here.forget_login("maria");
  EXPECT_TRUE(here.known_key("cidadea", "maria", "10.3.0.1").empty());
  EXPECT_TRUE(here.known_key("cidadeb", "maria", "10.3.0.2").empty());
  EXPECT_FALSE(here.known_key("cidadea", "mario", "10.3.0.1").empty());
  EXPECT_EQ(
      (*db::fetch_one("SELECT COUNT(*) AS n FROM public.quorvel_login_lugar WHERE conta IS NOT NULL"))["n"].get<long long>(),
      1);
  // The clients' networks are no login's: they stay.
  EXPECT_TRUE(here.known_network("cidadea", "10.3.9.9"));
  EXPECT_TRUE(here.known_network("cidadeb", "10.3.9.9"));
  now += 9 * 60;
  EXPECT_FALSE(elsewhere.known_key("cidadeb", "maria", "10.3.0.2").empty());  // until its whole read
  now += 60;
  EXPECT_TRUE(elsewhere.known_key("cidadeb", "maria", "10.3.0.2").empty());
  EXPECT_FALSE(elsewhere.known_key("cidadea", "mario", "10.3.0.1").empty());
}

TEST(ClientNetwork, TheNetworkAKnownNetworkStandsFor) {
  EXPECT_EQ(auth::client_network("10.1.2.3"), "10.1.0.0/16");
  EXPECT_EQ(auth::client_network("::ffff:10.1.2.3"), "10.1.0.0/16");
  EXPECT_EQ(auth::client_network("2001:db8:1:2:3:4:5:6"), "2001:db8:1::/48");
  EXPECT_EQ(auth::client_network("2001:db8:1:2::/64"), "2001:db8:1::/48");  // a place's own form
  EXPECT_EQ(auth::client_network("proxy.interno"), "");
}

// Any login's sign-in makes its address's /16 (IPv6 /48) a known network of its client, for thirty days,
// kept in the table for the next process; looked up by the client alone.
TEST_F(KnownPlaces, ASignInMakesItsNetworkKnownToItsClientForThirtyDays) {
  auth::KnownPlaces places("segredo", clock());
  places.remember("cidadea", "maria", "10.1.2.3");
  places.remember("cidadea", "jose", "2001:db8:5:1::9");
  struct Case {
    const char* alias;
    const char* address;
    bool known;
  };
  const std::vector<Case> cases = {
      {"cidadea", "10.1.2.3", true},          // the address itself
      {"cidadea", "10.1.200.7", true},        // another /24 of its /16
      {"cidadea", "::ffff:10.1.9.9", true},   // the same, IPv4-mapped
      {"cidadea", "10.2.2.3", false},         // another /16
      {"cidadeb", "10.1.2.3", false},         // another client
      {"cidadea", "2001:db8:5:77::1", true},  // another /64 of its /48
      {"cidadea", "2001:db8:6:1::9", false},  // another /48
      {"cidadea", "proxy.interno", false},
  };
  for (const auto& c : cases) EXPECT_EQ(places.known_network(c.alias, c.address), c.known) << c.alias << " " << c.address;
  now += 29 * DAY;
  auth::KnownPlaces later("segredo", clock());
  EXPECT_TRUE(later.known_network("cidadea", "10.1.77.1"));
  now += 2 * DAY;
  EXPECT_FALSE(later.known_network("cidadea", "10.1.77.1"));
  EXPECT_FALSE(auth::KnownPlaces("segredo", clock()).known_network("cidadea", "10.1.77.1"));
}

TEST_F(KnownPlaces, MemoryKeepsTheNewestPlacesUpToItsBound) {
  auth::KnownPlaces places("segredo", clock(), 2);
  for (const char* address : {"10.0.1.1", "10.0.2.1", "10.0.3.1"}) {
    places.remember("cidadea", "maria", address);
    now += 60;
  }
  db::execute("DELETE FROM public.quorvel_login_lugar");  // memory alone from here
  EXPECT_TRUE(places.known_key("cidadea", "maria", "10.0.1.1").empty());
  EXPECT_FALSE(places.known_key("cidadea", "maria", "10.0.2.1").empty());
  EXPECT_FALSE(places.known_key("cidadea", "maria", "10.0.3.1").empty());
}

}  // namespace
