// The indicator engine and the BPA-I and RAAS generation services as the web
// program reaches them. The engine is loaded lazily: its two forwarding
// routes (GET /health, POST /orvalis360) stay mounted whether or not it
// loads, and every request to them looks the engine up anew, loading it
// again after a failed attempt. POST /orvalis360 is authorised here (session,
// request kind, panel, client base, page permission) and its team lists are
// replaced by the session's own before the engine sees the body.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

// The engine's application as the web program sees it.
struct OrvalisEngine {
  std::vector<http::Route> routes;  // its route table, in order
  // Report key -> "orvalis_360" / "tarnel_360"; may be empty.
  std::function<std::string(const std::string& report)> painel_por_report;
};

// Loads the engine (mode "public" in the web program); throws with the
// reason when it cannot. Each call must build afresh: nothing a failed call
// left behind may be reused.
using OrvalisLoader = std::function<std::shared_ptr<const OrvalisEngine>()>;
// A generation service ("bpai", "raas"): its route table; throws when it
// cannot be loaded.
using ServiceLoader = std::function<std::vector<http::Route>()>;

// The engine and service loaders of this build (set by the program before
// the application is built). Without a loader the component counts as not
// loadable.
void set_orvalis_loader(OrvalisLoader loader);
void set_service_loader(const std::string& name, ServiceLoader loader);

inline constexpr const char* ORVALIS_UNAVAILABLE = "Servico do Orvalis ainda indisponivel. Verifique /health-selvan.";
inline constexpr const char* ENDPOINT_UNAVAILABLE = "Endpoint do Orvalis indisponivel.";

// Per-application state of these mounts.
struct LegacyState {
  mutable std::mutex mutex;
  std::shared_ptr<const OrvalisEngine> orvalis_legacy_app;     // absent until loaded
  std::optional<std::string> orvalis_import_error;             // absent before the first attempt
  std::optional<nlohmann::ordered_json> selvan_backend_import_errors;

  std::shared_ptr<const OrvalisEngine> engine() const;
  std::optional<std::string> import_error() const;
  std::optional<nlohmann::ordered_json> backend_errors() const;
  // What the setup refresh clears before mounting again.
  void clear();
};

// Mounting (called by the application assembly, and again by the setup
// refresh; a route already present with the same path and methods is not
// added twice).
void include_orvalis_routes(http::Application& app, const std::shared_ptr<LegacyState>& state);
void include_selvan_backend_routes(http::Application& app, const std::shared_ptr<LegacyState>& state);
// After a setup run: forgets the loaded engine and the recorded load failures,
// mounts both again (so the next use reads the new configuration) and returns
// {"orvalis": the engine's load failure or "", "selvan": the services' load
// failures by name}.
nlohmann::ordered_json refresh_backend_routes(http::Application& app, const std::shared_ptr<LegacyState>& state);

namespace detail {

// Copies the routes of `source` whose path is in `allowed_paths` ahead of the
// catch-all of `app`, in their order; a route whose path and methods (in any
// order) are already there is not added again.
void _append_routes_once(http::Application& app, const std::vector<http::Route>& source,
                         const std::set<std::string>& allowed_paths);

}  // namespace detail

}  // namespace quorvel::web
