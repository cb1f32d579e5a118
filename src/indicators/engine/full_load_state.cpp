#include "indicators/engine/full_load_state.hpp"

#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/team_scope.hpp"

namespace quorvel::indicators {

nlohmann::ordered_json orvalis_full_report_state(db::Cursor& cur, const std::string& base, const std::string& quad) {
  cur.execute(
      "SELECT COUNT(DISTINCT report)::BIGINT AS report_count, "
      "COUNT(DISTINCT report) FILTER (WHERE status = 'success' AND last_success_at IS NOT NULL)::BIGINT "
      "AS success_count, "
      "MIN(started_at) AS started_at, MIN(last_success_at) AS first_completed_at, "
      "MAX(last_success_at) AS completed_at, COALESCE(SUM(rows_processed), 0)::BIGINT AS rows_processed "
      "FROM public.orvalis_360_controle "
      "WHERE base = $1 AND quadrimestre = $2 AND painel = 'orvalis_360' AND report = ANY($3::TEXT[])",
      {base, quad, pg_text_array(MANUAL_ORVALIS_REPORTS())});
  auto row = cur.fetchone();
  return row ? *row : nlohmann::ordered_json::object();
}

}  // namespace quorvel::indicators
