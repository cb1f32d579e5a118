#include "auth/login_guard.hpp"

#include <algorithm>

namespace quorvel::auth {

LoginGuard::LoginGuard(LoginLimits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point LoginGuard::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void LoginGuard::forget_old(Entry& e, std::chrono::steady_clock::time_point at) const {
  while (!e.failures.empty() && at - e.failures.front() >= limits_.window) e.failures.pop_front();
}

// Drops what no longer limits anything; past the key limit, the entries
// whose last failure is oldest.
void LoginGuard::sweep(Map& map, std::chrono::steady_clock::time_point at) {
  if (map.size() < limits_.max_keys) return;
  for (auto it = map.begin(); it != map.end();) {
    forget_old(it->second, at);
    it = (it->second.failures.empty() && it->second.blocked_until <= at) ? map.erase(it) : std::next(it);
  }
  while (map.size() >= limits_.max_keys) {
    const auto last = [](const Entry& e) { return e.failures.empty() ? e.blocked_until : e.failures.back(); };
    auto oldest = std::min_element(map.begin(), map.end(),
                                   [&](const auto& a, const auto& b) { return last(a.second) < last(b.second); });
    map.erase(oldest);
  }
}

bool LoginGuard::address_blocked(const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = addresses_.find(address);
  return it != addresses_.end() && it->second.blocked_until > now();
}

std::chrono::milliseconds LoginGuard::login_delay(const std::string& login) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = logins_.find(login);
  if (it == logins_.end()) return std::chrono::milliseconds(0);
  forget_old(it->second, now());
  return it->second.failures.size() >= limits_.max_failures ? limits_.login_delay : std::chrono::milliseconds(0);
}

bool LoginGuard::begin_delay() {
  std::lock_guard<std::mutex> g(lock_);
  if (delayed_ >= limits_.max_delayed) return false;
  ++delayed_;
  return true;
}

void LoginGuard::end_delay() {
  std::lock_guard<std::mutex> g(lock_);
  if (delayed_ > 0) --delayed_;
}

void LoginGuard::failed(const std::string& address, const std::string& login) {
  std::lock_guard<std::mutex> g(lock_);
  const auto at = now();
  for (auto* map : {&addresses_, &logins_}) {
    const std::string& key = map == &addresses_ ? address : login;
    if (key.empty()) continue;
    if (!map->count(key)) sweep(*map, at);
    Entry& e = (*map)[key];
    forget_old(e, at);
    e.failures.push_back(at);
    if (map == &addresses_ && e.failures.size() >= limits_.max_failures) e.blocked_until = at + limits_.address_block;
  }
}

void LoginGuard::succeeded(const std::string& login) {
  std::lock_guard<std::mutex> g(lock_);
  logins_.erase(login);
}

LoginGuard& login_guard() {
  static LoginGuard guard;
  return guard;
}

}  // namespace quorvel::auth
