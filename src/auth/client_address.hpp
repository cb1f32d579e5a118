// The client address of a request: the peer, or the forwarded address when
// the peer is a trusted proxy. The one rule of the whole system: the staff
// login, the audit log, the local-caller checks and the public pages' guard
// all read the address here.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_router.hpp"

namespace quorvel::auth {

// The trusted reverse proxies: addresses or CIDR networks joined by ",".
// The environment variable, when set (even empty: then no proxy is trusted),
// is the installation's override; otherwise the settings-store key, read
// through the 30-second settings cache (absent or empty: the default, the
// two loopback addresses).
inline constexpr const char* TRUSTED_PROXIES_ENV = "QUORVEL_V2_TRUSTED_PROXIES";
inline constexpr const char* TRUSTED_PROXIES_KEY = "proxies_confiaveis";
inline constexpr const char* DEFAULT_TRUSTED_PROXIES = "127.0.0.1,::1";

// An IP network: version, the address bytes with the host bits cleared
// (4 or 16 used) and the prefix length.
struct Network {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  int prefix = 0;
};

// The network a text names: an IPv4 or IPv6 address (a network of one
// address) or a CIDR block whose host bits are ignored (10.1.2.3/8 is
// 10.0.0.0/8); nothing otherwise.
std::optional<Network> parse_network(std::string_view text);
// An address (blanks around it allowed) in the form the client address is
// given in: IPv4 dotted decimal, IPv6 compressed lower case (an IPv4-mapped
// one as "::ffff:10.1.2.3"), a zone dropped; nothing for a text that is no
// single address.
std::optional<std::string> canonical_address(std::string_view text);
// An address as proxies and servers write it, without the port written
// after it ("10.1.2.3:51234", "[2001:db8::1]:443"); brackets without a port
// are dropped too. A bare IPv6 address is taken whole: its last group is no
// port. Any other text comes back as it is.
std::string hop_address(const std::string& hop);
// Every item of a comma list that names a network, in order; the others are
// dropped without notice.
std::vector<Network> parse_networks(std::string_view list);
// Whether the address (blanks around it allowed) lies in one of the networks
// of its own IP version (an IPv4-mapped IPv6 address never matches an IPv4
// network); false for a text that is no address.
bool in_networks(std::string_view address, const std::vector<Network>& networks);
// The trusted proxy list in force (text, as described above).
std::string trusted_proxy_list();
bool trusted_proxy(std::string_view peer);
// The same against the list last read on a request path (or the environment
// and default before any), without ever reading the settings store: for the
// server's accept path.
bool trusted_proxy_without_store(std::string_view peer);

// The client's address. The peer as given ("" without one) unless the peer
// is a trusted proxy: then the X-Forwarded-For entries are walked from the
// right, skipping trusted proxies; the first other entry gives the answer in
// canonical form (IPv4 dotted decimal, IPv6 compressed lower case) when it is
// an IP address, written bare or with a port ("10.1.2.3:51234",
// "[2001:db8::1]:443", the port dropped), and the peer when it is anything
// else (a name). No entry, or only trusted ones: the peer. `proxies`
// replaces the list in force for one call.
std::string client_address(std::string_view peer, std::optional<std::string_view> x_forwarded_for,
                           std::optional<std::string_view> proxies = std::nullopt);
// Every X-Forwarded-For line of a request as one comma-joined list (a proxy
// may add its own line after the ones the caller sent); nothing without one.
std::optional<std::string> forwarded_for(const http::Request& request);
// The client address of a request by the rule above, over all its lines.
std::string client_address(const http::Request& request, std::optional<std::string_view> proxies = std::nullopt);
// Whether the request reached the proxy over HTTPS: X-Forwarded-Proto from a
// trusted proxy whose last entry (the nearest proxy's) is "https" in any case.
bool forwarded_https(const http::Request& request, std::optional<std::string_view> proxies = std::nullopt);
// Whether our cookies go out Secure on every answer (QUORVEL_V2_COOKIE_SECURE
// on); otherwise they are Secure on the requests that came over HTTPS
// (forwarded_https).
bool cookies_always_secure();
// Whether an address is a loopback one (127.0.0.0/8, ::1, their IPv4-mapped
// forms, or the name "localhost").
bool is_loopback_address(std::string_view address);
// Whether the client of a request (after the trusted-proxy rule) is this machine.
bool is_local_caller(std::string_view peer, std::optional<std::string_view> x_forwarded_for);
// The same over every X-Forwarded-For line of the request.
bool is_local_caller(const http::Request& request);

}  // namespace quorvel::auth
