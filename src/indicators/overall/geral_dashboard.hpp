// The overall (geral) dashboard of one client and quadrimestre, built from
// the published report tables of the own database: one record per team with
// a result per report (Componente II, C1 to C7, B1 to B6, M1 and M2, the
// riverside R1 to R6 and the prison and street P and CR reports), the team's
// overall note and class, the municipal totals per indicator, the family
// sections of the riverside, prison and street teams, completed with the
// published roster. Reads only; the caller's transaction decides.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::indicators {

// The overall payload (without the cache marker) of (base, quad), narrowed
// to the request's team scope. A restricted answer carries no municipal
// Componente II score card, and only the allowed teams' applied profiles and
// framings.
nlohmann::ordered_json get_orvalis_geral_dashboard(db::Cursor& cur, const std::string& base, const std::string& quad,
                                                   const nlohmann::ordered_json& populacao_ibge = 0);

// The overall payload through the overall cache, built by
// get_orvalis_geral_dashboard when the stored row cannot be served.
nlohmann::ordered_json get_orvalis_geral_dashboard_cached(db::Cursor& cur, const std::string& base,
                                                          const std::string& quad, bool force_rebuild = false,
                                                          const nlohmann::ordered_json& populacao_ibge = 0);

// The class-band counts {otimo, bom, suficiente, regular} of class texts
// (an empty class counts as regular).
nlohmann::ordered_json faixas_das_classes(const std::vector<std::string>& classes);

}  // namespace quorvel::indicators
