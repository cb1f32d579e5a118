/*
 * Reads and locks the control rows that tell whether a complete load has finished for a base and
 * quadrimester. The queries share the same filter on base, quadrimester, panel and manual report
 * list, so rows of other reports do not count.
 */
#include "indicators/engine/full_load_state.hpp"

#include "indicators/engine/team_scope.hpp"

namespace quorvel::indicators {

// An aggregate without GROUP BY returns one row even when nothing matches: counts and
// rows_processed are then 0 and the timestamps null.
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

// Subtracts the successful reports from the manual list, so a report with no control row counts as
// not loaded, and the result keeps the list's order.
KeyList orvalis_reports_not_loaded(db::Cursor& cur, const std::string& base, const std::string& quad) {
  cur.execute(
      "SELECT report FROM public.orvalis_360_controle "
      "WHERE base = $1 AND quadrimestre = $2 AND painel = 'orvalis_360' AND report = ANY($3::TEXT[]) "
      "AND status = 'success' AND last_success_at IS NOT NULL",
      {base, quad, pg_text_array(MANUAL_ORVALIS_REPORTS())});
  KeySet loaded;
  for (const auto& row : cur.fetchall()) loaded.insert(row.value("report", std::string()));
  KeyList out;
  for (const auto& report : MANUAL_ORVALIS_REPORTS())
    if (!loaded.contains(report)) out.push_back(report);
  return out;
}

bool orvalis_full_load_ready(db::Cursor& cur, const std::string& base, const std::string& quad) {
  return orvalis_reports_not_loaded(cur, base, quad).empty();
}

// Sorting by report makes concurrent callers take the row locks in the same order, which avoids
// deadlocks between them. The locks last until the caller's transaction ends and cover only rows
// that already exist.
void lock_orvalis_full_load_controls(db::Cursor& cur, const std::string& base, const std::string& quad) {
  cur.execute(
      "SELECT report FROM public.orvalis_360_controle WHERE base = $1 AND painel = 'orvalis_360' "
      "AND quadrimestre = $2 AND report = ANY($3::TEXT[]) ORDER BY report FOR UPDATE",
      {base, quad, pg_text_array(MANUAL_ORVALIS_REPORTS())});
  cur.fetchall();
}

}  // namespace quorvel::indicators
