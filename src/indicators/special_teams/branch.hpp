// The engine's request branch of the per-person special reports: the
// one-request load of R1 to R6, P1 to P6 and CR1 to CR4 (origem "dashboard",
// page_cache false) and the cached read of R1, which follows the C1 rows
// (page_cache true). Other requests go on to the care-line branch.
#pragma once

#include <optional>

#include "indicators/engine/load_request.hpp"

namespace quorvel::indicators {

std::optional<http::Response> ribeirinha_dashboard_branch(const EngineRequest& req, Handles& handles);

// Lends the per-person report registry to the care-line dashboard and list
// (configuration and score of each report) and completes their served
// summaries with the teams that have no data. Idempotent.
void instalar_relatorios_por_pessoa();

}  // namespace quorvel::indicators
