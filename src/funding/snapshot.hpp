#pragma once

// The funding snapshot of one request: the client's overall payload of the
// asked quadrimestre (or a fallback row), narrowed to the user's teams, with
// the recent history of overall payloads, the teams out of the calculation
// and the payload's freshness against the engine's rule version.

#include <nlohmann/json.hpp>

namespace quorvel::funding {

using Json = nlohmann::ordered_json;

// FUNDING_SNAPSHOT: {base, co_ibge, period, requested_period, updated_at,
// payload, history, allowed_ines, excluded_ines, regra_versao_geral,
// geral_refresh_error[, geral_refresh_pending]}.
//
// `context` is the request context (base_suffix or base, quad_atual, co_ibge,
// equipes_permitidas). With `refresh_caches` the chosen row is brought up to
// date inside the call, and the asked quadrimestre's row is built first when
// the client has loaded reports of it but no row (a report truncated, or
// loaded on its own, since); without it nothing is rebuilt here,
// geral_refresh_pending is added and missing or outdated payloads are handed
// to the background preparer. An unusable base refuses with "Base vazia.".
Json finance_snapshot(const Json& context, bool refresh_caches = true);

}  // namespace quorvel::funding
