// The registration and follow-up (cad_acomp) branches of the engine's
// request handler: the load page (page_cache false) that fills the stage
// table and, on its last page, publishes it in one transaction with the
// team cache and the "success" control; and the dashboard read (page_cache
// true) of the published team cache.
#pragma once

#include <optional>

#include "indicators/engine/load_request.hpp"

namespace quorvel::indicators {

// None when `page_cache` is neither true nor false (the handler goes on).
std::optional<http::Response> cad_acomp_dashboard_branch(const EngineRequest& req, Handles& handles);

inline constexpr const char* CAD_ACOMP_NOT_FINISHED = "Vinculo e acompanhamento ainda nao concluiu os dados brutos.";

}  // namespace quorvel::indicators
