/*
 * Finds which address a request really comes from when it passes through proxies, and answers the
 * questions that depend on it: whether the caller is local, whether the peer is a listed proxy and
 * whether the request arrived over https. Text is parsed into binary networks, and a forwarding
 * header counts only when the direct peer lies inside one of them. The proxy list comes from the
 * argument, else the environment variable, else the stored setting. The last list that was
 * resolved stays in mutex-guarded memory, for the check that must not read the settings store.
 */
#include "auth/client_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/text.hpp"
#include "config/bootstrap.hpp"
#include "platform/session_cookie.hpp"
#include "settings/store.hpp"

namespace quorvel::auth {

namespace {

// An address in binary form; IPv4-mapped IPv6 addresses compare as IPv4.
std::optional<std::string> address_bytes(std::string_view text_address) {
  std::string s = common::strip(text_address);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  const size_t zone = s.find('%');
  if (zone != std::string::npos) s.resize(zone);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, mapped, 12) == 0) return std::string(reinterpret_cast<char*>(buf + 12), 4);
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return std::nullopt;
}

// An IP address as written (an IPv6 zone is allowed and ignored), by version.
std::optional<Network> parse_address(std::string_view text) {
  std::string s(text);
  const size_t zone = s.find('%');
  if (zone != std::string::npos) {
    // A zone is accepted only when a colon marks the text as IPv6; IPv4 text with a percent sign
    // is rejected.
    if (s.find(':') == std::string::npos) return std::nullopt;
    s.resize(zone);
  }
  Network n;
  if (inet_pton(AF_INET, s.c_str(), n.bytes.data()) == 1) {
    n.prefix = 32;
    return n;
  }
  if (inet_pton(AF_INET6, s.c_str(), n.bytes.data()) == 1) {
    n.v6 = true;
    n.prefix = 128;
    return n;
  }
  return std::nullopt;
}

std::string canonical(const Network& address) {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buf, sizeof buf)) return "";
  return buf;
}

// Compares whole bytes first, then the leftover bits. For a /12, full is 1, rest is 4 and the mask
// is 0xf0, so with equal first bytes a second byte of 16 matches 31 but not 32.
bool contains(const Network& network, const Network& address) {
  if (network.v6 != address.v6) return false;
  const int full = network.prefix / 8;
  if (std::memcmp(network.bytes.data(), address.bytes.data(), static_cast<size_t>(full)) != 0) return false;
  const int rest = network.prefix % 8;
  // Must return before the masked compare: a /128 has full = 16, an index past the last address
  // byte.
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (network.bytes[static_cast<size_t>(full)] & mask) == (address.bytes[static_cast<size_t>(full)] & mask);
}

std::vector<std::string> split_commas(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= keeps a trailing empty item: "a," gives "a" and "", and an empty list gives one empty
  // item. Callers have to skip empties.
  while (start <= list.size()) {
    const size_t comma = list.find(',', start);
    const size_t end = comma == std::string_view::npos ? list.size() : comma;
    out.push_back(common::strip(list.substr(start, end - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool port_digits(std::string_view s) {
  // The five-digit limit keeps the value within int before atoi runs.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return std::atoi(std::string(s).c_str()) <= 65535;
}

// A variable set to the empty string still counts as set: it overrides the stored setting and
// yields no networks.
std::optional<std::string> env_list() {
  const char* setting = std::getenv(TRUSTED_PROXIES_ENV);
  if (!setting) return std::nullopt;
  return std::string(setting);
}

std::mutex& last_list_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& last_list() {
  static std::optional<std::string> l;
  return l;
}

std::vector<Network> networks_for(std::optional<std::string_view> proxies) {
  return parse_networks(proxies ? std::string(*proxies) : trusted_proxy_list());
}

}  // namespace

// Strips a port from a forwarded entry: "[::1]:443" becomes "::1". Without brackets, a port is cut
// only when there is exactly one colon, because a bare IPv6 address has several. Malformed text
// comes back unchanged and is left for the address parser to refuse.
std::string hop_address(const std::string& hop) {
  if (!hop.empty() && hop.front() == '[') {
    const size_t close = hop.find(']');
    if (close == std::string::npos) return hop;
    const std::string_view rest = std::string_view(hop).substr(close + 1);
    if (rest.empty() || (rest.front() == ':' && port_digits(rest.substr(1)))) return hop.substr(1, close - 1);
    return hop;
  }
  const size_t colon = hop.find(':');
  if (colon != std::string::npos && hop.find(':', colon + 1) == std::string::npos &&
      port_digits(std::string_view(hop).substr(colon + 1))) {
    return hop.substr(0, colon);
  }
  return hop;
}

std::optional<Network> parse_network(std::string_view text) {
  const std::string s = common::strip(text);
  if (s.empty()) return std::nullopt;
  const size_t slash = s.find('/');
  auto n = parse_address(std::string_view(s).substr(0, slash));
  if (!n || slash == std::string::npos) return n;
  const std::string bits = s.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int prefix = std::atoi(bits.c_str());
  if (prefix > (n->v6 ? 128 : 32)) return std::nullopt;
  n->prefix = prefix;
  const size_t width = n->v6 ? 16 : 4;
  // Clears the bits beyond the prefix. With /12 the bytes keep 8, 4, 0 and 0 bits, so a second
  // byte of 20 becomes 16.
  for (size_t i = 0; i < width; ++i) {
    const int kept = std::max(0, std::min(8, prefix - static_cast<int>(i) * 8));
    n->bytes[i] &= static_cast<unsigned char>(kept == 0 ? 0 : 0xff << (8 - kept));
  }
  return n;
}

std::optional<std::string> canonical_address(std::string_view text) {
  const auto a = parse_address(common::strip(text));
  if (!a) return std::nullopt;
  return canonical(*a);
}

std::vector<Network> parse_networks(std::string_view list) {
  std::vector<Network> out;
  for (const auto& item : split_commas(list)) {
    // Entries that do not parse are dropped, and the rest of the list still applies.
    if (auto n = parse_network(item)) out.push_back(*n);
  }
  return out;
}

bool in_networks(std::string_view address, const std::vector<Network>& networks) {
  const auto a = parse_address(common::strip(address));
  if (!a) return false;
  for (const auto& n : networks) {
    if (contains(n, *a)) return true;
  }
  return false;
}

std::string trusted_proxy_list() {
  std::string list;
  if (auto env = env_list()) {
    list = *env;
  } else {
    list = settings::cached_config_value(TRUSTED_PROXIES_KEY, DEFAULT_TRUSTED_PROXIES);
  }
  // Locked only after the setting has been read, so the mutex is not held during the store lookup.
  std::lock_guard lock(last_list_mutex());
  last_list() = list;
  return list;
}

bool trusted_proxy(std::string_view peer) { return in_networks(peer, parse_networks(trusted_proxy_list())); }

// Takes the environment list, else the one last remembered by trusted_proxy_list, else the default
// if none has been resolved yet.
bool trusted_proxy_without_store(std::string_view peer) {
  std::string list;
  if (auto env = env_list()) {
    list = *env;
  } else {
    std::lock_guard lock(last_list_mutex());
    list = last_list().value_or(DEFAULT_TRUSTED_PROXIES);
  }
  return in_networks(peer, parse_networks(list));
}

std::string client_address(std::string_view peer, std::optional<std::string_view> x_forwarded_for,
                           std::optional<std::string_view> proxies) {
  const std::string cliente(peer);
  if (common::strip(cliente).empty()) return "";
  const auto redes = networks_for(proxies);
  if (redes.empty() || !in_networks(cliente, redes) || !x_forwarded_for) return cliente;
  const auto items = split_commas(*x_forwarded_for);
  // Walks from the right, since each proxy appends the address it saw. For "A, B, P" with P in the
  // list, P is skipped and B is returned; A, which the caller could have written itself, is not
  // read.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const std::string hop = hop_address(*it);
    if (hop.empty() || in_networks(hop, redes)) continue;
    const auto address = parse_address(hop);
    // An unreadable hop ends the walk with the peer address, so entries further left are not
    // believed.
    if (!address) return cliente;
    return canonical(*address);
  }
  // Reached when every hop was empty or a listed proxy.
  return cliente;
}

std::optional<std::string> forwarded_for(const http::Request& request) {
  const auto lines = request.headers.all("x-forwarded-for");
  if (lines.empty()) return std::nullopt;
  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) joined += ",";
    joined += line;
  }
  return joined;
}

std::string client_address(const http::Request& request, std::optional<std::string_view> proxies) {
  const auto hops = forwarded_for(request);
  // The view points into hops, which must outlive this call.
  return client_address(request.peer_address, hops ? std::optional<std::string_view>(*hops) : std::nullopt,
                        proxies);
}

bool cookies_always_secure() {
  return session_cookie::flag_on(config::env_value("QUORVEL_V2_COOKIE_SECURE").value_or("0"));
}

bool forwarded_https(const http::Request& request, std::optional<std::string_view> proxies) {
  const auto lines = request.headers.all("x-forwarded-proto");
  if (lines.empty() || common::strip(request.peer_address).empty()) return false;
  const auto redes = networks_for(proxies);
  if (!in_networks(request.peer_address, redes)) return false;
  // The proxy nearest to us speaks last: a caller's own header sits before it.
  const auto items = split_commas(lines.back());
  return !items.empty() && common::casefold(items.back()) == "https";
}

bool is_loopback_address(std::string_view address) {
  if (common::strip(address) == "localhost") return true;
  const auto bytes = address_bytes(address);
  if (!bytes) return false;
  // The whole 127 block counts as loopback, not just 127.0.0.1.
  if (bytes->size() == 4) return static_cast<unsigned char>((*bytes)[0]) == 127;
  // The explicit length is needed because the literal starts with a NUL, where a plain C string
  // would end.
  static const std::string v6_loopback("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16);
  return *bytes == v6_loopback;
}

// Judges the resolved client, so a remote caller forwarded by a listed proxy on this machine is
// not local.
bool is_local_caller(std::string_view peer, std::optional<std::string_view> x_forwarded_for) {
  return is_loopback_address(client_address(peer, x_forwarded_for));
}

bool is_local_caller(const http::Request& request) { return is_loopback_address(client_address(request)); }

}  // namespace quorvel::auth
