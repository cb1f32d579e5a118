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
#include "support/log_capture.hpp"
#include "support/own_database_away.hpp"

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
  const auto rows = db::fetch_all(
      "SELECT chave, COALESCE(conta, '') AS conta, COALESCE(rede, '') AS rede FROM public.quorvel_login_lugar");
  ASSERT_EQ(rows.size(), 2u);  // the place and the login's vouch for its network
  for (const auto& row : rows) {
    for (const char* column : {"chave", "conta", "rede"}) {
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
  // mario's place and his vouch for his network are all that is left.
  EXPECT_EQ((*db::fetch_one("SELECT COUNT(*) AS n FROM public.quorvel_login_lugar"))["n"].get<long long>(), 2);
  // Her vouches went with her: the network of cidadea stays mario's, that of cidadeb nobody's.
  EXPECT_EQ(here.network_vouchers("cidadea", "10.3.9.9"), 1u);
  EXPECT_EQ(here.network_vouchers("cidadeb", "10.3.9.9"), 0u);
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

// A network is its client's as long as logins vouch for it, each counted once; a login vouches for its first
// four networks of the kept days (another process's vouches counted), and for a new one once an older one aged
// out; signing in again keeps a vouch fresh.
TEST_F(KnownPlaces, ALoginVouchesForAFewNetworksAndANetworkCountsTheLoginsThatVouchForIt) {
  auth::KnownPlaces places("segredo", clock());
  auth::KnownPlaces other("segredo", clock());
  EXPECT_EQ(other.network_vouchers("cidadea", "10.9.1.1"), 0u);  // its first read: the table is empty
  for (const char* address : {"10.51.1.1", "10.52.1.1", "10.53.1.1", "10.54.1.1", "10.55.1.1"}) {
    places.remember("cidadea", "maria", address);
    now += 60;
  }
  for (const char* login : {"jose", "ana", "jose"}) places.remember("cidadea", login, "10.51.2.2");
  places.remember("cidadeb", "ana", "10.51.2.2");
  // Another process that read the table before she signed in vouches for no more for her.
  other.remember("cidadea", "maria", "10.56.1.1");
  struct Case {
    const char* alias;
    const char* address;
    std::size_t vouchers;
  };
  const auto expect = [&](auth::KnownPlaces& memory, const std::vector<Case>& cases, const char* when) {
    for (const auto& c : cases) {
      EXPECT_EQ(memory.network_vouchers(c.alias, c.address), c.vouchers) << when << " " << c.alias << " " << c.address;
    }
  };
  const std::vector<Case> first = {
      {"cidadea", "10.51.9.9", 3},  // maria, jose (twice) and ana
      {"cidadea", "10.52.9.9", 1}, {"cidadea", "10.54.9.9", 1},
      {"cidadea", "10.55.9.9", 0},  // her fifth network
      {"cidadea", "10.56.9.9", 0},  // her sixth, from the other process
      {"cidadeb", "10.51.9.9", 1},  // ana's vouch of another client
  };
  expect(places, first, "at once");
  expect(other, first, "in the other process, after its next read");  // its read comes a minute later
  // Ten days on she signs in at her first network again; twenty-one more and her other three have aged out.
  now += 10 * DAY;
  places.remember("cidadea", "maria", "10.51.3.3");
  now += 21 * DAY;
  places.remember("cidadea", "maria", "10.57.1.1");
  expect(places, {{"cidadea", "10.51.9.9", 1}, {"cidadea", "10.52.9.9", 0}, {"cidadea", "10.57.9.9", 1}},
         "a month on");
}

// While the table cannot be written, the memory keeps the bound alone.
TEST_F(KnownPlaces, ALoginVouchesForNoMoreNetworksWhileTheTableCannotBeWritten) {
  auth::KnownPlaces places("segredo", clock());
  EXPECT_EQ(places.network_vouchers("cidadea", "10.9.1.1"), 0u);  // its first read
  db::execute("ALTER TABLE public.quorvel_login_lugar RENAME TO quorvel_login_lugar_fora");
  for (const char* address : {"10.61.1.1", "10.62.1.1", "10.63.1.1", "10.64.1.1", "10.65.1.1"}) {
    places.remember("cidadea", "maria", address);
  }
  db::execute("ALTER TABLE public.quorvel_login_lugar_fora RENAME TO quorvel_login_lugar");
  EXPECT_EQ(places.network_vouchers("cidadea", "10.64.9.9"), 1u);
  EXPECT_EQ(places.network_vouchers("cidadea", "10.65.9.9"), 0u);
}

// A reading put off because the own database is away writes no line of its
// own: the process's outage notice tells the outage once and counts each
// reading put off.
TEST_F(KnownPlaces, AReadingWhileTheOwnDatabaseIsAwayIsToldByTheOutageNotice) {
  auth::KnownPlaces places("segredo", clock());
  quorvel::testing::LogCapture told(spdlog::default_logger());
  {
    quorvel::testing::OwnDatabaseAway away;
    for (int read = 0; read < 3; ++read, now += DAY) EXPECT_EQ(places.network_vouchers("cidadea", "10.9.1.1"), 0u);
  }
  EXPECT_TRUE(quorvel::testing::told_passes_put_off(told.entries(), 3));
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
