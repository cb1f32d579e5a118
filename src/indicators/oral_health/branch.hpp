// The oral-health branches of the engine's request handler: the load page
// and the cached dashboard read (origem "dashboard"), and the nominal list
// with its CSV export (origem "nominal").
#pragma once

#include <optional>

#include "indicators/engine/load_request.hpp"

namespace quorvel::indicators {

// None when `page_cache` is neither true nor false (the handler goes on).
std::optional<http::Response> saude_bucal_dashboard_branch(const EngineRequest& req, Handles& handles);
http::Response saude_bucal_nominal_branch(const EngineRequest& req, Handles& handles);

}  // namespace quorvel::indicators
