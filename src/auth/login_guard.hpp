// Limits on failed staff logins, kept in this process's memory.
//
// Each try is admitted once (LoginGuard::admit): its Admission owns what the
// try holds of every limit from its entry until its check's result settles
// it, so tries that arrive together meet the same bounds as tries in a row.
// The try's address is read once into its source (TrySource): the address's
// own key, its network ranges and the keys that share out the places and
// turns of the password checks (login_lanes); every counter uses those.
// The admission asks in the order of trust:
//   device   a try that carries a valid device token of its login (the
//            browser it signed in with) is not held by its address's block:
//            it counts its own failures the same way, under the token (and
//            for the address, like any failure), so a colleague's typos at a
//            shared address never lock out those who signed in there with
//            their browser before. A token blocked by its own failures (a
//            copy of it in other hands, say) is weighed as no token: the try
//            meets its address's block, its known place and its login's
//            delay like any other, and its failures still count against the
//            token, so a copy gains no check from it. So is a token whose
//            failures and checks in flight together reach that block: its
//            owner is not held back by a copy's checks still running;
//   place    a known place (the address a login signed in from) makes its
//            tries returning ones while it failed less than an address may
//            (its checks in flight are its address's, bounded by the
//            address's budget); a known address without a token stays under
//            the address's block: behind one address it cannot tell a
//            colleague from a guest on the same network;
//   address  an address (an IPv6 address by its /64) with too many recent
//            failures is refused without a password check for a while; a
//            check in flight counts as a failure until it succeeds, so no
//            more checks run from one address than the block allows. Tries
//            beyond that wait for the address's checks in flight; the tries
//            waiting so, of every source together, are bounded. Each class
//            of trust of the password checks (login_lanes) has its share of
//            those waiting places, lent like turns: a class's idle share
//            serves another's tries, and a try of a class within its share
//            takes a lent place back (the latest lent one's try is refused),
//            so one address's tries at once all wait while nobody else does
//            and no flood of one class keeps another's out of its share.
//            Past its share with every place taken, a newcomer takes the
//            place of the latest waiting try of its class's source with most
//            of them (and that try is refused), unless its own source is
//            that one;
//   login    a login with too many recent failures (from any address) is
//            only slowed, so that nobody can lock its owner out: each of its
//            tries waits the login's delay before it takes a place for its
//            check (holding none meanwhile), and those from outside its known
//            places go one at a time. A success clears only the failures of
//            its own place (its device token, else its address): failures
//            from elsewhere keep the login slowed until they leave the window;
//   ranges   failures are also counted per network range (an IPv4 /24 and
//            /16, an IPv6 /64, /48 and /32), since one sender can use many
//            addresses of its range, and so are the range's own tries that
//            were refused without a check (not those its address's own block
//            refused). A range counts them by the distinct parts they come
//            from (addresses for the narrowest, the next narrower range for
//            the others: /24s for a /16, /64s for a /48, /48s for a /32), so
//            one address, whatever it sends, never marks a range wider than
//            itself. A marked range is never refused for it: its tries wait
//            in the suspect lane of the password checks (login_lanes).
// The memory is bounded: past it, the keys that carry least (one try,
// nothing tripped) go before any block, delay or mark still in force.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/login_lanes.hpp"

namespace quorvel::auth {

inline constexpr const char* MUITAS_TENTATIVAS =
    "Muitas tentativas de acesso. Aguarde alguns minutos e tente novamente.";

// A network range whose tries are counted together: the prefix length by IP
// version (0: no range of that version), and how many distinct parts of it
// with recent checked failures, or with recent tries of their own refused
// without a check, mark it.
struct RangeRule {
  int v4_prefix;
  int v6_prefix;
  std::size_t failures;
  std::size_t refusals;
};

struct LoginLimits {
  std::size_t max_failures = 5;             // failures within `window` that trip a limit
  std::chrono::seconds window{15 * 60};
  std::chrono::seconds address_block{15 * 60};  // how long a tripped address is refused
  std::chrono::milliseconds login_delay{2000};  // wait before each check of a tripped login
  std::size_t max_delayed = 16;             // tries of tripped logins waiting out a delay at once
  // Tries waiting for their address's (or token's) checks in flight: each class of trust's share (an idle
  // one is lent to the others' tries), all of them together the bound.
  std::array<std::size_t, LANES> budget_waiters = {48, 48, 64, 16};
  std::size_t max_keys = 100000;            // addresses, logins, places and ranges remembered, each
  // Narrowest first.
  std::vector<RangeRule> ranges = {{24, 64, 3, 30}, {16, 48, 10, 100}, {0, 32, 30, 300}};
};

// The ranges of an address by `rules`, in their order (rules without a range
// of its IP version left out), as CIDR texts ("10.1.2.0/24"; an IPv4-mapped
// IPv6 address counts as IPv4); nothing for a text that is no IP address.
std::vector<std::string> network_ranges(std::string_view address, const std::vector<RangeRule>& rules);

// What an address's own limits count under: an IPv4 address itself (also
// from its IPv4-mapped form), the /64 of an IPv6 address (one site's
// network), any other text as it is.
std::string address_key(std::string_view address);

// A try's address, read once: what its own limits count under
// (address_key), its counted ranges (narrowest first, with the index of the
// rule of each) and the keys of its source for the check lanes, widest
// first (an IPv4 /8, /16, /24 and the address; an IPv6 /32, /48 and /64;
// any other text alone).
struct TrySource {
  std::string address;
  std::vector<std::string> ranges;
  std::vector<std::uint8_t> rules;
  std::vector<std::string> share_keys;
};
TrySource try_source(std::string_view address, const std::vector<RangeRule>& rules);

// What a try carries of its login's trust: the key of a valid device token
// of the login in its cookie, and the key of its address when the login
// signed in from there before (each empty when none).
struct KnownKeys {
  std::string token;
  std::string place;
};

// How a try ended, for the limits.
enum class Outcome {
  refused,    // refused without a password check
  failed,     // its password was checked and was wrong
  succeeded,  // its password was right
  other,      // it ended otherwise (a right password of an inactive account, an error)
};

class LoginGuard {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit LoginGuard(LoginLimits limits = {}, Clock clock = {});
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;

  class Admission;
  // Admits a try of `login` from `source` carrying `known`. Nothing is
  // reserved yet but the known place's (or token's) share.
  Admission admit(const TrySource& source, const std::string& login, const KnownKeys& known);
  // The same from `address`, coming from the known place `place` (empty:
  // none); `device`: the place is a valid device token of the login.
  Admission admit(const std::string& address, const std::string& login, const std::string& place,
                  bool device = false);

  // Reading the state (tests and the lane choice).
  bool address_blocked(const std::string& address);
  bool login_tripped(const std::string& login);
  // Tries of a class waiting for their address's (or token's) checks in flight.
  std::size_t waiting_for_budget(Lane lane);

  const LoginLimits& limits() const { return limits_; }

private:
  // A counted try and where it came from (0: not told apart).
  struct Mark {
    TimePoint at;
    std::uint64_t from;
  };
  struct Entry {
    std::vector<Mark> failures;  // the latest few within the window, oldest first
    std::vector<Mark> refusals;  // a range's: its parts' latest refused tries
    TimePoint blocked_until{};
    TimePoint last{};
    std::uint32_t in_flight = 0;  // checks running or claimed
    std::uint8_t rule = 0;        // a range's rule
    bool seat = false;            // a tripped login's try outside its known places is on its way
  };
  // A try waiting for its own budget (its address's or token's checks in flight).
  struct BudgetWaiter {
    const std::string* key;                 // the budget it waits for
    const std::vector<std::string>* keys;  // its source, widest first
    std::uint64_t arrived = 0;
    bool displaced = false;
  };
  using Map = std::unordered_map<std::string, Entry>;
  friend class Admission;

  TimePoint now() const;
  // With lock_ held.
  void forget_old(Entry& e, TimePoint at) const;
  Entry& entry(Map& map, const std::string& key, TimePoint at, std::uint8_t rule = 0);
  Entry* find(Map& map, const std::string& key, TimePoint at);
  void sweep(Map& map, TimePoint at);
  int weight(const Map& map, const Entry& e, TimePoint at) const;
  std::size_t failure_mark(const Map& map, const Entry& e) const;
  std::size_t refusal_mark(const Map& map, const Entry& e) const;
  bool marked(const Entry& e) const;
  bool join_budget_waiters(std::size_t lane, BudgetWaiter& me);  // false: refused, no waiting place for it
  void count(std::vector<Mark>& marks, TimePoint at, std::uint64_t from, std::size_t per_from,
             std::size_t kept) const;

  LoginLimits limits_;
  Clock clock_;
  std::mutex lock_;
  std::condition_variable settled_;
  Map addresses_;
  Map logins_;
  Map ranges_;
  Map places_;
  std::vector<BudgetWaiter*> budget_waiters_[LANES];
  std::uint64_t budget_arrivals_ = 0;
  std::size_t delayed_ = 0;
};

// One try's claim on the limits. Settled once with the try's outcome; one
// that goes unsettled gives back what it holds and counts as nothing.
class LoginGuard::Admission {
public:
  Admission(Admission&& other) noexcept;
  Admission& operator=(Admission&&) = delete;
  ~Admission();

  // The address is refused now.
  bool blocked() const { return blocked_; }
  // The try is a returning one: it carries a token that holds a share of
  // its checks (it failed less than an address may, its checks in flight
  // counted), or comes from a known place that failed less than an address
  // may.
  bool place_trusted() const { return trusted_; }
  // One of the address's ranges is marked.
  bool suspect() const { return suspect_; }
  // The try carries a valid token of its login that is not blocked.
  bool device() const { return device_; }
  // The address's marked ranges.
  const std::vector<std::string>& marked_keys() const { return marked_keys_; }

  // Claims the check's share of the address's (a device try: its token's)
  // and the login's budgets, waiting until `deadline` while the checks in
  // flight could still trip that block (or until a try takes its place
  // among the waiting: one of another source of its class `lane`, named by
  // `keys`, widest first, or one of a class whose share lent it the place).
  // Answers the wait before the check (zero unless the login
  // is tripped), or nothing when the try must be refused: its block is in
  // force, or the wait ran out, or a tripped login already has a try on its
  // way from outside its known places (a returning try needs no such turn).
  std::optional<std::chrono::milliseconds> claim(Lane lane, const std::vector<std::string>& keys,
                                                 TimePoint deadline);
  // The same as a returning try (`known_lane`) or a stranger's, its source
  // named by its login or its address's network ranges.
  std::optional<std::chrono::milliseconds> claim(bool known_lane, TimePoint deadline);

  void settle(Outcome outcome);

private:
  friend class LoginGuard;
  explicit Admission(LoginGuard& guard) : guard_(&guard) {}
  void release_locked(TimePoint at);  // with the guard's lock held
  bool hold_own_budget(TimePoint at);  // with the guard's lock held; false: refused now
  void count_failed(TimePoint at);     // with the guard's lock held
  void count_refused(TimePoint at);    // with the guard's lock held
  void clear_own(TimePoint at);        // with the guard's lock held

  LoginGuard* guard_;
  std::string address_;
  std::string login_;
  std::string place_;
  std::string blocked_token_;  // a blocked token the try carries: its failures still count there
  std::vector<std::string> ranges_;
  std::vector<std::string> share_keys_;
  std::vector<std::uint8_t> range_rules_;
  std::vector<std::uint64_t> range_parts_;  // the part of each range the try comes from
  std::uint64_t origin_ = 0;                // its place, for the login's failures
  std::vector<std::string> marked_keys_;
  bool blocked_ = false;
  bool suspect_ = false;
  bool device_ = false;
  bool trusted_ = false;
  bool place_held_ = false;
  bool address_held_ = false;
  bool login_held_ = false;
  bool seat_held_ = false;
  bool delayed_held_ = false;
  bool settled_ = false;
};

// The guard of this process.
LoginGuard& login_guard();

namespace detail {
// A new guard with these limits for the process (tests; no try may be in flight).
void reset_login_guard(LoginLimits limits = {}, LoginGuard::Clock clock = {});
}  // namespace detail

}  // namespace quorvel::auth
