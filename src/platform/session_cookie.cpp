/*
 * Turns a JSON session into signed cookie text and back, and wraps request handling in both steps.
 * On the way in the middleware decodes the cookie and puts a non-empty session into request.state
 * under one key, where session and find_session reach it; once the next handler returns, it reads
 * the same slot and sets, clears or leaves the cookie. Nothing here keeps a session between
 * requests: the cookie carries all of it.
 */
#include "platform/session_cookie.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <stdexcept>

#include "platform/ascii.hpp"
#include "platform/json.hpp"

namespace quorvel::session_cookie {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStateKey = "session";
// A cookie signed this far in the future is refused too (clock skew allowance).
constexpr std::int64_t kFutureSkewSeconds = 300;

// Writes no padding, so a tail of one byte gives two characters and a tail of two gives three:
// "{}" becomes "e30".
std::string b64url_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == data.size()) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == data.size()) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> b64url_decode(std::string_view text) {
  // One character beyond a multiple of four carries only 6 bits, too few for a byte, so no encoded
  // text has this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(pos);
    bits += 6;
    // For "e30", 12 bits give '{' and leave 4, then 10 bits give '}' and leave 2, which are
    // dropped. Older bits stay in acc, but the mask keeps them out of the byte.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string signature(std::string_view secret, std::string_view signed_part) {
  // Keeps these signatures apart from other HMACs made with the same secret. Changing it makes
  // every cookie already issued fail to verify.
  static constexpr std::string_view kContext = "quorvel-session-cookie\n";
  std::string message;
  message.reserve(kContext.size() + signed_part.size());
  message.append(kContext).append(signed_part);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &len)) {
    throw std::runtime_error("falha ao assinar a sessao");
  }
  return b64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), len));
}

std::optional<std::int64_t> parse_seconds(std::string_view text) {
  // Eighteen digits stay below the int64 limit of about 9.2e18, so the sum cannot overflow. Signs
  // and blanks are refused as non-digits.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Wall clock, not a steady one: the signed time must still mean the same after a restart.
std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

http::CookieOptions cookie_options(const Options& o, const http::Request& request) {
  http::CookieOptions c;
  c.max_age = o.max_age_seconds;
  c.path = o.path;
  c.secure = o.secure || (o.secure_request && o.secure_request(request));
  c.http_only = o.http_only;
  c.same_site = o.same_site;
  return c;
}

}  // namespace

std::string encode(const nlohmann::ordered_json& session, std::string_view secret, std::int64_t signed_at) {
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default one would throw.
  std::string signed_part = b64url_encode(session.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  signed_part += '.';
  signed_part += std::to_string(signed_at);
  std::string out = signed_part;
  out += '.';
  out += signature(secret, signed_part);
  return out;
}

std::optional<nlohmann::ordered_json> decode(std::string_view cookie, std::string_view secret, long max_age_seconds,
                                             std::int64_t now) {
  // Splits from the right: the last dot starts the signature, the one before it the time. Neither
  // base64url nor digits contain a dot, so the cut is unambiguous.
  auto last = cookie.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  std::string_view signed_part = cookie.substr(0, last);
  std::string_view given = cookie.substr(last + 1);
  auto middle = signed_part.rfind('.');
  if (middle == std::string_view::npos) return std::nullopt;

  std::string expected = signature(secret, signed_part);
  // The comparison takes the same time wherever the texts differ, and needs equal lengths, hence
  // the size test first. The time and payload are parsed only after it passes.
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  auto signed_at = parse_seconds(signed_part.substr(middle + 1));
  if (!signed_at) return std::nullopt;
  // With a lifetime of 1209600 an age of exactly 1209600 s still passes and 1209601 does not; a
  // time 300 s ahead passes and 301 does not.
  if (now - *signed_at > max_age_seconds || *signed_at - now > kFutureSkewSeconds) return std::nullopt;

  auto payload = b64url_decode(signed_part.substr(0, middle));
  if (!payload) return std::nullopt;
  auto parsed = quorvel::json::parse_or_discarded(*payload);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

nlohmann::ordered_json& session(http::Request& request) {
  auto& slot = request.state[std::string(kStateKey)];
  // The cast gives null for a new slot and for one holding another type; either is then
  // overwritten with an empty object.
  if (auto* existing = std::any_cast<nlohmann::ordered_json>(&slot)) return *existing;
  slot = nlohmann::ordered_json::object();
  return *std::any_cast<nlohmann::ordered_json>(&slot);
}

const nlohmann::ordered_json* find_session(const http::Request& request) {
  auto it = request.state.find(std::string(kStateKey));
  if (it == request.state.end()) return nullptr;
  return std::any_cast<nlohmann::ordered_json>(&it->second);
}

http::Middleware middleware(Options options) {
  if (options.secret.empty()) throw std::invalid_argument("segredo de sessao vazio");
  if (!options.clock) options.clock = system_seconds;
  auto shared = std::make_shared<const Options>(std::move(options));
  return [shared](http::Request& request, const http::Next& next) {
    const Options& o = *shared;
    nlohmann::ordered_json loaded = nlohmann::ordered_json::object();
    if (auto raw = request.cookie(o.cookie_name)) {
      if (auto s = decode(*raw, o.secret, o.max_age_seconds, o.clock())) loaded = std::move(*s);
    }
    // Must be read before `loaded` is moved from. A refused cookie counts as arriving empty.
    bool arrived_non_empty = !loaded.empty();
    // An empty session is created only when a handler asks for it.
    if (arrived_non_empty) session(request) = std::move(loaded);

    http::Response response = next(request);

    const nlohmann::ordered_json* leaving = find_session(request);
    // The clock is read again here, so each answered request with a non-empty session restarts its
    // lifetime. A session that was empty at both ends touches no cookie, and an exception from
    // `next` skips this step.
    if (leaving && leaving->is_object() && !leaving->empty()) {
      response.set_cookie(o.cookie_name, encode(*leaving, o.secret, o.clock()), cookie_options(o, request));
    } else if (arrived_non_empty) {
      response.delete_cookie(o.cookie_name, cookie_options(o, request));
    }
    return response;
  };
}

bool flag_on(std::string_view value) {
  const std::string v = ascii::lower(ascii::trim(value));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

}  // namespace quorvel::session_cookie
