// The cross-site rule of the routes that a session cookie authenticates, and
// the anti-forgery token of the session.
//
// A request that changes state is refused when it declares itself cross-site
// (Sec-Fetch-Site present and neither "same-origin" nor "none") or carries
// an Origin other than its own (its Host, or X-Forwarded-Host when the peer
// is a trusted proxy).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::routing {

inline constexpr const char* ACESSO_NAO_AUTORIZADO = "Acesso não autorizado.";
inline constexpr const char* SESSAO_INVALIDA = "Sessão inválida. Atualize a página e tente novamente.";

// Whether the request comes from another site by the rule above.
bool cross_site_request(const http::Request& request);
// common::HttpError 403 "Acesso não autorizado." for a cross-site request.
void require_same_site(const http::Request& request);

// Whether the request carries the session's anti-forgery token, as the
// request value `csrf_token` or the header X-CSRF-Token (compared in
// constant time); false when the session has none.
bool csrf_token_valid(http::Request& request, const nlohmann::ordered_json& values);
// common::HttpError 403 "Sessão inválida. Atualize a página e tente novamente."
// unless csrf_token_valid.
void require_csrf_token(http::Request& request, const nlohmann::ordered_json& values);
// The anti-forgery token of the request's staff session, for a page that
// posts to checked routes; "" when the request has no session or no token.
std::string csrf_token_of(const http::Request& request);

namespace detail {

// "host[:port]" of an Origin value in lower case, the default port of its
// scheme left out; "" for "null" or a value without a host.
std::string origin_authority(std::string_view origin);

}  // namespace detail

}  // namespace quorvel::routing
