// The client address of a request: the peer, or the forwarded address when
// the peer is a trusted proxy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http_router.hpp"

namespace quorvel::auth {

// Setting with the trusted proxies: a comma list of addresses (default
// loopback "127.0.0.1,::1"; set but empty: none).
inline constexpr const char* TRUSTED_PROXIES_ENV = "QUORVEL_V2_TRUSTED_PROXIES";
bool trusted_proxy(std::string_view peer);
// The client's address: the peer, unless the peer is a trusted proxy and an
// X-Forwarded-For header is present; then the nearest address of the header
// that is not itself a trusted proxy (walking from the right). "" without a
// peer.
std::string client_address(std::string_view peer, std::optional<std::string_view> x_forwarded_for);
// Every X-Forwarded-For line of a request as one comma-joined list (a proxy
// may add its own line after the ones the caller sent); nothing without one.
std::optional<std::string> forwarded_for(const http::Request& request);
// The client address of a request by the rule above, over all its lines.
std::string client_address(const http::Request& request);
// Whether the request reached the proxy over HTTPS: X-Forwarded-Proto
// "https" from a trusted proxy.
bool forwarded_https(const http::Request& request);
// Whether an address is a loopback one (127.0.0.0/8, ::1, their IPv4-mapped
// forms, or the name "localhost").
bool is_loopback_address(std::string_view address);
// Whether the client of a request (after the trusted-proxy rule) is this machine.
bool is_local_caller(std::string_view peer, std::optional<std::string_view> x_forwarded_for);
// The same over every X-Forwarded-For line of the request.
bool is_local_caller(const http::Request& request);

}  // namespace quorvel::auth
