// Places staff signed in from: the address (an IPv6 address by its /64, one
// site's network) from which a login of a client signed in successfully
// within the last 30 days is a known place of that login, and its later
// tries from there wait in the known lane of the password checks
// (login_lanes), as those of a browser holding its device token do. Only
// that very address: what another address of its network is answered never
// depends on which logins signed in nearby.
//
// The table keeps only HMACs under a key drawn from the installation's
// secret: of (alias, login, place), and of the login alone (so that a
// deleted login's places go with it), with the time of the latest sign-in;
// it names neither the login nor the address. This process keeps the places
// in memory, read from the table at the first try, again every minute (the
// sign-ins of the other processes) and whole every ten minutes (the places
// they forgot), so that a try costs no query; a success writes its place at
// once. A place is looked up by what the try types, before the user is
// looked up, whether or not the login exists.
//
// Beside the places the table keeps the client's known networks: the IPv4
// /16 or IPv6 /48 of an address from which logins of the client signed in
// within the last 30 days. A network's trust is its staff's, not one
// login's: each sign-in vouches for its network as that login's (an HMAC of
// the alias, the login and the network, beside the HMACs of the network and
// of the login, so that a deleted login's vouches go with it), and a login
// vouches for at most KNOWN_NETWORKS_PER_LOGIN networks within the kept days
// (its first ones; a network it vouched for is kept fresh by its next
// sign-ins there, a new one counts once an older one aged out). A network is
// looked up by the client the try names, so it says nothing about which
// logins exist; its first-time staff wait in the sign-in's known-network
// class, those of a network vouched for by STAFF_VOUCHERS logins or more
// apart from those of networks fewer logins vouched for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel::auth {

inline constexpr const char* KNOWN_PLACES_TABLE = "public.quorvel_login_lugar";
inline constexpr std::int64_t KNOWN_PLACE_DAYS = 30;
// Networks one login vouches for within the kept days: a member of staff at
// several units (each unit's network, the secretariat's, her home's) signs in
// from a few; beyond them her own sign-ins still make each address her known
// place, and a unit's network is vouched for by its other staff too.
inline constexpr std::size_t KNOWN_NETWORKS_PER_LOGIN = 4;
// Logins that make a network the client's staff's, not one person's.
inline constexpr std::size_t STAFF_VOUCHERS = 3;

void ensure_known_places_schema();

// What a known place stands for: the address ("10.1.2.3"; an IPv4-mapped
// address counts as IPv4), the /64 of an IPv6 address ("2001:db8:1:2::/64"),
// any other text as it is.
std::string place_network(std::string_view address);

// The network a known network stands for: the IPv4 /16 ("10.1.0.0/16"; an
// IPv4-mapped address counts as IPv4) or the IPv6 /48 of an address; empty
// for a text that is no IP address.
std::string client_network(std::string_view address);

class KnownPlaces {
public:
  using Clock = std::function<std::int64_t()>;  // seconds since the epoch
  // `secret` keys the stored HMACs (empty: the installation's secret);
  // `max_places` bounds the memory (the oldest go first).
  explicit KnownPlaces(std::string secret = {}, Clock clock = {}, std::size_t max_places = 200000);

  // The key of the place of (alias, login) at `address` when it is known;
  // empty otherwise. The same key names the place's failures.
  std::string known_key(std::string_view alias, std::string_view login, std::string_view address);
  // How many logins of the client `alias` vouch for the network of
  // `address` (client_network), counted up to STAFF_VOUCHERS: signed in
  // from it within the kept days, among their first networks.
  std::size_t network_vouchers(std::string_view alias, std::string_view address);
  bool known_network(std::string_view alias, std::string_view address) {
    return network_vouchers(alias, address) > 0;
  }
  // Records a successful sign-in: its place, and its network as vouched for
  // by the login while the login vouches for fewer than
  // KNOWN_NETWORKS_PER_LOGIN others (kept in memory even when the table
  // cannot be written; the reason goes to the log). The own database gone
  // away is raised, the place kept in memory: the sign-in fails as the
  // outage it is instead of meeting it at its next statement.
  void remember(std::string_view alias, std::string_view login, std::string_view address);
  // Forgets every place and vouch of a login (of any client): the login was
  // deleted or renamed. Database errors pass through.
  void forget_login(std::string_view login);
  // Forgets what was read, so the next try reads the table again.
  void reload();

private:
  struct Seen {
    std::int64_t at;     // latest sign-in
    std::string conta;   // the login's key
    bool stored = false;  // in the table, as far as this process knows
  };
  using Seens = std::unordered_map<std::string, Seen>;
  // A network's vouches, by the login's key.
  using Vouches = std::unordered_map<std::string, Seen>;
  std::string hmac_key(const char* label) const;
  std::string network_key_of(std::string_view alias, std::string_view address) const;
  bool seen_lately(Seens& memory, const std::string& key, std::int64_t now);
  void store(const std::string& key, const std::string& conta, std::int64_t now);
  void vouch(std::string_view alias, std::string_view login, const std::string& conta, const std::string& network,
             std::int64_t now);
  bool store_vouch(const std::string& key, const std::string& conta, const std::string& network, std::int64_t now);
  std::size_t vouches_of(const std::string& conta, const std::string& except, std::int64_t now) const;  // lock_ held
  std::string key_of(std::string_view alias, std::string_view login, std::string_view address) const;
  std::string account_of(std::string_view login) const;
  void refresh(std::int64_t now);
  void keep(const std::string& key, Seen seen);                             // with lock_ held
  void keep_vouch(const std::string& network, Seen seen);                   // with lock_ held
  void drop_vouches(const std::function<bool(const Seen&)>& dropped);      // with lock_ held
  void erase_vouch(std::unordered_map<std::string, Vouches>::iterator network,
                   Vouches::iterator vouch);                               // with lock_ held

  std::string secret_;
  Clock clock_;
  std::size_t max_places_;
  std::mutex lock_;
  Seens seen_;                                         // places, each of a login
  std::unordered_map<std::string, Vouches> networks_;  // the clients' networks, by the network's key
  std::size_t vouch_count_ = 0;
  std::int64_t read_at_ = 0;       // last read of the table (0: never)
  std::int64_t whole_read_at_ = 0;  // last read of the whole table
  bool reading_ = false;
};

// The known places of this process (keyed by the installation's secret).
KnownPlaces& known_places();

}  // namespace quorvel::auth
