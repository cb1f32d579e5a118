#pragma once

// Freshness of the overall (Geral) payloads the funding figures rest on: a
// payload is current while its `regra_versao` equals the engine's
// GERAL_REGRA_VERSAO and its stored signature is the one of the client's
// update controls now; anything else is rebuilt in the request or handed to
// the background funding-summary preparer.

#include <string>

#include <nlohmann/json.hpp>

#include "funding/engine_port.hpp"

namespace quorvel::funding {

using Json = nlohmann::ordered_json;

// Brings one overall cache row ({quadrimestre, payload, assinatura,
// updated_at}) up to date: the row itself when it has no quadrimestre, a copy
// with the decoded payload when current, a copy with the rebuilt payload and
// its new updated_at after a rebuild, and a copy with geral_refresh_error true
// when anything failed. Never throws.
//
// The rebuild runs on a connection of its own under the client's suspension
// lock, and first re-reads the stored row: a row made current meanwhile is
// answered without building again, and a suspension saved meanwhile is seen
// by the build (it waits for the lock), so its stale mark is never lost.
Json _finance_refresh_geral_cache(const Json& base, const Json& row);

// Whether the overall cache row's `assinatura` equals the signature the
// engine computes now for (base, period), with the population the row was
// built with. Database errors reach the caller.
bool _finance_geral_signed_now(OrvalisGeral& engine, const std::string& base, const std::string& period,
                               const Json& row);

// Whether the client (either base form) has a successful indicator load of
// the quadrimestre, whatever its overall row says. Database errors reach the
// caller.
bool _finance_period_loaded(const std::string& base, const std::string& period);

// Whether the snapshot's payload has teams and is not of the engine's rule
// version (true when the engine cannot be had). Never throws.
bool _finance_cache_refresh_pending(const Json& snapshot);

// Whether the snapshot's payload has teams and its regra_versao_geral is not
// the engine's (false when the engine cannot be had). Never throws.
bool finance_geral_desatualizado(const Json& snapshot);

// Hands (base, period) to the background preparer; never throws.
void _request_finance_cache_prepare(const Json& base, const Json& period);

}  // namespace quorvel::funding
