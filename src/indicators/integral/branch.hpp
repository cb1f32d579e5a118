// The integral follow-up branches of the engine's request handler: the
// dashboard origin (a load page that drives one page of a generation, or a
// read of the published dashboard) and the nominal origin (the list, or its
// CSV export).
#pragma once

#include <optional>

#include "indicators/engine/load_request.hpp"

namespace quorvel::indicators {

std::optional<http::Response> integral_dashboard_branch(const EngineRequest& req, Handles& handles);
std::optional<http::Response> integral_nominal_branch(const EngineRequest& req, Handles& handles);

// Hands the load publication the operation that publishes a held special
// integral generation once the whole load is published.
void install_integral_publication();

}  // namespace quorvel::indicators
