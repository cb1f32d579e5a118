// Limits on failed staff logins, kept in this process's memory: an address
// with too many recent failures is refused without a password check for a
// while; a login with too many recent failures (from any address) is only
// slowed, so that nobody can lock its owner out.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorvel::auth {

inline constexpr const char* MUITAS_TENTATIVAS =
    "Muitas tentativas de acesso. Aguarde alguns minutos e tente novamente.";

struct LoginLimits {
  std::size_t max_failures = 5;             // failures within `window` that trip a limit
  std::chrono::seconds window{15 * 60};
  std::chrono::seconds address_block{15 * 60};  // how long a tripped address is refused
  std::chrono::milliseconds login_delay{2000};  // wait of each try of a tripped login
  std::size_t max_delayed = 16;             // tries waiting out a delay at once; more are refused
  std::size_t max_keys = 100000;            // addresses and logins remembered; the oldest go first
};

class LoginGuard {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LoginGuard(LoginLimits limits = {}, Clock clock = {});

  // Whether tries from `address` are refused now (without a password check).
  bool address_blocked(const std::string& address);
  // The wait before a try of `login` is checked (zero when it is not tripped).
  std::chrono::milliseconds login_delay(const std::string& login);
  // Takes one of the delayed-try slots; false when they are all taken.
  bool begin_delay();
  void end_delay();

  void failed(const std::string& address, const std::string& login);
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

  LoginLimits limits_;
  Clock clock_;
  std::mutex lock_;
  Map addresses_;
  Map logins_;
  std::size_t delayed_ = 0;
};

// The guard of this process.
LoginGuard& login_guard();

}  // namespace quorvel::auth
