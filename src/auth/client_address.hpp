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

}  // namespace quorvel::auth
