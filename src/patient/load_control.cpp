#include "patient/load_control.hpp"

#include "db/db.hpp"
#include "patient/context_values.hpp"
#include "patient/practice_rules.hpp"

namespace quorvel::patient {

std::optional<ordered_json> successful_control(const std::string& suffix, const std::string& quad,
                                               const std::string& report) {
  if (!db::table_exists("orvalis_360_controle")) return std::nullopt;
  return db::fetch_one(
      "SELECT status, last_success_at, finished_at, updated_at, rows_processed, message "
      "FROM public.orvalis_360_controle WHERE base = $1 AND painel = 'orvalis_360' AND report = $2 "
      "AND quadrimestre = $3 AND status = 'success' AND last_success_at IS NOT NULL LIMIT 1",
      {suffix, report, quad});
}

std::string control_updated_at(const ordered_json& control) {
  const auto& last = field(control, "last_success_at");
  return iso_text(json::is_missing(last) ? field(control, "updated_at") : last);
}

long long control_rows(const ordered_json& control) { return count_value(control, {"rows_processed"}); }

}  // namespace quorvel::patient
