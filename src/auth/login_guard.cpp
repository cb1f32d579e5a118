#include "auth/login_guard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "auth/client_address.hpp"

namespace quorvel::auth {

namespace {

// The network of `prefix` bits around an address, as CIDR text.
std::string range_text(Network address, int prefix) {
  const std::size_t width = address.v6 ? 16 : 4;
  for (std::size_t i = 0; i < width; ++i) {
    const int kept = std::max(0, std::min(8, prefix - static_cast<int>(i) * 8));
    address.bytes[i] &= static_cast<unsigned char>(kept == 0 ? 0 : 0xff << (8 - kept));
  }
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buf, sizeof buf)) return "";
  return std::string(buf) + "/" + std::to_string(prefix);
}

}  // namespace

std::vector<std::string> network_ranges(std::string_view address, const std::vector<RangeRule>& rules) {
  std::vector<std::string> out;
  if (address.find('/') != std::string_view::npos) return out;
  auto parsed = parse_network(address);
  if (!parsed) return out;
  Network a = *parsed;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.v6 && std::memcmp(a.bytes.data(), mapped, 12) == 0) {
    Network v4;
    std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
    a = v4;
  }
  for (const auto& rule : rules) out.push_back(range_text(a, a.v6 ? rule.v6_prefix : rule.v4_prefix));
  return out;
}

LoginGuard::LoginGuard(LoginLimits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point LoginGuard::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void LoginGuard::forget_old(Entry& e, std::chrono::steady_clock::time_point at) const {
  while (!e.failures.empty() && at - e.failures.front() >= limits_.window) e.failures.pop_front();
}

// Drops what no longer limits anything; past the key limit, the entries
// whose last failure is oldest: a tenth of the limit at once, so that a
// flood of new keys pays for a pass over the map only once in that many.
void LoginGuard::sweep(Map& map, std::chrono::steady_clock::time_point at) {
  if (map.size() < limits_.max_keys) return;
  for (auto it = map.begin(); it != map.end();) {
    forget_old(it->second, at);
    it = (it->second.failures.empty() && it->second.blocked_until <= at) ? map.erase(it) : std::next(it);
  }
  if (map.empty() || map.size() < limits_.max_keys) return;
  const auto last = [](const Entry& e) { return e.failures.empty() ? e.blocked_until : e.failures.back(); };
  std::vector<std::pair<std::chrono::steady_clock::time_point, Map::iterator>> by_age;
  by_age.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) by_age.emplace_back(last(it->second), it);
  const std::size_t drop =
      std::min(by_age.size(), map.size() - limits_.max_keys + 1 + limits_.max_keys / 10);
  std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(drop - 1), by_age.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < drop; ++i) map.erase(by_age[i].second);
}

bool LoginGuard::address_blocked(const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = addresses_.find(address);
  return it != addresses_.end() && it->second.blocked_until > now();
}

bool LoginGuard::recently_failed(const std::string& address) {
  const auto ranges = network_ranges(address, limits_.ranges);
  std::lock_guard<std::mutex> g(lock_);
  const auto at = now();
  if (auto it = addresses_.find(address); it != addresses_.end()) {
    forget_old(it->second, at);
    if (!it->second.failures.empty()) return true;
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    auto it = ranges_.find(ranges[i]);
    if (it == ranges_.end()) continue;
    forget_old(it->second, at);
    if (it->second.failures.size() >= limits_.ranges[i].failures) return true;
  }
  return false;
}

std::vector<std::string> LoginGuard::place_keys(const std::string& address) const {
  auto ranges = network_ranges(address, limits_.ranges);
  if (ranges.empty()) ranges.push_back(address);
  return ranges;
}

std::vector<std::string> LoginGuard::marked_keys(const std::string& address) {
  auto keys = place_keys(address);
  std::lock_guard<std::mutex> g(lock_);
  const auto at = now();
  std::erase_if(keys, [&](const std::string& key) {
    auto it = ranges_.find(key);
    if (it == ranges_.end()) return true;
    forget_old(it->second, at);
    return it->second.failures.empty();
  });
  return keys;
}

bool LoginGuard::place_trusted(const std::string& place) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = places_.find(place);
  if (it == places_.end()) return true;
  forget_old(it->second, now());
  return it->second.failures.size() < limits_.max_failures;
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

// Only the latest `kept` failures matter: whether that many fell within the window.
LoginGuard::Entry* LoginGuard::count(Map& map, const std::string& key, std::size_t kept,
                                     std::chrono::steady_clock::time_point at) {
  if (key.empty()) return nullptr;
  if (!map.count(key)) sweep(map, at);
  Entry& e = map[key];
  forget_old(e, at);
  e.failures.push_back(at);
  while (e.failures.size() > std::max<std::size_t>(kept, 1)) e.failures.pop_front();
  return &e;
}

void LoginGuard::count_ranges(const std::string& address, std::chrono::steady_clock::time_point at) {
  const auto ranges = network_ranges(address, limits_.ranges);
  for (std::size_t i = 0; i < ranges.size(); ++i) count(ranges_, ranges[i], limits_.ranges[i].failures, at);
}

void LoginGuard::failed(const std::string& address, const std::string& login) {
  std::lock_guard<std::mutex> g(lock_);
  const auto at = now();
  if (Entry* e = count(addresses_, address, limits_.max_failures, at); e && e->failures.size() >= limits_.max_failures) {
    e->blocked_until = at + limits_.address_block;
  }
  count(logins_, login, limits_.max_failures, at);
  count_ranges(address, at);
}

void LoginGuard::refused(const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  count_ranges(address, now());
}

void LoginGuard::place_failed(const std::string& place) {
  std::lock_guard<std::mutex> g(lock_);
  count(places_, place, limits_.max_failures, now());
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
