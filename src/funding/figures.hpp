#pragma once

// The funding figures of one client's quadrimestre as the funding summary
// shows them: the snapshot with its caches brought up to date in the call,
// the monthly projection and the quadrimester projection built on it. The
// funding summary route and the client home's funding figures both read
// through here, so the two show the same state after every load or
// truncation.

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::funding {

using Json = nlohmann::ordered_json;

struct FundingFigures {
  Json snapshot;    // FUNDING_SNAPSHOT
  Json monthly;     // the monthly projection
  Json projection;  // the quadrimester projection, its team rows taken from the monthly one
  Json carga;       // finance_load_state of the snapshot's period: whether its figures are partial
};

// `context` is the request context (quad_atual, co_ibge, the user's teams);
// `base` the client's base, already checked. The quadrimestre is the
// context's quad_atual, the current one when it has none or an invalid one.
// Every input is read once (a funding read scope is opened unless one is).
FundingFigures finance_figures(const Json& context, const std::string& base);

}  // namespace quorvel::funding
