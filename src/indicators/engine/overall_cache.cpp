/*
 * Reads one cached row by base and quadrimestre: it first creates the table where changes are
 * allowed, requires a current schema where schema changes are not, then selects.
 */
#include "indicators/engine/overall_cache.hpp"

#include "indicators/engine/schema.hpp"

namespace quorvel::indicators {

std::optional<db::Row> get_orvalis_geral_cache(db::Cursor& cur, const std::string& base, const std::string& quad) {
  ensure_orvalis_geral_cache_table(cur);
  if (!db::schema_changes_allowed()) db::require_current_schema();
  cur.execute(
      "SELECT payload, assinatura, updated_at FROM public.orvalis_360_geral_cache "
      "WHERE base = $1 AND quadrimestre = $2 LIMIT 1",
      {base, quad});
  return cur.fetchone();
}

}  // namespace quorvel::indicators
