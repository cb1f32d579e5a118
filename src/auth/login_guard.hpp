// Limits on failed staff logins, kept in this process's memory.
//
// Each try is admitted once (LoginGuard::admit): its Admission owns what the
// try holds of every limit from its entry until its check's result settles
// it, so tries that arrive together meet the same bounds as tries in a row.
//   address  an address (an IPv6 address by its /64) with too many recent
//            failures is refused without a password check for a while; a
//            check in flight counts as a failure until it succeeds, so no
//            more checks run from one address than the block allows;
//   device   a try that carries a valid device token of its login (the
//            browser it signed in with) is not held by its address's block:
//            it counts its own failures the same way, under the token (and
//            for the address, like any failure), so a colleague's typos at a
//            shared address never lock out those who signed in there with
//            their browser before. A known address
//            without a token stays under the block: behind one address it
//            cannot tell a colleague from a guest on the same network;
//   login    a login with too many recent failures (from any address) is
//            only slowed, so that nobody can lock its owner out: its tries
//            from outside its known places are checked one at a time, each
//            after the login's delay; those from a known place wait the delay
//            in their own lane. A success clears only the failures of its own
//            place (its device token, else its address): failures from
//            elsewhere keep the login slowed until they leave the window;
//   place    a known place (a device token, or the address a login signed in
//            from) that failed as often as an address may loses its lane for
//            a while;
//   ranges   failures are also counted per network range (an IPv4 /24 and
//            /16, an IPv6 /64, /48 and /32), since one sender can use many
//            addresses of its range, and so are the range's own tries that
//            were refused without a check (not those its address's own block
//            refused). A range counts them by the distinct parts they come
//            from (addresses for the narrowest, the next narrower range for
//            the others: /24s for a /16, /64s for a /48, /48s for a /32), so
//            one address, whatever it sends, never marks a range wider than
//            itself. A marked range is never refused for it: its tries wait
//            in the suspect lane of the password checks (login_lanes), and in
//            the clean lane it holds only a share of the places.
// The memory is bounded: past it, the keys that carry least (one try,
// nothing tripped) go before any block, delay or mark still in force.
#pragma once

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
  // Admits a try of `login` from `address`, coming from the known place
  // `place` (empty: none); `device`: the place is a valid device token of the
  // login, whose own failures stand in for the address's block. Nothing is
  // reserved yet but the place's share.
  Admission admit(const std::string& address, const std::string& login, const std::string& place,
                  bool device = false);

  // Reading the state (tests and the lane choice).
  bool address_blocked(const std::string& address);
  bool login_tripped(const std::string& login);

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
  // The try's known place holds a share (it failed less than an address
  // may, its checks in flight counted): the try may wait in the known lane.
  bool place_trusted() const { return place_held_; }
  // One of the address's ranges is marked.
  bool suspect() const { return suspect_; }
  // What the address's own limits count under (address_key).
  const std::string& address() const { return address_; }
  // The keys that share out the places of the password checks (the
  // address's ranges, the address itself when it is no IP address) and, of
  // them, the marked ranges (whose places are capped).
  const std::vector<std::string>& place_keys() const { return place_keys_; }
  const std::vector<std::string>& marked_keys() const { return marked_keys_; }

  // Claims the check's share of the address's (a device try: its token's)
  // and the login's budgets, waiting until `deadline` while the checks in
  // flight could still trip that block. Answers the wait before the check
  // (zero unless the login is tripped), or nothing when the try must be
  // refused: its block is in force, or the wait ran out, or a tripped login
  // already has a try on its way from outside its known places (`known_lane`:
  // this try waits in the known lane and needs no such turn; a device try
  // never does).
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
  std::vector<std::string> ranges_;
  std::vector<std::uint8_t> range_rules_;
  std::vector<std::uint64_t> range_parts_;  // the part of each range the try comes from
  std::uint64_t origin_ = 0;                // its place, for the login's failures
  std::vector<std::string> place_keys_;
  std::vector<std::string> marked_keys_;
  bool blocked_ = false;
  bool suspect_ = false;
  bool device_ = false;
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
