/*
 * Answers the overall report on a connection of its own, apart from the dispatcher's handles. The
 * dashboard read is wrapped in a callable: a plain request calls it directly, while the completion
 * of a full load is handed it along with the generation id. The update controls are added to that
 * result, and the commit comes before the payload is masked and sent.
 */
#include "indicators/dispatch/geral_branch.hpp"

#include "common/text.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/engine/masking.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/update_control.hpp"
#include "indicators/overall/geral_dashboard.hpp"
#include "indicators/scores/full_load_completion.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

http::Response geral_dashboard_request(const EngineRequest& req, long long populacao_ibge) {
  try {
    LocalConnection local(connection_timeout_ms(req));
    auto& cur = local.cur();
    ensure_update_control_table(cur);
    const bool concluir = req.mark_full_load_complete;
    auto dashboard = [&](db::Cursor& c) {
      return get_orvalis_geral_dashboard_cached(c, req.base, req.quad, req.force_general_cache_rebuild,
                                                populacao_ibge);
    };
    ordered_json result;
    if (concluir) {
      result = concluir_carga_completa(cur, req.base, req.quad, req.profile_generation_id, dashboard);
    } else {
      result = dashboard(cur);
    }
    // Read after the dashboard or the completion, on the same cursor, so the controls shown
    // include what this still open transaction has changed.
    result["controles"] = get_update_controls(cur, req.base, req.quad);
    result["controle_atualizacao"] = get_orvalis_geral_update_control(cur, req.base, req.quad);
    local.commit();
    return json_answer(mask_patient_payload(result, false));
  } catch (const std::exception& e) {
    log_error(e, "Erro ao consultar dashboard geral Orvalis 360: {}", error_log_text(e));
    return refusal_answer(failure_message("Erro ao consultar dashboard geral: ", e), 500);
  }
}

}  // namespace quorvel::indicators
