// The overall (geral) report request: the overall dashboard through its
// cache with the update controls of every report, and, on the scheduled-load
// route with `mark_full_load_complete`, the completion of a full load, all
// in one transaction of one own-database connection.
#pragma once

#include "indicators/engine/load_request.hpp"
#include "platform/http_router.hpp"

namespace quorvel::indicators {

// `populacao_ibge` is the request's IBGE population.
http::Response geral_dashboard_request(const EngineRequest& req, long long populacao_ibge);

}  // namespace quorvel::indicators
