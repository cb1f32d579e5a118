#include "web/shell/middleware.hpp"

#include <mutex>
#include <string>

#include "auth/server_sessions.hpp"
#include "config/bootstrap.hpp"
#include "config/version.hpp"
#include "db/db.hpp"
#include "platform/session_cookie.hpp"
#include "setup/routes.hpp"
#include "web/shell/app.hpp"
#include "web/shell/engine_mount.hpp"
#include "web/shell/error_pages.hpp"
#include "web/shell/services.hpp"
#include "web/shell/static_assets.hpp"

namespace quorvel::web {

using http::Request;
using http::Response;

namespace {

constexpr const char* PRODUCT_HEADER = "X-Quorvel-Product";
constexpr const char* GENERATION_HEADER = "X-Quorvel-Generation";

// Once the setup is no longer required, starts what waited for it (the
// funding-summary preparation), once per process. Until then the request
// goes to a worker (it is on the I/O thread when its route never blocks):
// the check and the start may wait.
void _ensure_runtime_after_setup(Shell& shell) {
  AppState& state = *shell.state;
  if (state.setup_runtime_ready.load()) return;
  http::hand_to_worker();
  if (shell.setup_required()) return;
  std::lock_guard lock(state.setup_runtime_lock);
  if (state.setup_runtime_ready.load()) return;
  if (auto& start = services().finance_cache_start) start();
  state.setup_runtime_ready.store(true);
}

bool is_health_path(const std::string& path) { return path == "/health-selvan" || path == "/health-v2"; }

// A packaged asset, or a public file the catch-all serves: neither needs
// anything of the session, the update state or the database.
bool public_file(const Shell& shell, const Request& request) {
  if (_is_public_asset_request(request.path)) return true;
  auto app = shell.app.lock();
  return app && _is_public_file_request(request, app->router());
}

// A logout ends the session its cookie names whether or not the database
// can tell it alive.
bool is_logout_path(const std::string& path) { return path == "/login/logout"; }

}  // namespace

http::Middleware runtime_integrity_guard(std::shared_ptr<Shell> shell) {
  return [shell](Request& request, const http::Next& next) {
    if (public_file(*shell, request)) return next(request);
    if (auto& gate = services().update_gate_response) {
      if (auto held = gate(request)) return std::move(*held);
    }
    _ensure_runtime_after_setup(*shell);
    if (request.path == "/setup" && request.method == "POST") {
      std::weak_ptr<http::Application> app = shell->app;
      std::shared_ptr<LegacyState> legacy = shell->state->legacy;
      request.state[setup::BACKEND_REFRESH_STATE] = setup::BackendRefresh([app, legacy] {
        auto a = app.lock();
        if (!a) return json{{"orvalis", ""}, {"selvan", json::object()}};
        return refresh_backend_routes(*a, legacy);
      });
    }
    Response response = [&] {
      db::RequestConnectionScope scope;
      return next(request);
    }();
    response.headers.set(PRODUCT_HEADER, std::string(config::PRODUCT_ID));
    response.headers.set(GENERATION_HEADER, "v2");
    return response;
  };
}

void apply_security_headers(const Request& request, Response& response) {
  const std::string type = response.headers.value("content-type");
  const bool html = type.rfind("text/html", 0) == 0;
  const bool own_rules = response.headers.has("x-frame-options") || response.headers.has("content-security-policy") ||
                         response.headers.has("referrer-policy") || response.headers.has("x-content-type-options");
  if (html && !own_rules) {
    response.headers.set("X-Content-Type-Options", "nosniff");
    response.headers.set("X-Frame-Options", "SAMEORIGIN");
    response.headers.set("Content-Security-Policy", "frame-ancestors 'self'");
    response.headers.set("Referrer-Policy", "same-origin");
  }
  if (response.headers.has("cache-control") || _is_public_asset_request(request.path)) return;
  const auto* session = session_cookie::find_session(request);
  const bool logged_in = session && session->is_object() && !session->empty();
  if (logged_in || request.path.rfind("/api/", 0) == 0) response.headers.set("Cache-Control", "no-store");
}

http::Middleware security_headers() {
  return [](Request& request, const http::Next& next) {
    Response response = next(request);
    apply_security_headers(request, response);
    return response;
  };
}

http::Middleware session_guard(std::shared_ptr<Shell> shell) {
  return [shell](Request& request, const http::Next& next) {
    if (!public_file(*shell, request)) {
      const json* stored = session_cookie::find_session(request);
      // Before the installation is complete there is no session table to ask.
      if (stored && auth::claims_login(*stored) && !shell->setup_required()) {
        http::hand_to_worker();  // the session is asked of the database
        bool alive = true;
        try {
          alive = auth::server_session_alive(*stored);
        } catch (const std::exception& e) {
          // With the database server gone the health answer is still given
          // (it trusts nothing of the session then) and a logout still ends
          // the session; anything else fails as the outage it is.
          if (!database_unavailable(&e) || !(is_health_path(request.path) || is_logout_path(request.path))) throw;
        }
        if (!alive) session_cookie::session(request) = json::object();
      }
    }
    return next(request);
  };
}

}  // namespace quorvel::web
