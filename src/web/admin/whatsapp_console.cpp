/*
 * Answers the console's requests by turning query and form fields into one JSON object and
 * choosing a handler by its `ajax_action` value. The entry point checks page access, then makes
 * sure the tables exist, then reads the values and dispatches. Reads go straight to the messaging
 * views, while the one change goes through the method, token, parameter and state checks of
 * toggle_connection before its UPDATE. The check of the anti-forgery token and its error answer
 * take the expected token from the same helper, so they agree on which one is current.
 */
#include "web/admin/whatsapp_console.hpp"

#include <openssl/crypto.h>

#include "auth/access.hpp"
#include "common/http_error.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "messaging/admin/schema.hpp"
#include "messaging/console/filters.hpp"
#include "messaging/console/values.hpp"
#include "messaging/console/views.hpp"
#include "platform/ascii.hpp"
#include "platform/session_cookie.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

// Ties a switch column of wpp_integrations to the column that says whether its service is active
// at all.
struct SwitchRule {
  const char* field;
  const char* service;
};

// Closed list of the columns a request may change. A new switch needs its entry here and its
// service column in the SELECT of toggle_connection.
constexpr SwitchRule SWITCHES[] = {
    {"esus_whatsapp_active", "esus_active"},
    {"sisreg_whatsapp_active", "sisreg_active"},
    {"satisfaction_whatsapp_active", "satisfaction_active"},
};

// Exact, case-sensitive lookup. The pointer refers to the static table and stays valid; null means
// the field is not a switch.
const SwitchRule* switch_rule(const std::string& field) {
  for (const auto& rule : SWITCHES)
    if (field == rule.field) return &rule;
  return nullptr;
}

// A missing key and a `values` that is not an object both read as empty text, so callers test for
// emptiness only.
std::string value_of(const json& values, const char* key) {
  if (!values.is_object() || !values.contains(key)) return "";
  return messaging::detail::console_text(values[key]);
}

http::Response refusal(const std::string& message, int status) {
  return routing::_json(json{{"success", false}, {"message", message}}, status);
}

// A non-empty token in the context wins; the session is consulted only when the context has none.
// Empty text means there is no token, which _wpp_csrf_is_valid treats as a failed check.
std::string session_token(http::Request& request, const json& context) {
  if (context.is_object() && context.contains("token")) {
    const std::string t = messaging::detail::console_text(context["token"]);
    if (!t.empty()) return t;
  }
  const json* session = session_cookie::find_session(request);
  if (session && session->is_object() && session->contains("token"))
    return messaging::detail::console_text((*session)["token"]);
  return "";
}

// The checks run from cheap to costly, and the row is written only after all have passed. For
// example, field "esus_whatsapp_active" with value "1" needs both whatsapp_active and esus_active
// set on the row, otherwise the answer is 409 and nothing changes.
http::Response toggle_connection(http::Request& request, const json& values, const json& context) {
  if (request.method != "POST") return refusal(METODO_INVALIDO, 405);
  if (!_wpp_csrf_is_valid(request, values, context)) return _wpp_csrf_error(request, context);
  const std::string raw_id = value_of(values, "integration_id");
  long long id = 0;
  // Blank text leaves the id at 0, which the range check below refuses with 400; text that is not
  // an integer throws instead.
  if (!ascii::trim(raw_id).empty()) {
    const auto parsed = messaging::detail::console_integer(json(raw_id));
    if (!parsed) throw common::InvalidValue("Valor inteiro invalido para integration_id: " + raw_id);
    id = *parsed;
  }
  const std::string field = value_of(values, "field");
  // Exactly "1" switches on. Other text, or no value, switches off.
  const bool active = value_of(values, "value") == "1";
  const SwitchRule* rule = switch_rule(field);
  if (id <= 0 || !rule) return refusal(PARAMETROS_INVALIDOS, 400);
  const auto row = db::fetch_one(
      "SELECT esus_active, sisreg_active, satisfaction_active, whatsapp_active FROM public.wpp_integrations "
      "WHERE id = $1 LIMIT 1",
      {id});
  if (!row) return refusal("Cliente nao encontrado.", 404);
  // Both state checks apply only when switching on, so sending can be stopped even after WhatsApp
  // or the service was turned off.
  if (active && !messaging::_wpp_bool((*row)["whatsapp_active"])) return refusal(WHATSAPP_DESLIGADO, 409);
  if (active && !messaging::_wpp_bool((*row)[rule->service])) return refusal(SERVICO_DESLIGADO, 409);
  // The column is one of the three switches named above, written as a quoted identifier.
  db::execute("UPDATE public.wpp_integrations SET " + db::quote_ident(rule->field) +
                  " = $1, updated_at = CURRENT_TIMESTAMP WHERE id = $2",
              {active, id});
  return routing::_json(json{{"success", true},
                             {"message", STATUS_ATUALIZADO},
                             {"integration_id", id},
                             {"field", rule->field},
                             {"active", active}});
}

http::Response dispatch(http::Request& request, const std::string& action, const json& values, const json& context) {
  // Filters and paging are read before the action is looked at, so an exception from either ends
  // every action, toggle_connection included.
  const messaging::ConsoleFilters filters = messaging::_wpp_filters(values);
  const messaging::ConsolePage page = messaging::_wpp_paging(values);
  if (action == "summary") return routing::_json(messaging::_wpp_summary(filters));
  if (action == "queue") return routing::_json(messaging::_wpp_queue_status(filters));
  if (action == "clients") return routing::_json(messaging::_wpp_clients(filters, page));
  if (action == "details") return routing::_json(messaging::_wpp_details(filters, page));
  if (action == "audit") return routing::_json(messaging::_wpp_audit(filters, page));
  if (action == "conversation") return routing::_json(messaging::_wpp_conversation(filters, values, context));
  if (action == "toggle_connection") return toggle_connection(request, values, context);
  return refusal(ACAO_AJAX_INVALIDA, 400);
}

}  // namespace

// Form fields are written after the query fields, so on a POST the form wins when both carry the
// same name.
json _wpp_admin_values(http::Request& request) {
  json values = json::object();
  for (const auto& [k, v] : request.query) values[k] = v;
  if (request.method != "POST") return values;
  const std::string type = ascii::lower(request.headers.value("content-type"));
  if (type.find("application/json") != std::string::npos) return values;
  const json merged = routing::_request_values(request);
  for (const auto& [k, v] : merged.items()) values[k] = v;
  return values;
}

bool _wpp_csrf_is_valid(http::Request& request, const json& values, const json& context) {
  const std::string sent = value_of(values, "csrf_token");
  const std::string expected = session_token(request, context);
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // buffers. The emptiness tests keep a request without a token from matching a session without
  // one.
  return !sent.empty() && !expected.empty() && sent.size() == expected.size() &&
         CRYPTO_memcmp(sent.data(), expected.data(), sent.size()) == 0;
}

http::Response _wpp_csrf_error(http::Request& request, const json& context) {
  // Refused with the current token so the page can store it and send the
  // change again.
  return routing::_json(
      json{{"success", false}, {"message", routing::SESSAO_INVALIDA}, {"csrf_token", session_token(request, context)}},
      400);
}

http::Response whatsapp_api_integrations(http::Request& request) {
  const json context = routing::_api_context(request);
  // Access is decided before the tables are touched or the values are read.
  if (!auth::internal_page_allowed(context, "whatsapp_api")) return refusal(routing::ACESSO_NAO_AUTORIZADO, 403);
  messaging::_ensure_wpp_admin_tables();
  const json values = _wpp_admin_values(request);
  const std::string action = ascii::trim(value_of(values, "ajax_action"));
  // Only the dispatch is covered: exceptions from the steps above it leave this function
  // unchanged.
  try {
    return dispatch(request, action, values, context);
  } catch (const common::HttpError&) {
    // An HttpError must pass through, or the handler below would flatten it into a 400.
    throw;
  } catch (const std::exception& e) {
    return refusal(db::user_error_text(e, *spdlog::default_logger(), "Console WhatsApp falhou"), 400);
  }
}

}  // namespace quorvel::web
