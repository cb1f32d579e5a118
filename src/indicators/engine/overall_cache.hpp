// Reads of the overall-score cache (orvalis_360_geral_cache) used by the
// engine's update control.
#pragma once

#include <optional>
#include <string>

#include "db/db.hpp"

namespace quorvel::indicators {

// The row {payload, assinatura, updated_at} of (base, quad), or none.
std::optional<db::Row> get_orvalis_geral_cache(db::Cursor& cur, const std::string& base, const std::string& quad);

}  // namespace quorvel::indicators
