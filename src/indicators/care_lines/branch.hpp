// The care-line branches of the engine's request handler: the load page of
// C4 to C7 and the cached dashboard read (origem "dashboard"), and the
// nominal list with its CSV export (origem "nominal"). The per-person
// special reports share the read and the list once their registry is
// installed; their own load belongs to that registry.
#pragma once

#include <optional>

#include "indicators/engine/load_request.hpp"

namespace quorvel::indicators {

// None when the handler should go on: `page_cache` neither true nor false,
// or a report this build does not serve here.
std::optional<http::Response> linha_cuidado_dashboard_branch(const EngineRequest& req, Handles& handles);
std::optional<http::Response> linha_cuidado_nominal_branch(const EngineRequest& req, Handles& handles);

}  // namespace quorvel::indicators
