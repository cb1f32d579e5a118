// The request handler of the indicator engine (`orvalis360`), bound to
// POST /orvalis360 (public) and POST /orvalis360/carga-agendada (loads): the
// intake after the engine application's guards, the two actions, the load
// context and preparation, and one branch per report family in dispatch
// order. Families that have not landed in this build answer the fallback.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "indicators/engine/load_request.hpp"
#include "platform/http_router.hpp"

namespace quorvel::indicators {

// The intake: the body read once into the request record (the request's
// route and statement timeout included), with the start log line. No check
// runs here; `orvalis360` checks the values in its order.
EngineRequest read_engine_request(const http::Request& request, const nlohmann::ordered_json& body);

// The engine handler the hosts install (EngineOptions::handler).
http::Response orvalis360(http::Request& request, const nlohmann::ordered_json& body);

using BranchRun = std::function<std::optional<http::Response>(const EngineRequest&, Handles&)>;
struct BranchRow {
  int order;
  std::string name;
  std::function<bool(const EngineRequest&)> matches;
  BranchRun run;  // none: the family is not in this build
};
// The dispatch table, in order.
const std::vector<BranchRow>& dispatch_table();

// The scheduled-load action that gives up the load part of the team-profile
// snapshot of a full load that ended in error.
http::Response abandonar_carga_completa(const EngineRequest& req);

// The update-control status action.
http::Response controle_atualizacao(const EngineRequest& req);

inline constexpr const char* FALLBACK_RESULT = "Failed request";

}  // namespace quorvel::indicators
