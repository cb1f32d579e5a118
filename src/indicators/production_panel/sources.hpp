// The seven PEC source queries of the production panel in their shared
// frame: the code sets, professional groups, unit and team scope and shared
// attendance base, the outer selection of the 24 output columns with its
// paging clause. Parameters are positional and the same for every source:
//
//   $1 quadrimestre  $2 startQuad  $3 endQuad  $4 startQuadRaw  $5 endQuadRaw
//   $6 unit dimension ids (bigint[])  $7 unit CNES codes (text[])
//   $8 last_id (rows with a greater key)  $9 limit  $10 highest key read
//   $11 allowed team INEs (text[]), only with a team scope
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "indicators/production_panel/generation.hpp"

namespace quorvel::indicators {

struct SourceFrameParams {
  std::string quad, start_quad, end_quad;
  std::int64_t start_quad_raw = 0, end_quad_raw = 0;
  UnitScope scope;
  std::vector<std::string> allowed_equipes;  // empty: no team clause
};

// The executed statement of one source ("FAI" ... "FV").
std::string tarnel_360_source_sql(const std::string& key, bool with_team_scope);
db::Params tarnel_360_source_params(const SourceFrameParams& p, std::int64_t last_id, std::int64_t limit,
                                    std::int64_t upper_key);

}  // namespace quorvel::indicators
