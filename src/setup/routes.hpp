// Setup wizard: the browser side. GET /setup (the wizard page), POST /setup
// (the setup run) and GET /setup/status (the installation status). They read
// no session login: before the setup there is nobody to log in.
//
// POST /setup is accepted from this computer (the client address after the
// trusted-proxy rule is loopback); from anywhere else it must also carry the
// one-time installation code (field `setup_code`), or it answers 403. Once
// the installation is complete the wizard sends browsers to the login page
// and POST /setup only re-attaches the engine and service routes.
//
// Callers that are neither local nor a logged-in administrator see the
// installation status without its paths, settings and failure texts.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::setup {

inline constexpr const char* SETUP_HTML = "setup.html";
inline constexpr const char* LOGIN_URL = "./login?cliente=admin";
inline constexpr const char* PEDIDO_DE_OUTRO_SITE = "Pedido de outro site recusado.";

// Re-attaches the engine and service routes of the application that took the
// request and returns {orvalis, selvan}. The web shell puts one under this
// key of the request state; without one nothing is re-attached.
using BackendRefresh = std::function<nlohmann::ordered_json()>;
inline constexpr const char* BACKEND_REFRESH_STATE = "setup.backend_refresh";

http::Response setup_page(http::Request& request);
http::Response setup_submit(http::Request& request);
http::Response setup_status(http::Request& request);
// The three routes (no prefix).
http::RouteGroup router();

namespace detail {
// The installation status as a caller without privileges sees it: the flags,
// the missing tables and env_ready only.
nlohmann::ordered_json public_status(const nlohmann::ordered_json& status);
}  // namespace detail

}  // namespace quorvel::setup
