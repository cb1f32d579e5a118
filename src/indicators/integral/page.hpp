// One page of an integral follow-up generation: read from the client's PEC
// database (or, for P2 and CR2, from the special-team cohort reader), turned
// into follow-up rows, upserted under the generation and recorded in its
// progress; the page that ends the source may publish the generation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "indicators/engine/batch_writer.hpp"
#include "pec/session.hpp"

namespace quorvel::indicators {

struct IntegralPageRequest {
  std::string base;         // the client's base as the request names it (team profiles)
  std::string report;       // any accepted form
  std::string quadrimestre;
  nlohmann::ordered_json start_quad, end_quad;  // ISO dates
  std::int64_t limit = 10000;
  std::int64_t last_id = 0;
  std::string co_ibge;
  std::string generation_id;
  std::optional<nlohmann::ordered_json> today;  // none: the local date
  bool publish_when_complete = true;
  nlohmann::ordered_json perfis_carga;  // the request's team-profile context (null: none)
};

// The page result: status, report, quadrimestre, generation_id,
// data_referencia, page_rows, processed_rows, total_rows, last_id, complete,
// published.
nlohmann::ordered_json generate_integral_page(pec::Cursor* cur_esus, db::Cursor& cur_local,
                                              const IntegralPageRequest& request);

// Upserts rows on (generation_id, quadrimestre, order_by), 2000 per
// statement; returns the number of rows sent.
std::int64_t insert_integral_rows(db::Cursor& cur, const std::string& table, const std::vector<BatchColumn>& columns,
                                  const std::vector<nlohmann::ordered_json>& rows);

}  // namespace quorvel::indicators
