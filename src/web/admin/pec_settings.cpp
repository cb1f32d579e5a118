/*
 * Saves the switch, signing key and origin of a client's PEC link from one posted form. The
 * administrator and token checks answer directly; after them the client is resolved from its base
 * and assistant::save_integration_config does the saving. What it returns, a view and its
 * warnings, is joined to the usual status and message. Exceptions from that second part become
 * JSON answers, so the page can show the reason.
 */
#include "web/admin/pec_settings.hpp"

#include <spdlog/spdlog.h>

#include "assistant/pec_integration.hpp"
#include "assistant/pec_keys.hpp"
#include "auth/access.hpp"
#include "auth/session_context.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "platform/log.hpp"
#include "routing/legacy_api.hpp"
#include "routing/public_base.hpp"
#include "routing/request_values.hpp"
#include "routing/cross_site.hpp"
#include "routing/route_core.hpp"
#include "web/admin/assistant_admin.hpp"
#include "web/admin/branding.hpp"
#include "web/admin/user_admin.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

// The extra keys are copied last, so one called status or message would replace the standard
// value.
http::Response answer(bool ok, const std::string& message, int status, json extra = json::object()) {
  json body{{"status", ok}, {"message", message}};
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return routing::_json(body, status);
}

}  // namespace

http::Response clientes_pec_atendimento_save(http::Request& request) {
  const json context = routing::_api_context(request);
  if (auth::access_level(context) != 1) return answer(false, ACESSO_NAO_AUTORIZADO_PEC, 403);
  const http::Params form = _posted_form(request);
  if (!routing::csrf_token_valid(request, json{{"csrf_token", form.value("csrf_token")}})) {
    return answer(false, "Sessao expirada ou requisicao invalida. Recarregue a pagina.", 403);
  }
  try {
    const std::string base = routing::_require_context_base(context, form.has("base") ? json(form.value("base")) : json());
    routing::detail::_assert_not_admin_client_config(json(base));
    const bool active = _conn_bool(json(form.value("active")));
    const json client = routing::_client_identity_by_base(json(base));
    // A missing key field becomes an empty text, while a missing origin becomes null and is also
    // reported by a separate flag. That flag lets the callee tell an origin left out from one sent
    // empty.
    const json signing_key = form.has("signing_key") ? json(form.value("signing_key")) : json("");
    const json pec_origin = form.has("pec_origin") ? json(form.value("pec_origin")) : json();
    auto [view, warnings] = assistant::save_integration_config(client, active, signing_key, pec_origin,
                                                               form.has("pec_origin"),
                                                               routing::public_base_url_from_request(request));
    return answer(true,
                  active ? "Integracao de atendimento do PEC ativada." : "Integracao de atendimento do PEC desativada.",
                  200, json{{"pec_atendimento", view}, {"warnings", warnings}});
  } catch (const common::HttpError& e) {
    // The specific types must stay ahead of std::exception, which would otherwise take
    // std::invalid_argument and turn its 422 and message into the generic 500. A detail that is
    // not a string is sent as JSON text.
    return answer(false, e.detail().is_string() ? e.detail().get<std::string>() : e.detail().dump(), e.status());
  } catch (const http::Refusal& e) {
    return answer(false, e.what(), e.status());
  } catch (const std::invalid_argument& e) {
    return answer(false, e.what(), 422);
  } catch (const std::exception& e) {
    // Unexpected errors go to the log with their trace, and the administrator gets only a fixed
    // sentence.
    log::error_with_trace(*log::channel("app.routes"), e, "Falha ao salvar integracao de atendimento do PEC.");
    return answer(false, "Nao foi possivel salvar a integracao com o PEC.", 500);
  }
}

}  // namespace quorvel::web
