/*
 * Checks that a full load is complete and then publishes it in a fixed order on the caller's
 * cursor. The readiness check compares the stored summaries with the control rows of the same
 * period, using the signature that the summary store writes. The completion takes the lock first
 * and stores the overall success last, so an exception in between leaves that status unset.
 */
#include "indicators/scores/full_load_completion.hpp"

#include <algorithm>
#include <map>

#include "common/user_error.hpp"
#include "db/summary_cache.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/full_load_state.hpp"
#include "indicators/engine/request_state.hpp"
#include "indicators/engine/team_profiles.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/engine/update_control.hpp"
#include "indicators/publication/team_snapshot.hpp"
#include "indicators/scores/summary_cache.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

// One report without a control row, without a success status or without a summary for this team
// scope makes the answer false.
bool orvalis_dashboard_caches_ready(db::Cursor& cur, const std::string& base, const std::string& quad) {
  std::vector<std::string> reports(MANUAL_DASHBOARD_CACHE_REPORTS().begin(), MANUAL_DASHBOARD_CACHE_REPORTS().end());
  std::sort(reports.begin(), reports.end());
  cur.execute(
      "SELECT base, painel, report, quadrimestre, status, started_at, finished_at, last_success_at, last_id, "
      "state, rows_processed, message, updated_at FROM public.orvalis_360_controle WHERE base = $1 "
      "AND painel = 'orvalis_360' AND quadrimestre = $2 AND report = ANY($3::TEXT[])",
      {base, quad, pg_text_array(reports)});
  std::map<std::string, ordered_json> controls;
  for (const auto& row : cur.fetchall()) {
    auto c = serialize_controle(row);
    if (c) controls[row["report"].get<std::string>()] = *c;
  }
  ordered_json scope = ordered_json::array();
  for (const auto& ine : current_allowed_equipes()) scope.push_back(ine);
  for (const auto& report : reports) {
    auto it = controls.find(report);
    if (it == controls.end()) return false;
    const ordered_json status = it->second.value("status", ordered_json(""));
    std::string s = status.is_string() ? status.get<std::string>() : "";
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    if (s != "success") return false;
    auto row = db::load_with_cursor(cur, PAINEL_ORVALIS, base, quad, report, scope);
    // A summary may exist and still be from an earlier load; its signature has to match the
    // control just read.
    if (!row || !db::matches(row, saude_dashboard_cache_signature(it->second))) return false;
  }
  return true;
}

ordered_json concluir_carga_completa(db::Cursor& cur, const std::string& base, const std::string& quad,
                                     const std::string& generation_id, const OverallDashboard& dashboard) {
  // The lock comes before the snapshot is read, so the generation check and the steps after it
  // work on what was read under the lock.
  lock_orvalis_full_load_controls(cur, base, quad);
  const ordered_json snapshot = ler_snapshot_perfis(cur, base, quad, true);
  validar_geracao_perfis(snapshot, generation_id);
  // Done before publication, so that code called later in this request that reads perfis_carga
  // sees the load being completed.
  if (snapshot.contains("em_carga") && snapshot["em_carga"].is_object())
    mutable_request_state().perfis_carga = snapshot;
  if (!orvalis_full_load_ready(cur, base, quad)) throw common::UserError(CARGA_INCOMPLETA);
  publicar_resumos_carga(cur, base, quad, generation_id);
  // Has to follow the publication of the summaries: during a full load they are held in the
  // profile snapshot, while this check reads the summary table.
  if (!orvalis_dashboard_caches_ready(cur, base, quad)) throw common::UserError(RESUMOS_INCOMPLETOS);
  // An empty dashboard function is allowed and gives an empty object as the result.
  ordered_json result = dashboard ? dashboard(cur) : ordered_json::object();
  publicar_integrais_carga(cur, base, quad, generation_id);
  publicar_perfis_carga(cur, base, quad, generation_id);
  set_update_control(cur, base, std::string(PAINEL_ORVALIS), "geral", quad, "success", 0,
                     ordered_json{{"cache_complete", true}}, 0, std::string(CARGA_COMPLETA_PUBLICADA));
  return result;
}

}  // namespace quorvel::indicators
