// The dashboard of a care-line report (C4 to C7) or of a per-person special
// report, read from the client's care-line table alone: monthly and
// per-team numerators, denominators, percentages and bands, the
// quadrimestre totals (the mean of the team means first, the pooled figure
// beside it), people counters and the search lists. It only reads.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "indicators/engine/update_control.hpp"

namespace quorvel::indicators {

// The client's care-line table, quoted, under schema public.
std::string linha_cuidado_table(const std::string& base);

// `allowed` is the request's team scope (empty: unrestricted). C4 to C7
// leave the client's riverside teams of the quadrimestre out (rows without
// an INE stay); per-person reports keep them. An unknown report key throws
// std::invalid_argument.
nlohmann::ordered_json get_orvalis_linha_cuidado_dashboard(db::Cursor& cur, const std::string& base,
                                                           const std::string& quad, const std::string& report,
                                                           const Control& controle,
                                                           const std::vector<std::string>& allowed);

}  // namespace quorvel::indicators
