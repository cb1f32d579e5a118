// What the other subsystems hand the web shell before the application is
// built: their neighbour services and their route groups. Each subsystem
// fills its own entries; an empty entry behaves as "nothing to do / nothing
// known" as noted.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

using json = nlohmann::ordered_json;

// ----------------------------------------------------------------------------
// Neighbour services.
struct Services {
  // Update channel: the gate (empty or none: the request proceeds), the cached
  // update notice (empty: false) and the periodic check (empty: nothing).
  std::function<std::optional<http::Response>(const http::Request&)> update_gate_response;
  std::function<bool()> cached_update_available;
  std::function<void()> check_update_daily;
  // Funding-summary preparation: start (idempotent while running) and stop.
  std::function<void()> finance_cache_start;
  std::function<void()> finance_cache_stop;
  // The stop of the retries of PBF step ends kept while the database was away.
  std::function<void()> pbf_stage_ends_stop;
  // The wait for the real-time dashboard's shared reads still in flight.
  std::function<void()> realtime_reads_stop;
  // The wait for an update download that runs apart from its request to
  // write its end, once the stop cut its transfer.
  std::function<void()> update_download_stop;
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
// Adds the groups of the filled slots to `router`, in the slots' order; a
// route under a public prefix takes bodies of at most 64 KiB.
void include_route_groups(http::Router& router);

}  // namespace quorvel::web
