// The C1, C2 and C3 branches of the engine's request handler: the load page
// and the cached dashboard read (origem "dashboard"), and the nominal lists
// with their CSV exports (origem "nominal", C1 and its riverside twin R1).
#pragma once

#include <optional>

#include "indicators/engine/load_request.hpp"

namespace quorvel::indicators {

// None when `page_cache` is neither true nor false (the handler goes on).
std::optional<http::Response> c1_dashboard_branch(const EngineRequest& req, Handles& handles);
std::optional<http::Response> c2_dashboard_branch(const EngineRequest& req, Handles& handles);
std::optional<http::Response> c3_dashboard_branch(const EngineRequest& req, Handles& handles);

http::Response c1_nominal_branch(const EngineRequest& req, Handles& handles);
http::Response c2_nominal_branch(const EngineRequest& req, Handles& handles);
http::Response c3_nominal_branch(const EngineRequest& req, Handles& handles);

}  // namespace quorvel::indicators
