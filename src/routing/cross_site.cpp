/*
 * Decides whether a request may act for a logged-in session, through two independent checks that
 * each refuse with a 403. One compares the browser's site headers with the host the request was
 * addressed to, after both are brought to a lower-case form without default ports. The other
 * compares the session's stored token with the one sent in the request values or, failing that, in
 * a header. No state is kept between calls: the session is looked up from the request each time.
 */
#include "routing/cross_site.hpp"

#include <openssl/crypto.h>

#include "auth/client_address.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "platform/ascii.hpp"
#include "platform/session_cookie.hpp"

namespace quorvel::routing {

namespace {

// "host[:port]" in lower case without the given default port.
std::string authority_without_port(std::string authority, std::string_view default_port) {
  authority = ascii::lower(ascii::trim(authority));
  const auto colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  // The colon must come after any closing bracket, or the colons inside an IPv6 address would be
  // taken for a port separator: "[::1]" stays as it is, while "[::1]:443" with default "443"
  // becomes "[::1]".
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
      authority.substr(colon + 1) == default_port) {
    authority.resize(colon);
  }
  return authority;
}

std::string own_authority(const http::Request& request) {
  std::string host = request.headers.value("host");
  if (auth::trusted_proxy(request.peer_address)) {
    if (auto forwarded = request.header("x-forwarded-host")) {
      // Only the first entry of a comma-separated list counts; without a comma, find gives npos
      // and substr takes the whole value. An empty first entry leaves Host in force.
      std::string first = ascii::trim(forwarded->substr(0, forwarded->find(',')));
      if (!first.empty()) host = first;
    }
  }
  return host;
}

}  // namespace

namespace detail {

std::string origin_authority(std::string_view origin) {
  const std::string text = ascii::lower(ascii::trim(origin));
  const auto scheme_end = text.find("://");
  // An Origin of "null" has no "://" and ends here; cross_site_request treats the empty result as
  // another site.
  if (scheme_end == std::string::npos) return "";
  const std::string scheme = text.substr(0, scheme_end);
  std::string authority = text.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty()) return "";
  return authority_without_port(authority, scheme == "https" ? "443" : "80");
}

}  // namespace detail

bool cross_site_request(const http::Request& request) {
  if (auto site = request.header("sec-fetch-site")) {
    const std::string value = ascii::lower(ascii::trim(*site));
    // "same-site" is refused as well, so a sibling subdomain does not pass. An absent header
    // decides nothing and leaves the matter to the Origin test.
    if (value != "same-origin" && value != "none") return true;
  }
  if (auto origin = request.header("origin")) {
    const std::string theirs = detail::origin_authority(*origin);
    const std::string own = own_authority(request);
    if (theirs.empty() || own.empty()) return true;
    if (theirs != authority_without_port(own, "80") && theirs != authority_without_port(own, "443")) return true;
  }
  return false;
}

void require_same_site(const http::Request& request) {
  if (cross_site_request(request)) throw common::HttpError(403, ACESSO_NAO_AUTORIZADO);
}

bool csrf_token_valid(http::Request& request, const nlohmann::ordered_json& values) {
  const auto* session = session_cookie::find_session(request);
  if (!session || !session->is_object()) return false;
  auto stored = session->find("token");
  // An empty stored token must fail here: a request that sends nothing would otherwise equal it in
  // the comparison below.
  if (stored == session->end() || !stored->is_string() || stored->get_ref<const std::string&>().empty()) return false;
  const std::string& expected = stored->get_ref<const std::string&>();
  std::string sent;
  // An empty field (a form posted without one) leaves the header to speak.
  if (values.is_object() && values.contains("csrf_token") && values["csrf_token"].is_string()) {
    sent = values["csrf_token"].get<std::string>();
  }
  if (sent.empty()) {
    if (auto header = request.header("x-csrf-token")) sent = std::string(*header);
  }
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // buffers.
  return sent.size() == expected.size() && CRYPTO_memcmp(sent.data(), expected.data(), sent.size()) == 0;
}

std::string csrf_token_of(const http::Request& request) {
  const auto* session = session_cookie::find_session(request);
  if (!session || !session->is_object()) return "";
  auto stored = session->find("token");
  return stored != session->end() && stored->is_string() ? stored->get<std::string>() : std::string();
}

void require_csrf_token(http::Request& request, const nlohmann::ordered_json& values) {
  if (!csrf_token_valid(request, values)) throw common::HttpError(403, SESSAO_INVALIDA);
}

}  // namespace quorvel::routing
