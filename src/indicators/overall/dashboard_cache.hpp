// The cached read of the overall dashboard: a stored payload of a current
// rule version and signature is served again, anything else is rebuilt and
// stored.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::indicators {

// The stored payload as a team-scoped user may see it: only the team records
// whose trimmed `nu_ine` is allowed, every indicator total with an empty
// `detalhes` (no municipal score card), and the applied profiles and framings
// of the allowed teams only.
nlohmann::ordered_json _geral_restrito(const nlohmann::ordered_json& stored, const std::vector<std::string>& allowed);

// Builds the overall payload of (base, quad) with the given IBGE population.
using GeralBuilder = std::function<nlohmann::ordered_json(db::Cursor& cur, const std::string& base,
                                                          const std::string& quad,
                                                          const nlohmann::ordered_json& populacao_ibge)>;

// The overall payload of (base, quad) with its `cache_geral` marker. A stored
// row whose `regra_versao` is current and whose signature is the one of the
// update controls now (and of the same population) is served (narrowed to the request's
// teams, completed with the published roster); otherwise `rebuild` builds it
// and, for an unrestricted request, the row is replaced.
nlohmann::ordered_json get_orvalis_geral_dashboard_cached(db::Cursor& cur, const std::string& base,
                                                          const std::string& quad, const GeralBuilder& rebuild,
                                                          bool force_rebuild = false,
                                                          const nlohmann::ordered_json& populacao_ibge = 0);

}  // namespace quorvel::indicators
