// Signed cookie sessions.
//
// A request's session is a JSON object carried in one cookie: the payload,
// the time it was signed and an HMAC-SHA256 over both with the session
// secret. A cookie that is missing, malformed, badly signed or older than
// its lifetime gives an empty session; it is never an error.
//
// The middleware loads the session on the way in and, on the way out,
// issues the cookie again with a fresh time when the session is not empty,
// or clears it when a session that arrived non-empty leaves empty.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::session_cookie {

inline constexpr long DEFAULT_MAX_AGE_SECONDS = 1209600;  // 14 days

struct Options {
  std::string cookie_name = "session";
  std::string secret;  // signing key; must not be empty
  long max_age_seconds = DEFAULT_MAX_AGE_SECONDS;
  bool secure = false;  // always Secure
  // Also Secure for the requests it accepts (those that arrived over HTTPS).
  std::function<bool(const http::Request&)> secure_request;
  bool http_only = true;
  std::string same_site = "lax";
  std::string path = "/";
  // Seconds since the epoch (replaceable by tests).
  std::function<std::int64_t()> clock;
};

// "<payload>.<time>.<signature>", all cookie-safe characters.
std::string encode(const nlohmann::ordered_json& session, std::string_view secret, std::int64_t signed_at);
// The session of a cookie value, or none when the value is malformed, its
// signature does not verify, or it was signed more than `max_age_seconds`
// before `now` (or noticeably after it).
std::optional<nlohmann::ordered_json> decode(std::string_view cookie, std::string_view secret,
                                             long max_age_seconds, std::int64_t now);

// The request's session record (an object; created empty when the request
// has none yet, e.g. outside the middleware).
nlohmann::ordered_json& session(http::Request& request);
// The session when the request carries one, else null.
const nlohmann::ordered_json* find_session(const http::Request& request);

// The session layer. Throws std::invalid_argument for an empty secret.
http::Middleware middleware(Options options);

// Whether a setting text turns a flag on: "1", "true", "yes" or "on" after
// trimming and lower-casing.
bool flag_on(std::string_view value);

}  // namespace quorvel::session_cookie
