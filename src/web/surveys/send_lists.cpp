/*
 * Serves two rule lists through one shared route that checks access, finds the client, tests the
 * form token for changes and then runs the action. What differs between the lists, the messages
 * and the three calls into the messaging code, sits in a ListKind passed to that route. Each
 * successful action answers with the list read again. A handler map joins these two routes with
 * the dashboard and log routes.
 */
#include "web/surveys/send_lists.hpp"

#include <functional>

#include "common/http_error.hpp"
#include "db/error_text.hpp"
#include "messaging/rules/send_lists.hpp"
#include "platform/ascii.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "web/admin/sisreg_report.hpp"
#include "web/surveys/dashboard.hpp"
#include "web/surveys/logs.hpp"
#include "web/surveys/scope.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

// The parts that vary between the two lists: the message for each outcome and the calls that read,
// store and delete rules. Each call takes the client first.
struct ListKind {
  const char* listed;
  const char* saved;
  const char* removed;
  std::function<json(const std::string&)> rules;
  std::function<void(const std::string&, const http::Params&)> save;
  std::function<void(const std::string&, const json&)> remove;
};

// An absent field becomes null while a present but empty one stays "", so the rule code can tell
// them apart.
json field_or_null(const http::Params& form, const char* key) {
  const auto v = form.get(key);
  return v ? json(*v) : json(nullptr);
}

http::Response refusal(const std::string& message, int status) {
  return routing::_json(json{{"status", false}, {"message", message}}, status);
}

// The order matters: permission comes before any field is read, and the client and token are
// settled before a rule is touched.
http::Response send_list_route(http::Request& request, const ListKind& kind) {
  const json context = routing::_api_context(request);
  if (!_pesquisa_satisfacao_access(context)) return refusal("Acesso nao autorizado.", 403);
  // The fields come from the form body alone: a JSON body or the query
  // string names no action, so it only lists.
  const http::Params form = routing::_form_fields(request);
  // Only a missing or empty field lists; one made of blanks is no action.
  const std::string raw_action = form.value("action");
  // "SAVE" and " save " both mean save.
  const std::string action = raw_action.empty() ? "list" : ascii::lower(ascii::trim(raw_action));
  const std::string cliente = _agenda_cliente(context);
  if (cliente.empty()) return refusal(routing::CLIENTE_NAO_IDENTIFICADO, 400);
  // Names the actions that need the token. A new action that changes data must be added here too,
  // or it would run without the check.
  const bool changes = action == "save" || action == "delete";
  if (changes) {
    const json token = form.has("csrf_token") ? json{{"csrf_token", form.value("csrf_token")}} : json::object();
    if (!routing::csrf_token_valid(request, token)) return refusal(routing::SESSAO_INVALIDA, 403);
  }
  try {
    // Reads the rules when called, so it must follow the save or delete for the answer to show the
    // new state. A failure in that read is also caught below.
    auto success = [&](const char* message) {
      return routing::_json(json{{"status", true}, {"message", message}, {"rules", kind.rules(cliente)}});
    };
    if (action == "list" || action == "load") return success(kind.listed);
    if (action == "save") {
      kind.save(cliente, form);
      return success(kind.saved);
    }
    if (action == "delete") {
      kind.remove(cliente, field_or_null(form, "id"));
      return success(kind.removed);
    }
  } catch (const common::HttpError&) {
    // An HttpError leaves the route unchanged; other standard exceptions become a 422 with the
    // text from user_error_text.
    throw;
  } catch (const std::exception& e) {
    return refusal(db::user_error_text(e, *spdlog::default_logger(), "Regras da pesquisa de satisfacao falharam"), 422);
  }
  // Reached by unknown actions only, since the known ones return or throw inside the block.
  return refusal("Acao invalida.", 400);
}

// Built once, on the first call, and kept until the program ends, so the returned reference stays
// valid across requests.
const ListKind& unit_kind() {
  static const ListKind kind{
      "Unidades carregadas.", "Unidade habilitada para envio.", "Unidade removida da regra de envio.",
      [](const std::string& c) { return messaging::satisfaction_unit_rules(c); },
      [](const std::string& c, const http::Params& form) {
        messaging::SurveyUnitRuleSave s;
        s.integration_name = c;
        s.nu_cnes = field_or_null(form, "nu_cnes");
        s.unit_name = field_or_null(form, "unit_name");
        // A save from this route always stores the rule as active; the form has no say in it.
        s.active = true;
        s.rule_id = field_or_null(form, "id");
        messaging::save_satisfaction_unit_rule(s);
      },
      [](const std::string& c, const json& id) { messaging::delete_satisfaction_unit_rule(c, id); }};
  return kind;
}

// Same pattern as unit_kind, but the rule is identified by the single field documento instead of
// nu_cnes.
const ListKind& professional_kind() {
  static const ListKind kind{
      "Profissionais carregados.", "Profissional habilitado para envio.", "Profissional removido da regra de envio.",
      [](const std::string& c) { return messaging::satisfaction_professional_rules(c); },
      [](const std::string& c, const http::Params& form) {
        messaging::SurveyProfessionalRuleSave s;
        s.integration_name = c;
        s.documento = field_or_null(form, "documento");
        s.professional_name = field_or_null(form, "professional_name");
        s.active = true;
        s.rule_id = field_or_null(form, "id");
        messaging::save_satisfaction_professional_rule(s);
      },
      [](const std::string& c, const json& id) { messaging::delete_satisfaction_professional_rule(c, id); }};
  return kind;
}

}  // namespace

http::Response pesquisa_satisfacao_whatsapp_unit_rules(http::Request& request) {
  return send_list_route(request, unit_kind());
}

http::Response pesquisa_satisfacao_whatsapp_professional_rules(http::Request& request) {
  return send_list_route(request, professional_kind());
}

// The keys must equal the names in the main route table. std::less<> allows lookup by a string
// view or literal without building a string.
std::map<std::string, http::Handler, std::less<>> survey_handlers() {
  return {{"pesquisa_satisfacao_whatsapp_unit_rules", pesquisa_satisfacao_whatsapp_unit_rules},
          {"pesquisa_satisfacao_whatsapp_professional_rules", pesquisa_satisfacao_whatsapp_professional_rules},
          {"pesquisa_satisfacao_dashboard", pesquisa_satisfacao_dashboard},
          {"pesquisa_satisfacao_logs", pesquisa_satisfacao_logs}};
}

}  // namespace quorvel::web
