#include "auth/device_token.hpp"

#include <chrono>
#include <vector>

#include "platform/digest.hpp"

namespace quorvel::auth {

namespace {

constexpr std::int64_t CLOCK_SLACK_SECONDS = 300;  // a token issued this far "ahead" still counts
// A token is at most 12 digits, a dot and 64 hex digits; with its separator, 78.
constexpr std::size_t MAX_COOKIE_BYTES = DEVICE_TOKENS_KEPT * 78;  // longer values are no cookie of ours

// The signing key of device tokens, apart from the session cookie's.
std::string device_key(std::string_view secret) { return digest::hmac_sha256(secret, "quorvel device cookie v1"); }

// Each field with its length first, so that no two (alias, login) pairs sign the same text.
std::string signed_text(std::string_view alias, std::string_view login, std::int64_t issued_at) {
  std::string out = std::to_string(alias.size());
  out += ':';
  out += alias;
  out += std::to_string(login.size());
  out += ':';
  out += login;
  out += std::to_string(issued_at);
  return out;
}

// The issue time of a well-formed token (digits, a dot, 64 hex digits), else -1.
std::int64_t issued_at_of(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 12 || token.size() - dot - 1 != 64) return -1;
  std::int64_t v = 0;
  for (char c : token.substr(0, dot)) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  for (char c : token.substr(dot + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return -1;
  }
  return v;
}

bool unexpired(std::int64_t issued_at, std::int64_t now) {
  return issued_at >= 0 && issued_at <= now + CLOCK_SLACK_SECONDS && now - issued_at <= DEVICE_TOKEN_MAX_AGE_SECONDS;
}

std::vector<std::string_view> tokens_of(std::string_view cookie) {
  std::vector<std::string_view> out;
  if (cookie.size() > MAX_COOKIE_BYTES) return out;
  while (!cookie.empty()) {
    const auto sep = cookie.find('~');
    out.push_back(cookie.substr(0, sep));
    if (sep == std::string_view::npos) break;
    cookie.remove_prefix(sep + 1);
  }
  return out;
}

}  // namespace

std::int64_t device_clock_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string device_token(std::string_view secret, std::string_view alias, std::string_view login,
                         std::int64_t issued_at) {
  return std::to_string(issued_at) + "." +
         digest::hmac_sha256_hex(device_key(secret), signed_text(alias, login, issued_at));
}

bool device_token_valid(std::string_view token, std::string_view secret, std::string_view alias,
                        std::string_view login, std::int64_t now) {
  const std::int64_t issued_at = issued_at_of(token);
  if (!unexpired(issued_at, now)) return false;
  return digest::constant_time_equal(token, device_token(secret, alias, login, issued_at));
}

std::optional<std::string> device_cookie_token(std::string_view cookie, std::string_view secret,
                                               std::string_view alias, std::string_view login, std::int64_t now) {
  for (std::string_view token : tokens_of(cookie)) {
    if (device_token_valid(token, secret, alias, login, now)) return std::string(token);
  }
  return std::nullopt;
}

bool device_cookie_admits(std::string_view cookie, std::string_view secret, std::string_view alias,
                          std::string_view login, std::int64_t now) {
  return device_cookie_token(cookie, secret, alias, login, now).has_value();
}

std::string device_cookie_after_sign_in(std::string_view cookie, std::string_view secret, std::string_view alias,
                                        std::string_view login, std::int64_t now) {
  std::string out = device_token(secret, alias, login, now);
  std::size_t kept = 1;
  for (std::string_view token : tokens_of(cookie)) {
    if (kept >= DEVICE_TOKENS_KEPT) break;
    if (!unexpired(issued_at_of(token), now) || device_token_valid(token, secret, alias, login, now)) continue;
    out += '~';
    out += token;
    ++kept;
  }
  return out;
}

}  // namespace quorvel::auth
