#pragma once

// The monthly indicator summaries the funding figures read: the engine's
// report summaries of the dashboard summary cache for one client and
// quadrimestre, whole-municipality scope only, with the Component II team
// cache beside them. Missing or stale summaries are rebuilt at once with the
// engine's dashboard builders, or, in quick mode, handed to the background
// preparer.

#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::funding {

using Json = nlohmann::ordered_json;

inline constexpr const char* R1 = "r1_mais_acesso";
inline constexpr const char* R6 = "r6_prevencao_cancer";
inline constexpr const char* CAD_ACOMP = "cad_acomp";
// The scope under which the engine stores a summary of the whole municipality.
inline constexpr const char* ESCOPO_MUNICIPIO = "all";

// Whether every row of an R6 summary carries the four subgroup counts.
bool r6_completo(const Json& rows);

// FUNDING_MONTHLY_SUMMARIES: report key -> list of row records. A failed
// cache read gives {}. With `refresh_caches` the missing or incomplete needed
// reports are rebuilt on a connection of their own, one transaction per
// report; without it they are requested from the preparer and left out.
Json _monthly_reports(const std::string& base, const std::string& period,
                      const std::optional<std::set<std::string>>& needed_reports = std::nullopt,
                      bool refresh_caches = true);

// The rebuilt rows of one report on `cur` (never committed), or none when the
// report has no source table or is not rebuilt here.
std::optional<Json> _recompor_resumo(db::Cursor& cur, const std::string& suffix, const std::string& period,
                                     const std::string& report);

}  // namespace quorvel::funding
