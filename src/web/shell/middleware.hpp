// The outer request middleware of the application (it wraps the session
// layer): public assets pass untouched; every other request may be held by
// the update gate, triggers the one-time setup transition of the process,
// runs inside a request connection scope and gets the product headers.
#pragma once

#include <memory>

#include "platform/http_router.hpp"

namespace quorvel::web {

struct Shell;

http::Middleware runtime_integrity_guard(std::shared_ptr<Shell> shell);

// Default security headers of an answer. An HTML answer whose route set none
// of its own gets nosniff, SAMEORIGIN framing (also as CSP frame-ancestors)
// and the same-origin referrer rule; an answer without a cache rule of its
// own is not stored when it may carry personal data (a logged-in session's
// answers and every /api/ answer).
void apply_security_headers(const http::Request& request, http::Response& response);
// The outermost layer that applies them.
http::Middleware security_headers();
// Inside the session layer: a session that claims a logged-in user but whose
// session id the own database no longer knows (logged out, password changed,
// user deactivated, idle too long) is emptied, so the request counts as not
// logged in and the cookie is cleared. Public assets are not checked.
http::Middleware session_guard(std::shared_ptr<Shell> shell);

}  // namespace quorvel::web
