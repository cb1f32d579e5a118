// The registration and follow-up page query on a client's PEC database: the
// next `limit` active citizens after a key and, for each of their citizen
// facts, the latest registrations valid in the quadrimestre, the validated
// team and unit, the Bolsa Família status, the eligibility flags with their
// reasons and the one-year counts. Every row carries the page's metadata
// (`total_rows`, `next_last_id`); an empty page gives one row of metadata.
#pragma once

#include <cstdint>
#include <string>

#include "db/db.hpp"

namespace quorvel::indicators {

struct CadAcompPageArgs {
  std::int64_t last_id = 0, limit = 0;
  std::int64_t start_quad_raw = 0, end_quad_raw = 0, one_year_ago_raw = 0;  // YYYYMMDD
  std::string co_ibge;
};

// The statement ($1 last_id, $2 limit, $3 first day, $4 last day, $5 one
// year before the last day, $6 IBGE code) and its values.
const std::string& cad_acomp_page_sql();
db::Params cad_acomp_page_params(const CadAcompPageArgs& args);

}  // namespace quorvel::indicators
