// The indicator engine's own HTTP application: GET /health, POST /orvalis360
// and POST /orvalis360/carga-agendada, in the process mode the host chose.
// Built once per process by build_engine_app; the hosts (web program, load
// service) serve or mount it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "platform/http_router.hpp"
#include "platform/worker_pool.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

// Settings read once when the engine is built.
struct EngineSettings {
  std::string app_mode;               // APP_MODE
  std::string carga_agendada_api_url;  // CARGA_AGENDADA_API_URL
  long long carga_manual_default_timeout = 1800;  // seconds
  double carga_manual_sleep_seconds = 1.0;
  int carga_manual_workers = 1;       // never below 1
  ordered_json db_local;              // DB_LOCAL {host, port, dbname, user, password, sslmode}
  std::vector<std::string> cors_origins;  // ORVALIS_CORS_ORIGINS; none by default
};

// The data request handler (the dispatcher): called after the mode, body,
// team-scope and scheduled-load guards passed, inside the request's own
// engine state. `body` is the decoded JSON object.
using EngineHandler = std::function<http::Response(http::Request&, const ordered_json& body)>;

struct EngineOptions {
  EngineHandler handler;  // none: the request is refused as unavailable in this build
  // Status of the automatic load worker, for /health in load-side modes.
  std::function<ordered_json()> carga_scheduler_status;
  // The database configuration file content; none reads the configured file.
  std::optional<ordered_json> db_vars;
  // Cross-origin answers for ORVALIS_CORS_ORIGINS; the load service has none.
  bool cors = true;
};

// The process mode: ORVALIS_APP_MODE trimmed and lower-cased; absent, empty
// or unknown values take the host's own mode (the unknown case logged).
std::string resolve_app_mode(const char* env_value, std::string_view host_mode);
// DB_LOCAL from the configuration file's keys (dbhost, dbport, dbname, dbuser, dbpass, sslmode).
ordered_json db_local_from(const ordered_json& db_vars);
// Every setting of the engine; conversion errors of the variables throw.
EngineSettings read_engine_settings(std::string_view host_mode, const ordered_json& db_vars);

// The logger "orvalis" (INFO, standard error, "2026-01-31 08:00:00,123 [INFO] message").
std::shared_ptr<spdlog::logger> logger();

// The answer of a request that passed the guards while no dispatcher is built in.
http::Response unavailable_action_response();
// A request body as the request log writes it: only what names the request
// and its page keys, never search terms, filters, documents or team lists.
ordered_json redacted_request_log(const ordered_json& body);

// Builds the engine application for the host's mode ("public" or "scheduler").
std::unique_ptr<http::Application> build_engine_app(std::string_view host_mode, EngineOptions options = {});
// The settings of the application built last in this process.
std::shared_ptr<const EngineSettings> engine_settings();

// The pool of manual generations: max(1, CARGA_MANUAL_WORKERS) workers, one
// queue in submission order, created on first use. Queue work with `post`
// (not `submit`): queued generations run without the queuing request's
// engine state and get what they need as arguments.
worker_pool::Pool& manual_generation_executor();

}  // namespace quorvel::indicators
