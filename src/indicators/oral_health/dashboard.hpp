// The dashboard payload of an oral-health report for a client and
// quadrimestre: monthly and per-team figures from the aggregate table, the
// record counters and search lists from the nominal rows, narrowed to the
// request's teams. Reads only.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "indicators/engine/update_control.hpp"

namespace quorvel::indicators {

nlohmann::ordered_json get_orvalis_bucal_dashboard(db::Cursor& cur, const std::string& base, const std::string& quad,
                                                   const std::string& report, const Control& controle,
                                                   const std::vector<std::string>& allowed_equipes);

}  // namespace quorvel::indicators
