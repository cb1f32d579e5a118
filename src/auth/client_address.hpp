// The client address of a request: the peer, or the forwarded address when
// the peer is a trusted proxy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
// Whether an address is a loopback one (127.0.0.0/8, ::1, their IPv4-mapped
// forms, or the name "localhost").
bool is_loopback_address(std::string_view address);
// Whether the client of a request (after the trusted-proxy rule) is this machine.
bool is_local_caller(std::string_view peer, std::optional<std::string_view> x_forwarded_for);

}  // namespace quorvel::auth
