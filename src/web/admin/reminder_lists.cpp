/*
 * Serves the panel requests that keep a client's unit rules, professional rules and map links, and
 * a search for units. The two rule routes only fill a ListRoute with callbacks and texts;
 * run_list_route does the checks, runs the chosen callback and answers with the list read
 * afterwards. The map route goes through the same checks itself because it works on its own table
 * and answers differently. Saving a map link also enables that unit for sending, which ties the
 * two sets of data together. In all routes an HttpError passes through, while other exceptions
 * become a 422 with a message for the user.
 */
#include "web/admin/reminder_lists.hpp"

#include <functional>

#include "auth/access.hpp"
#include "common/http_error.hpp"
#include "common/search_text.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "messaging/admin/schema.hpp"
#include "messaging/rules/send_lists.hpp"
#include "messaging/runtime/values.hpp"
#include "platform/ascii.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "sia/bpai/pec_search.hpp"
#include "web/admin/reminder_rules.hpp"
#include "web/admin/user_admin.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

// Every route here asks for this same pair, so whoever may read these lists may also change them.
// The module name is passed on to the unit search as well.
constexpr const char* PAGINA = "Agenda e-SUS SISREG";
constexpr const char* MODULO = "esus_sisreg";

http::Response answer(bool ok, const std::string& message, int status = 200) {
  return routing::_json(json{{"status", ok}, {"message", message}}, status);
}

// A form field as the runtime takes it: null when the form does not carry it.
json field(const http::Params& form, const char* name) {
  // Keeps an absent field (null) apart from one sent empty (""), so the save functions receive
  // that difference.
  const auto v = form.get(name);
  return v ? json(*v) : json();
}

// A missing or empty action means "list". One made only of blanks is trimmed to "", matches no
// branch and is refused as invalid.
std::string action_of(const http::Params& form) {
  const std::string raw = form.value("action");
  return raw.empty() ? "list" : ascii::lower(ascii::trim(raw));
}

// `cliente` wins; `base` is read only when it is missing or empty.
std::string raw_base_of(const http::Params& form) {
  const std::string cliente = form.value("cliente");
  return cliente.empty() ? form.value("base") : cliente;
}

// Decides which actions need the form token. A new action that changes data must be added here, or
// the routes would run it without the token check.
bool writes(const std::string& action) { return action == "save" || action == "delete"; }

// The token comes from the form already read and is wrapped as JSON for the shared check. A
// missing one arrives as "".
bool token_ok(http::Request& request, const http::Params& form) {
  return routing::csrf_token_valid(request, json{{"csrf_token", form.value("csrf_token")}});
}

// The three groups are present even when empty. The source is compared in lower case, so "SISREG"
// lands in "sisreg"; a rule with any other source is in no group, though the route's plain `rules`
// list still carries it.
json grouped(const json& rules) {
  json out{{"sisreg", json::array()}, {"esus", json::array()}, {"ambos", json::array()}};
  for (const json& rule : rules) {
    // When the key is missing, the reference binds to a temporary null, whose life it extends to
    // the end of the loop body.
    const json& source = rule.is_object() && rule.contains("source_type") ? rule["source_type"] : json();
    const std::string key =
        ascii::lower(source.is_null() ? "" : source.is_string() ? source.get<std::string>() : source.dump());
    if (out.contains(key)) out[key].push_back(rule);
  }
  return out;
}

// The list routes share their road: access, form, token, context, action,
// then the whole list read again.
struct ListRoute {
  // Receives the integration name and returns the rules as an array, which grouped() then walks.
  std::function<json(const std::string&)> list;
  // Both return nothing, so a failure has to be reported by throwing; returning normally is
  // answered as success.
  std::function<void(const std::string&, const http::Params&)> save, remove;
  // The three texts are plain pointers and must outlive the route; string literals do.
  const char* loaded;
  const char* saved;
  const char* removed;
};

http::Response run_list_route(http::Request& request, const ListRoute& route) {
  const json context = routing::_api_context(request);
  if (!auth::can_access(context, PAGINA, MODULO)) return answer(false, "Acesso nao autorizado.", 403);
  const http::Params form = _posted_form(request);
  const std::string action = action_of(form);
  // Reading needs no token. Writes are checked before the client is resolved, so a refused request
  // reaches no callback.
  if (writes(action) && !token_ok(request, form)) return answer(false, routing::SESSAO_INVALIDA, 403);
  try {
    // The lookup returns a pair: the rules are kept under its second part, while the unit search
    // uses the first.
    const std::string integration = _esus_sisreg_context_client(context, raw_base_of(form)).second;
    const char* message = nullptr;
    if (action == "list" || action == "load") {
      message = route.loaded;
    } else if (action == "save") {
      route.save(integration, form);
      message = route.saved;
    } else if (action == "delete") {
      route.remove(integration, form);
      message = route.removed;
    } else {
      return answer(false, "Acao invalida.", 400);
    }
    // Read after the change, so a save or delete is answered with the stored state and the page
    // needs no second request.
    const json rules = route.list(integration);
    return routing::_json(json{{"status", true}, {"message", message}, {"rules", rules}, {"grouped", grouped(rules)}});
  } catch (const common::HttpError&) {
    // Rethrown so that it keeps its own meaning and does not end in the general 422 below.
    throw;
  } catch (const std::exception& e) {
    return answer(false, db::user_error_text(e, *spdlog::default_logger(), "Regras de envio do e-SUS/SISREG falharam"),
                  422);
  }
}

std::string trimmed(const http::Params& form, const char* name) { return ascii::trim(form.value(name)); }

// Changes only a to z, so "sp" becomes "SP" while the bytes of accented UTF-8 letters stay intact.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

json _agenda_unit_rules_payload(const json& rules) { return grouped(rules); }
json _agenda_professional_rules_payload(const json& rules) { return grouped(rules); }

// Saves a unit rule that covers both sources, so a unit entered with its map link is enabled
// without a separate step. Rule id, site link token and custom message are not set and keep the
// defaults of the struct.
void _enable_agenda_unit_from_location(const std::string& integration_name, const std::string& nu_cnes,
                                       const std::string& unit_name) {
  messaging::UnitRuleSave s;
  s.integration_name = integration_name;
  s.source_type = messaging::AGENDA_RULE_SOURCE_BOTH;
  s.nu_cnes = nu_cnes;
  s.unit_name = unit_name;
  s.active = true;
  messaging::save_agenda_unit_rule(s);
}

http::Response esus_sisreg_agenda_units(http::Request& request) {
  ListRoute route;
  route.list = [](const std::string& i) { return messaging::agenda_unit_rules(i); };
  route.save = [](const std::string& i, const http::Params& form) {
    messaging::UnitRuleSave s;
    s.integration_name = i;
    s.source_type = form.value("source_type");
    s.nu_cnes = field(form, "nu_cnes");
    s.unit_name = field(form, "unit_name");
    // A rule saved here is active whatever the form says; to stop sending for a unit, this route
    // offers removal.
    s.active = true;
    // Null when the form carries no id, so the save function can tell a rule without an id from
    // one that names its id.
    s.rule_id = field(form, "id");
    s.site_link_token = field(form, "site_link_token");
    s.custom_message = field(form, "custom_message");
    messaging::save_agenda_unit_rule(s);
  };
  route.remove = [](const std::string& i, const http::Params& form) {
    messaging::delete_agenda_unit_rule(i, field(form, "id"));
  };
  route.loaded = "Unidades carregadas.";
  route.saved = "Unidade habilitada para envio.";
  route.removed = "Unidade removida da regra de envio.";
  return run_list_route(request, route);
}

// Differs from the unit route only in its callbacks and texts: a professional is identified by
// `documento` and has neither link token nor custom message.
http::Response esus_sisreg_agenda_professionals(http::Request& request) {
  ListRoute route;
  route.list = [](const std::string& i) { return messaging::agenda_professional_rules(i); };
  route.save = [](const std::string& i, const http::Params& form) {
    messaging::ProfessionalRuleSave s;
    s.integration_name = i;
    s.source_type = form.value("source_type");
    s.documento = field(form, "documento");
    s.professional_name = field(form, "professional_name");
    s.active = true;
    s.rule_id = field(form, "id");
    messaging::save_agenda_professional_rule(s);
  };
  route.remove = [](const std::string& i, const http::Params& form) {
    messaging::delete_agenda_professional_rule(i, field(form, "id"));
  };
  route.loaded = "Profissionais carregados.";
  route.saved = "Profissional habilitado para envio.";
  route.removed = "Profissional removido da regra de envio.";
  return run_list_route(request, route);
}

// Searches only and changes nothing, so it reads the query string and asks for no token. Each
// answer built here, refusals included, carries a `results` array, so the caller can read the list
// without testing for it.
http::Response esus_sisreg_unit_options(http::Request& request) {
  const json context = routing::_api_context(request);
  if (!auth::can_access(context, PAGINA, MODULO)) {
    return routing::_json(json{{"status", false}, {"message", "Acesso nao autorizado."}, {"results", json::array()}},
                          403);
  }
  const http::Params& query = request.query;
  try {
    std::string raw_base = query.value("cliente");
    if (raw_base.empty()) raw_base = query.value("base");
    const std::string base = _esus_sisreg_context_client(context, raw_base).first;
    // The search text may come as `q` or as `term`; `q` wins when it is not empty.
    std::string text = query.value("q");
    if (text.empty()) text = query.value("term");
    // The limit is measured without surrounding blanks, so padding alone does not get a search
    // refused. The search itself receives the text as it was typed.
    if (common::search_too_long(common::strip(text)))
      return routing::_json(json{{"status", false}, {"message", common::BUSCA_LONGA}, {"results", json::array()}}, 400);
    // Handlers run on the server's worker threads, so the PEC read does not
    // hold the accept loop.
    const json results = sia::_search_esus_unidades(base, json(text), MODULO);
    return routing::_json(json{{"status", true}, {"results", results}});
  } catch (const common::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    return routing::_json(
        json{{"status", false},
             {"message", db::user_error_text(e, *spdlog::default_logger(), "Busca de unidades do e-SUS falhou")},
             {"results", json::array()}},
        422);
  }
}

http::Response esus_sisreg_unit_maps(http::Request& request) {
  const json context = routing::_api_context(request);
  if (!auth::can_access(context, PAGINA, MODULO)) return answer(false, "Acesso nao autorizado.", 403);
  const http::Params form = _posted_form(request);
  const std::string action = action_of(form);
  if (writes(action) && !token_ok(request, form)) return answer(false, routing::SESSAO_INVALIDA, 403);
  try {
    const std::string integration = _esus_sisreg_context_client(context, raw_base_of(form)).second;
    // Must come before the statements below, all of which use this table.
    messaging::_ensure_wpp_unit_settings();
    if (action == "list" || action == "load") {
      const db::Rows rows = db::fetch_all(
          "SELECT id, integration_name, service_type, nu_cnes, unit_name, maps_token, city_name, uf_name "
          "FROM public.wpp_unit_settings WHERE integration_name = $1 ORDER BY unit_name, nu_cnes",
          {integration});
      return routing::_json(json{{"status", true}, {"message", "Unidades carregadas."}, {"data", json(rows)}});
    }
    if (action == "save") {
      const std::string id = trimmed(form, "id");
      // Punctuation is dropped: "123-4567" is stored as "1234567". A value without digits becomes
      // empty and is refused below, together with a missing link.
      const std::string cnes = messaging::_only_digits(json(form.value("nu_cnes")));
      const std::string link = trimmed(form, "maps_token");
      if (cnes.empty() || link.empty()) return answer(false, "Informe o numero do CNES e link do Google Maps.", 422);
      std::string service = trimmed(form, "service_type");
      if (service.empty()) service = "Agenda";
      const std::string unit = trimmed(form, "unit_name");
      const std::string city = trimmed(form, "city_name");
      const std::string uf = upper(trimmed(form, "uf_name"));
      // An id selects an update, no id an insert. The integration name in the WHERE keeps an id
      // that belongs to another client from matching a row.
      if (!id.empty()) {
        db::execute("UPDATE public.wpp_unit_settings SET service_type = $1, nu_cnes = $2, unit_name = $3, "
                    "maps_token = $4, city_name = $5, uf_name = $6 WHERE id = $7 AND integration_name = $8",
                    {service, cnes, unit, link, city, uf, id, integration});
      } else {
        db::execute("INSERT INTO public.wpp_unit_settings (integration_name, service_type, nu_cnes, unit_name, "
                    "maps_token, city_name, uf_name, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, LOCALTIMESTAMP)",
                    {integration, service, cnes, unit, link, city, uf});
      }
      // Runs after an update as well as an insert, so editing a map link enables the unit again.
      _enable_agenda_unit_from_location(integration, cnes, unit);
      return answer(true, id.empty() ? "Unidade cadastrada e habilitada para envio."
                                     : "Unidade atualizada e habilitada para envio.");
    }
    if (action == "delete") {
      const std::string id = trimmed(form, "id");
      if (id.empty()) return answer(false, "Unidade invalida.", 422);
      // Removes only the map entry, and only within this client. The sending rule made when it was
      // saved stays; it is removed through the unit route.
      db::execute("DELETE FROM public.wpp_unit_settings WHERE id = $1 AND integration_name = $2", {id, integration});
      return answer(true, "Unidade excluida com sucesso.");
    }
    return answer(false, "Acao invalida.", 400);
  } catch (const common::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    return answer(false, db::user_error_text(e, *spdlog::default_logger(), "Regras de envio do e-SUS/SISREG falharam"),
                  422);
  }
}

}  // namespace quorvel::web
