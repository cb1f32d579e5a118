// The web application shell: assembly of the application (session cookie,
// route groups in their order, engine and service mounts, page templates,
// outer middleware, error pages, the shell's own routes), the entry, login
// and panel pages, the error pages, static and versioned assets, the health
// and session endpoints and the background tasks of each web process.
//
// Request layers, from the outside in: the error layer (internal error
// page), runtime_integrity_guard (public assets pass untouched; update gate;
// one-time setup transition; request connection scope; product headers),
// the session layer, the HTTP-error layer and the routing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_error.hpp"
#include "web/shell/engine_mount.hpp"
#include "platform/http_router.hpp"
#include "platform/templates.hpp"

namespace quorvel::web {

using json = nlohmann::ordered_json;

inline constexpr const char* SESSION_COOKIE_NAME = "quorvel_aps_v2_session";
inline constexpr long SESSION_MAX_AGE_SECONDS = 1209600;
inline constexpr const char* PRODUCT_HEADER = "X-Quorvel-Product";
inline constexpr const char* GENERATION_HEADER = "X-Quorvel-Generation";

// ----------------------------------------------------------------------------
// Neighbour services. Each later subsystem fills its own entries before the
// application is built; an empty entry behaves as "nothing to do / nothing
// known" as noted.
struct Services {
  // Update channel: the gate (empty or none: the request proceeds), the cached
  // update notice (empty: false) and the periodic check (empty: nothing).
  std::function<std::optional<http::Response>(const http::Request&)> update_gate_response;
  std::function<bool()> cached_update_available;
  std::function<void()> check_update_daily;
  // Funding-summary preparation: start (idempotent while running) and stop.
  std::function<void()> finance_cache_start;
  std::function<void()> finance_cache_stop;
  // SIA catalogue store clean-up: {"clientes": n, "falhas": n}.
  std::function<json()> limpar_catalogos;
  // Load service and load worker status records.
  std::function<json()> orvalis_carga_status;
  std::function<json()> carga_scheduler_status;
  // Messaging runtime: its status record and the inclusion of its routes and
  // start/stop handlers.
  std::function<json()> whatsapp_status;
  std::function<void(http::Application&)> include_whatsapp_runtime;
};
Services& services();

// ----------------------------------------------------------------------------
// Route groups of the other subsystems, added in this order.
inline constexpr std::array<std::string_view, 6> ROUTE_GROUP_SLOTS = {
    "setup", "routes", "realtime_publico", "pec_external", "pec_assistente", "update_channel"};
using GroupBuilder = std::function<http::RouteGroup()>;
// Fills a slot (std::invalid_argument for an unknown one).
void set_route_group(std::string_view slot, GroupBuilder builder);
void clear_route_groups();

// ----------------------------------------------------------------------------
// A task that runs `work` at once and then again `pause` after each run
// ended, on a thread of its own, until stopped. Failures of `work` are
// logged with `failure_text` and the loop goes on.
class PeriodicTask {
public:
  PeriodicTask(std::string thread_name, std::chrono::milliseconds pause, std::function<void()> work,
               std::string failure_text);
  ~PeriodicTask();  // stop()
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  // Ends the pause at once. A run in progress is given `grace` to finish;
  // after that the thread is left to end by itself (its result is dropped),
  // so stopping never holds up the process.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  std::uint64_t runs() const;

  struct State;

private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

inline constexpr std::chrono::seconds SIA_CATALOG_PAUSE{60};
inline constexpr std::chrono::seconds UPDATE_CHECK_PAUSE{900};

// Per-application state (one application per worker process).
struct AppState {
  std::shared_ptr<web::LegacyState> legacy = std::make_shared<web::LegacyState>();
  json v2_runtime;  // V2_RUNTIME

  mutable std::mutex mutex;
  std::optional<json> orvalis_carga_status;
  std::optional<json> carga_scheduler_status;
  std::unique_ptr<PeriodicTask> sia_catalog_maintenance;
  std::unique_ptr<PeriodicTask> update_checks;

  // One-time setup transition of this process.
  std::atomic<bool> setup_runtime_ready{false};
  std::mutex setup_runtime_lock;
};

struct BuildOptions {
  // Test hooks: the setup test (default setup::setup_required) and the
  // clock of the session cookie.
  std::function<bool()> setup_required;
  std::function<std::int64_t()> session_clock;
  // The periodic tasks' pauses (tests shorten them).
  std::chrono::milliseconds sia_catalog_pause = SIA_CATALOG_PAUSE;
  std::chrono::milliseconds update_check_pause = UPDATE_CHECK_PAUSE;
};

// Builds the web application of this process.
std::shared_ptr<http::Application> build_app(const BuildOptions& options = {});
// The state and template engine of an application built here.
AppState& state_of(const http::Application& app);
templates::Engine& templates_of(const http::Application& app);

// ----------------------------------------------------------------------------
// Menus, titles, error texts (module tables).
struct MenuItem {
  std::string page;
  std::string label;
  std::string icon;
};
const std::vector<MenuItem>& ADMIN_MENU();
const std::vector<MenuItem>& MANAGER_MENU();
std::vector<MenuItem> _manager_menu(const json& ctx);
std::string _page_display_title(const json& ctx, const std::string& current_page, const std::string& config);
int access_level(const json& ctx);

struct ErrorTexts {
  std::string titulo, icone, tom, mensagem;
};
const ErrorTexts& _error_texts(int status);
inline constexpr const char* _DETALHE_PADRAO_403 = "Acesso não autorizado.";

// Error page decisions.
bool _pede_pagina_html(const http::Request& request);

// ----------------------------------------------------------------------------
// Static assets.
const std::set<std::string>& ALLOWED_STATIC_EXTS();
const std::set<std::string>& COMPRESSIBLE_STATIC_EXTS();
const std::set<std::string>& CACHEABLE_STATIC_EXTS();
// Media type of a suffix ("" for none).
std::string static_media_type(const std::string& suffix);
inline constexpr std::uintmax_t MEMORY_STATIC_MAX_BYTES = 4194304;

bool _is_public_asset_request(std::string_view path);
bool _client_accepts_gzip(const http::Request& request);
// The file inside the public folder, or common::HttpError 404 "Arquivo não encontrado.".
std::filesystem::path _resolve_public_path(const std::string& asset_path);
// The file's bytes through the per-process memo (256 entries, least recently
// used evicted) keyed by path, modification time (ns) and size.
std::shared_ptr<const std::string> _read_static_cached(const std::string& path, long long mtime_ns,
                                                       std::uintmax_t size);
http::Response _static_response(const http::Request& request, const std::filesystem::path& file,
                                const std::string& suffix);
// "Thu, 01 Jan 2026 00:00:00 GMT".
std::string http_date(long long seconds_since_epoch);

// ----------------------------------------------------------------------------
// Health.
// Whether the caller may see the internal members of the health record: a
// local caller (after the trusted-proxy rule) or a logged-in administrator.
bool health_details_allowed(http::Request& request);
json _health_selvan_status(const AppState& state);

}  // namespace quorvel::web
