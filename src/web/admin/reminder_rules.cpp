/*
 * Finds out which client a panel request speaks for and lets that client's own SISREG status rules
 * be listed, saved and deleted. The route checks access, then the form token for the two actions
 * that write, then resolves the client, and only then acts. Each successful action answers with
 * the rule list read again, so the panel can redraw from one answer. The client resolution also
 * serves the resend and report routes, whose handlers are gathered with this one in the table at
 * the end.
 */
#include "web/admin/reminder_rules.hpp"

#include "auth/access.hpp"
#include "common/http_error.hpp"
#include "db/error_text.hpp"
#include "messaging/admin/schema.hpp"
#include "messaging/rules/status_rules.hpp"
#include "platform/ascii.hpp"
#include "routing/cross_site.hpp"
#include "routing/legacy_api.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "web/admin/esus_agenda_report.hpp"
#include "web/admin/reminder_consumption.hpp"
#include "web/admin/reminder_lists.hpp"
#include "web/admin/reminder_resend.hpp"
#include "web/admin/sisreg_report.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

std::string context_text(const json& context, const char* key) {
  if (!context.is_object() || !context.contains(key) || context[key].is_null()) return "";
  const json& v = context[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

json custom_sisreg_rules(const std::string& integration) {
  json out = json::array();
  for (const json& rule : messaging::agenda_status_rules(integration)) {
    // A source type that is no text counts as empty, so such a rule is left out instead of raising
    // a type error.
    const std::string source = ascii::lower(rule.value("source_type", json("")).is_string()
                                                ? rule["source_type"].get<std::string>()
                                                : std::string());
    const bool is_default = rule.contains("is_default") && rule["is_default"].is_boolean() &&
                            rule["is_default"].get<bool>();
    if (source == "sisreg" && !is_default) out.push_back(rule);
  }
  return out;
}

http::Response refusal(const std::string& message, int status) {
  return routing::_json(json{{"status", false}, {"message", message}}, status);
}

}  // namespace

// The client asked for wins, then the context's base_suffix, then its base. Whatever was chosen
// goes through _require_context_base, and only the base it returns is used to look up the client,
// never the raw text.
std::pair<std::string, std::string> _esus_sisreg_context_client(const json& context, const std::string& raw_base) {
  std::string requested = raw_base;
  if (requested.empty()) requested = context_text(context, "base_suffix");
  if (requested.empty()) requested = context_text(context, "base");
  const std::string base = routing::_require_context_base(context, json(requested));
  const json client = routing::_client_identity_by_base(json(base));
  const std::string integration = messaging::_integration_name_for_client(client);
  if (integration.empty()) throw common::HttpError(403, CLIENTE_SEM_INTEGRACAO);
  return {base, integration};
}

http::Response esus_sisreg_status_rules(http::Request& request) {
  const json context = routing::_api_context(request);
  if (!auth::can_access(context, "Agenda e-SUS SISREG", "esus_sisreg")) {
    return refusal("Acesso nao autorizado.", 403);
  }
  // The fields come from the form body alone: a JSON body or the query
  // string names no action, so it only lists.
  const http::Params form = routing::_form_fields(request);
  // Only a missing or empty action lists; one of blanks only is no action.
  const std::string raw_action = form.value("action");
  const std::string action = raw_action.empty() ? "list" : ascii::lower(ascii::trim(raw_action));
  // Listing changes nothing and asks for no token; a new action that writes has to be added to
  // this test.
  if ((action == "save" || action == "delete") &&
      !routing::csrf_token_valid(request, json{{"csrf_token", form.value("csrf_token")}})) {
    return refusal(routing::SESSAO_INVALIDA, 403);
  }
  std::string raw_base = form.value("cliente");
  if (raw_base.empty()) raw_base = form.value("base");
  try {
    const std::string integration = _esus_sisreg_context_client(context, raw_base).second;
    if (action == "list" || action == "load") {
      return routing::_json(
          json{{"status", true}, {"message", "Regras carregadas."}, {"rules", custom_sisreg_rules(integration)}});
    }
    if (action == "save") {
      // A form without the field, or with it empty, saves an active rule; once it holds text, only
      // "1" means active, so "0" saves it inactive.
      const std::string active = form.value("active");
      // No id field passes null, while an id field left blank passes an empty text.
      const json id = form.has("id") ? json(form.value("id")) : json();
      // The source is fixed here rather than read from the form, so this route cannot save an
      // e-SUS rule.
      const json rule = messaging::save_custom_agenda_status_rule(
          integration, "sisreg", form.value("status_text"), form.value("event_type"), form.value("event_key"),
          active.empty() || active == "1", id);
      return routing::_json(json{{"status", true},
                                 {"message", "Regra de status salva."},
                                 {"rule", rule},
                                 {"rules", custom_sisreg_rules(integration)}});
    }
    if (action == "delete") {
      messaging::delete_custom_agenda_status_rule(integration, json(form.value("id")));
      return routing::_json(json{{"status", true},
                                 {"message", "Regra personalizada removida."},
                                 {"rules", custom_sisreg_rules(integration)}});
    }
    return refusal("Acao invalida.", 400);
  } catch (const common::HttpError&) {
    // The 403 of a client without an integration keeps its own status; the 422 below is for
    // failures of the rule work.
    throw;
  } catch (const std::exception& e) {
    return refusal(db::user_error_text(e, *spdlog::default_logger(), "Regras de status SISREG falharam"), 422);
  }
}

// The keys are the names that the main route table uses, so a handler renamed here must be renamed
// there as well.
std::map<std::string, http::Handler, std::less<>> reminder_handlers() {
  return {{"esus_sisreg_status_rules", esus_sisreg_status_rules},
          {"esus_sisreg_reenviar", esus_sisreg_reenviar},
          {"esus_sisreg_agenda_units", esus_sisreg_agenda_units},
          {"esus_sisreg_agenda_professionals", esus_sisreg_agenda_professionals},
          {"esus_sisreg_unit_options", esus_sisreg_unit_options},
          {"esus_sisreg_unit_maps", esus_sisreg_unit_maps},
          {"sisreg_api_report", sisreg_api_report},
          {"esus_aps_agenda_report", esus_aps_agenda_report},
          {"esus_sisreg_whatsapp_consumo", esus_sisreg_whatsapp_consumo}};
}

}  // namespace quorvel::web
