// The device cookie of staff sign-ins: a browser that signed in as a login of
// a client gets a long-lived token proving it, and its later tries of that
// same login wait in the known lane (login_lanes), apart from floods of
// tries that look like any other address.
//
// A token is "<issued at>.<signature>": seconds since the epoch and the
// lower-case hexadecimal HMAC-SHA256 of (alias, login, issued at) under a key
// drawn from the installation's secret. It names neither the login nor the
// client; it only verifies against the alias and login a try types. The
// cookie holds a token for every login that signed in on the browser within
// a token's life, newest first and separated by '~', so that the staff who
// share a computer (a unit's reception) each keep theirs: up to
// DEVICE_TOKENS_KEPT, about 3 KB, what one cookie carries safely beside the
// session cookie through the reverse proxies' 8 KB request lines (past it
// the oldest goes). A token that does not verify, is expired or is
// malformed is simply not there; it is never an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::auth {

inline constexpr const char* DEVICE_COOKIE_NAME = "quorvel_aps_v2_device";
inline constexpr std::int64_t DEVICE_TOKEN_MAX_AGE_SECONDS = 180LL * 24 * 60 * 60;
inline constexpr std::size_t DEVICE_TOKENS_KEPT = 40;  // tokens in one cookie, newest first

// Seconds since the epoch: the clock tokens are issued and checked by.
std::int64_t device_clock_now();

// The token of a sign-in as `login` of client `alias` at `issued_at`.
std::string device_token(std::string_view secret, std::string_view alias, std::string_view login,
                         std::int64_t issued_at);
// Whether `token` was issued for exactly `alias` and `login` under `secret`
// no more than DEVICE_TOKEN_MAX_AGE_SECONDS before `now` (nor noticeably
// after it).
bool device_token_valid(std::string_view token, std::string_view secret, std::string_view alias,
                        std::string_view login, std::int64_t now);

// Whether one of the tokens of a cookie value is valid for `alias` and `login`.
bool device_cookie_admits(std::string_view cookie, std::string_view secret, std::string_view alias,
                          std::string_view login, std::int64_t now);
// The first token of a cookie value valid for `alias` and `login`; nothing when none is.
std::optional<std::string> device_cookie_token(std::string_view cookie, std::string_view secret,
                                               std::string_view alias, std::string_view login, std::int64_t now);
// The cookie value after a sign-in as `login` of `alias` at `now`: its new
// token first, then the unexpired tokens of the other sign-ins the cookie
// held, up to DEVICE_TOKENS_KEPT in all.
std::string device_cookie_after_sign_in(std::string_view cookie, std::string_view secret, std::string_view alias,
                                        std::string_view login, std::int64_t now);

}  // namespace quorvel::auth
