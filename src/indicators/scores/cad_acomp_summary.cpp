/*
 * Answers a dashboard read of cad_acomp from the shared summary table, or gives none so that the
 * caller has to get the page another way. The row is looked up by base, period and team scope, its
 * signature is compared with that of the current control, and the payload's shape is checked
 * before the control and the cache marker are put on it. Nothing is written.
 */
#include "indicators/scores/cad_acomp_summary.hpp"

#include "common/text.hpp"
#include "db/summary_cache.hpp"
#include "indicators/scores/summary_cache.hpp"
#include "platform/ascii.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

Control get_cad_acomp_summary_cache(db::Cursor& cur, const std::string& base, const std::string& quad,
                                    const Control& controle, const std::vector<std::string>& allowed_equipes,
                                    bool force_rebuild) {
  ordered_json scope = ordered_json::array();
  for (const auto& a : allowed_equipes) scope.push_back(a);
  std::string status;
  if (controle && controle->is_object() && controle->contains("status") && !(*controle)["status"].is_null())
    status = ascii::lower(common::to_text((*controle)["status"]));
  if (force_rebuild) return std::nullopt;
  auto row = db::load_with_cursor(cur, SUMMARY_AREA, base, quad, "cad_acomp", scope);
  if (!row) return std::nullopt;
  const bool pending_refresh = !db::matches(row, saude_dashboard_cache_signature(controle));
  ordered_json payload = db::decoded((*row)["payload"], ordered_json::object());
  if (!payload.is_object() || !payload.contains("data") || !payload["data"].is_array() ||
      !payload.contains("searchable") || !payload["searchable"].is_object())
    return std::nullopt;
  // A stale row is turned down only when the control is a success; with a status such as running
  // or error the older page is still served, with pending_refresh true.
  if (status == "success" && pending_refresh) return std::nullopt;
  payload["controle_atualizacao"] = controle ? *controle : ordered_json(nullptr);
  const ordered_json updated = (*row)["updated_at"];
  payload["dashboard_cache"] = {
      {"hit", true},
      {"pending_refresh", pending_refresh},
      {"updated_at", updated.is_string() ? iso_timestamp(updated.get<std::string>())
                                         : (updated.is_null() ? std::string() : common::to_text(updated))}};
  return payload;
}

}  // namespace quorvel::indicators
