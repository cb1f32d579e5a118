// The web application of each worker process: its assembly (session cookie,
// route groups in their order, engine and service mounts, page templates,
// outer middleware, error pages, the shell's own routes and the start and
// stop handlers) and the per-application state its handlers share.
//
// Request layers, from the outside in: the error layer (internal error
// page), runtime_integrity_guard (public assets pass untouched; update gate;
// one-time setup transition; request connection scope; product headers),
// the session layer, the HTTP-error layer and the routing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"
#include "platform/templates.hpp"
#include "setup/status.hpp"
#include "web/shell/engine_mount.hpp"
#include "web/shell/periodic_tasks.hpp"

namespace quorvel::web {

using json = nlohmann::ordered_json;

inline constexpr const char* SESSION_COOKIE_NAME = "quorvel_aps_v2_session";
inline constexpr long SESSION_MAX_AGE_SECONDS = 1209600;

// For routes that take large bodies: 401 "Sessao nao autenticada." from the
// request's head when it carries no signed, unexpired session cookie naming
// a login (the handler still checks the session in full).
std::optional<http::EarlyRefusal> refuse_without_session(const http::Request& request);

// The login page's brand of each alias once read (pages.cpp): the page
// shows the one kept, however old, at once; one past its time is read again
// by the process's own refresh (refresh_login_brands), never by the page.
struct LoginBrands {
  struct Entry {
    json brand;
    std::chrono::steady_clock::time_point until;  // read again from then
    std::chrono::steady_clock::time_point asked;  // the page's last ask of it
  };
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
};

// How often the kept brands are looked at: those past their time (or about
// to be) are read again, each within its own short bound; those the page has
// not asked for in a long while go.
inline constexpr std::chrono::seconds LOGIN_BRAND_REFRESH_PAUSE{2};
void refresh_login_brands(LoginBrands& brands);

// Per-application state (one application per worker process).
struct AppState {
  std::shared_ptr<web::LegacyState> legacy = std::make_shared<web::LegacyState>();
  json v2_runtime;  // V2_RUNTIME

  mutable std::mutex mutex;
  std::optional<json> orvalis_carga_status;
  std::optional<json> carga_scheduler_status;
  std::unique_ptr<PeriodicTask> sia_catalog_maintenance;
  std::unique_ptr<PeriodicTask> update_checks;
  std::unique_ptr<PeriodicTask> session_purge;
  std::unique_ptr<PeriodicTask> login_brand_refresh;

  LoginBrands login_brands;

  // One-time setup transition of this process.
  std::atomic<bool> setup_runtime_ready{false};
  std::mutex setup_runtime_lock;
};

struct BuildOptions {
  // Test hooks: the installation state (default setup::installation_state),
  // or only the setup test (true: setup required, false: installed), and the
  // clock of the session cookie.
  std::function<setup::InstallState()> installation_state;
  std::function<bool()> setup_required;
  std::function<std::int64_t()> session_clock;
  // The periodic tasks' pauses (tests shorten them).
  std::chrono::milliseconds sia_catalog_pause = SIA_CATALOG_PAUSE;
  std::chrono::milliseconds update_check_pause = UPDATE_CHECK_PAUSE;
  std::chrono::milliseconds session_purge_pause = SESSION_PURGE_PAUSE;
};

// What the shell's pages, error pages, middleware and handlers share of one
// built application. Its routes and handlers hold it, so it lives as long
// as the application.
struct Shell {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::unique_ptr<templates::Engine> templates;
  std::function<setup::InstallState()> installation_state;
  std::function<bool()> setup_required;  // installation_state() is not `installed`
  std::weak_ptr<http::Application> app;
};

// Builds the web application of this process.
std::shared_ptr<http::Application> build_app(const BuildOptions& options = {});
// The state and template engine of an application built here.
AppState& state_of(const http::Application& app);
templates::Engine& templates_of(const http::Application& app);

}  // namespace quorvel::web
