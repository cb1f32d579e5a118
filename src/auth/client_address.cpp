#include "auth/client_address.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/text.hpp"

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

std::vector<std::string> split_commas(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = list.find(',', start);
    const size_t end = comma == std::string_view::npos ? list.size() : comma;
    out.push_back(common::strip(list.substr(start, end - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

bool trusted_proxy(std::string_view peer) {
  const auto mine = address_bytes(peer);
  if (!mine) return false;
  const char* setting = std::getenv(TRUSTED_PROXIES_ENV);
  const std::string list = setting ? setting : "127.0.0.1,::1";
  for (const auto& item : split_commas(list)) {
    if (item.empty()) continue;
    const auto theirs = address_bytes(item);
    if (theirs && *theirs == *mine) return true;
  }
  return false;
}

std::string client_address(std::string_view peer, std::optional<std::string_view> x_forwarded_for) {
  const std::string host = common::strip(peer);
  if (host.empty()) return "";
  if (!x_forwarded_for || common::strip(*x_forwarded_for).empty() || !trusted_proxy(host)) return host;
  std::vector<std::string> hops;
  for (auto& item : split_commas(*x_forwarded_for)) {
    if (!item.empty()) hops.push_back(std::move(item));
  }
  if (hops.empty()) return host;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!trusted_proxy(*it)) return *it;
  }
  return hops.front();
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

std::string client_address(const http::Request& request) {
  const auto hops = forwarded_for(request);
  return client_address(request.peer_address, hops ? std::optional<std::string_view>(*hops) : std::nullopt);
}

bool forwarded_https(const http::Request& request) {
  const auto lines = request.headers.all("x-forwarded-proto");
  if (lines.empty() || !trusted_proxy(request.peer_address)) return false;
  // The proxy nearest to us speaks last.
  const auto items = split_commas(lines.back());
  return !items.empty() && common::casefold(items.back()) == "https";
}

bool is_loopback_address(std::string_view address) {
  if (common::strip(address) == "localhost") return true;
  const auto bytes = address_bytes(address);
  if (!bytes) return false;
  if (bytes->size() == 4) return static_cast<unsigned char>((*bytes)[0]) == 127;
  static const std::string v6_loopback("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16);
  return *bytes == v6_loopback;
}

bool is_local_caller(std::string_view peer, std::optional<std::string_view> x_forwarded_for) {
  return is_loopback_address(client_address(peer, x_forwarded_for));
}

bool is_local_caller(const http::Request& request) { return is_loopback_address(client_address(request)); }

}  // namespace quorvel::auth
