// Limits on failed staff logins, kept in this process's memory: an address
// with too many recent failures is refused without a password check for a
// while; a login with too many recent failures (from any address) is only
// slowed, so that nobody can lock its owner out. Failures are also counted
// per network range (an IPv4 /24 and /16, an IPv6 /64 and /48), since one
// sender can use many addresses of its range, and so are the tries of the
// range that were refused (a flood gets few of its tries checked): a range
// never gets refused for them, but its tries wait in the suspect lane of the
// password checks (login_lanes), and in the clean lane a range with any of
// them holds only a share of the places. The failures of a known place (a
// device token, or a place a login signed in from) are counted too: one
// that failed as often as an address may, loses its lane for a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::auth {

inline constexpr const char* MUITAS_TENTATIVAS =
    "Muitas tentativas de acesso. Aguarde alguns minutos e tente novamente.";

// A network range whose failures are counted together: the prefix length by
// IP version, and the recent failures that make its tries suspect.
struct RangeRule {
  int v4_prefix;
  int v6_prefix;
  std::size_t failures;
};

struct LoginLimits {
  std::size_t max_failures = 5;             // failures within `window` that trip a limit
  std::chrono::seconds window{15 * 60};
  std::chrono::seconds address_block{15 * 60};  // how long a tripped address is refused
  std::chrono::milliseconds login_delay{2000};  // wait of each try of a tripped login
  std::size_t max_delayed = 16;             // tries waiting out a delay at once; more are refused
  std::size_t max_keys = 100000;            // addresses, logins and ranges remembered; the oldest go first
  // Narrowest first.
  std::vector<RangeRule> ranges = {{24, 64, 3}, {16, 48, 10}};
};

// The ranges of an address by `rules`, in their order, as CIDR texts
// ("10.1.2.0/24"; an IPv4-mapped IPv6 address counts as IPv4); nothing for a
// text that is no IP address.
std::vector<std::string> network_ranges(std::string_view address, const std::vector<RangeRule>& rules);

class LoginGuard {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LoginGuard(LoginLimits limits = {}, Clock clock = {});

  // Whether tries from `address` are refused now (without a password check).
  bool address_blocked(const std::string& address);
  // Whether `address` failed within the window, or one of its ranges as
  // often as its rule says: its tries go to the suspect lane. The failures
  // of a login never count here, so nobody can move another user's tries
  // out of the clean lane from elsewhere.
  bool recently_failed(const std::string& address);
  // The keys that share out the places of the password checks: the
  // address's ranges (the address itself when it is no IP address).
  std::vector<std::string> place_keys(const std::string& address) const;
  // Of those, the ranges with a failure or a refused try within the window.
  std::vector<std::string> marked_keys(const std::string& address);
  // Whether a known place (its key) failed fewer times than an address may.
  bool place_trusted(const std::string& place);
  // The wait before a try of `login` is checked (zero when it is not tripped).
  std::chrono::milliseconds login_delay(const std::string& login);
  // Takes one of the delayed-try slots; false when they are all taken.
  bool begin_delay();
  void end_delay();

  void failed(const std::string& address, const std::string& login);
  // A try refused without a check: it counts toward the address's ranges only.
  void refused(const std::string& address);
  // A wrong password typed from a known place.
  void place_failed(const std::string& place);
  // A successful login clears that login's failures (not its address's).
  void succeeded(const std::string& login);

  const LoginLimits& limits() const { return limits_; }

private:
  struct Entry {
    std::deque<std::chrono::steady_clock::time_point> failures;
    std::chrono::steady_clock::time_point blocked_until{};
  };
  using Map = std::unordered_map<std::string, Entry>;

  std::chrono::steady_clock::time_point now() const;
  void forget_old(Entry& e, std::chrono::steady_clock::time_point now) const;
  void sweep(Map& map, std::chrono::steady_clock::time_point now);
  // With lock_ held.
  Entry* count(Map& map, const std::string& key, std::size_t kept, std::chrono::steady_clock::time_point at);
  void count_ranges(const std::string& address, std::chrono::steady_clock::time_point at);

  LoginLimits limits_;
  Clock clock_;
  std::mutex lock_;
  Map addresses_;
  Map logins_;
  Map ranges_;
  Map places_;
  std::size_t delayed_ = 0;
};

// The guard of this process.
LoginGuard& login_guard();

}  // namespace quorvel::auth
