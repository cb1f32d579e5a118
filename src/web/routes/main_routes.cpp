/*
 * Holds the main routes as one fixed table and turns it into the route group that serves them.
 * Each row names a handler and its family; families hand over their functions through
 * register_route_handlers, which keeps them in a registry behind one mutex. main_router then joins
 * rows with functions and leaves out the rows that have none, which unfilled_handlers lists
 * beforehand. Each joined function is wrapped by bound, which on every request runs the same-site,
 * query and path checks and sets the row's PEC wait before the function is called.
 */
#include "web/routes/main_routes.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/http_error.hpp"
#include "common/text.hpp"
#include "platform/utf8.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "db/wait_bound.hpp"
#include "pbf/pec_access.hpp"
#include "sia/bpai/form_reader.hpp"
#include "web/admin/branding.hpp"
#include "web/shell/app.hpp"
#include "web/shell/request_bound.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

// Guards registry(). The mutex is not recursive, so code that holds it must not call
// register_route_handlers, clear_route_handlers, unfilled_handlers or main_router, or it would
// wait on itself. main_route_table takes no lock and can be called under it.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
// family -> handler name -> handler
std::map<std::string, HandlerMap, std::less<>>& registry() {
  // Built on the first call, so a registration made during another file's static start-up still
  // finds a constructed map. The reference is handed out without locking: callers take
  // registry_mutex first and keep it for as long as they use the map or an iterator into it.
  static std::map<std::string, HandlerMap, std::less<>> r;
  return r;
}

// The BPA-I and RAAS form reader bounds a multipart body at 65 MiB itself,
// with its own answers; the server's bound stands a mebibyte above it (and
// bounds their other bodies, read whole).
constexpr std::uint64_t SIA_FORM_ROUTE_MAX_BYTES = sia::SIA_FORM_MAX_BYTES + (1u << 20);

// The PEC bounds of the routes whose PEC reads may run past the request's
// bound, from the statement timeouts their work gives those reads: the
// Inteligência APS reports and exports and the vaccination active search
// (90 s each statement), the booking agenda's reads of the PEC (60 s), the
// staff PBF load's stage batches and its check of the current period (the
// stage's 30 min).
constexpr auto ANALYTICS_PEC_WAIT = pec_route_bound(90000);
// In milliseconds. Rows of the panel's agenda and of the public /agenda and /a pages share this
// value, so a change here reaches both sides.
constexpr auto AGENDA_PEC_WAIT = pec_route_bound(60000);
// Taken from the load's own statement timeout instead of a repeated number, so the route's wait
// follows when that timeout changes. Both carga_pbf_esus rows use it.
constexpr auto PBF_STAGE_PEC_WAIT = pec_route_bound(pbf::PBF_STAGE_STATEMENT_TIMEOUT_MS);

// The methods a row answers. main_router builds the route from this list and route_pec_wait
// searches with it, so the two cannot disagree on what a form means.
std::vector<std::string> methods_of(RouteForm form) {
  switch (form) {
    case RouteForm::post:
      return {"POST"};
    case RouteForm::get_post:
      return {"GET", "POST"};
    // get, hidden_get and html_get all end here: they differ in other ways, not in method. A form
    // added to RouteForm later also becomes GET, without an error, unless it gets a case of its
    // own.
    default:
      return {"GET"};
  }
}

// An integer query value: optional blanks and sign around decimal digits.
// Beyond 64 bits it reads as 0, so a row check refuses it like any key that
// names no row.
std::optional<long long> query_integer(const std::string& text) {
  // t serves only to check the shape of the text. One sign is dropped, so "-12" leaves "12" and
  // passes, while "+-5" leaves "-5" and "-" leaves nothing, and both are refused.
  std::string t = common::strip(text);
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.erase(0, 1);
  // nullopt means that the text is no integer at all, which bind_query_params reports as
  // int_parsing. The 0 at the end means digits too many to hold: "12a" gives nullopt,
  // "99999999999999999999" gives 0 and goes on as a number.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  // Converts the original text, since t has lost its sign: from t, "-12" would come out as 12.
  if (auto n = common::whole_number(json(text))) return n;
  return 0;
}

// A query name or value that is not UTF-8 or holds a NUL byte can be neither
// bound in SQL nor written back in an answer: it is refused with the route's
// JSON refusal, as an unreadable body is.
void require_readable_query(const http::Request& request) {
  // Covers names as well as values, and also parameters that the route does not declare. The first
  // unreadable one ends the loop with the refusal.
  for (const auto& [name, value] : request.query) {
    if (!utf8::valid_text(name) || !utf8::valid_text(value)) throw http::Refusal(routing::PARAMETROS_INVALIDOS, 400);
  }
}

// A path value (a booking token, a public link's code) that is not UTF-8 or
// holds a NUL byte names nothing the system ever issued: the route gets it
// empty, so that it answers as for any value it does not know, and the
// bytes never reach the database.
void blank_unreadable_path_values(http::Request& request) {
  bool unreadable = false;
  // This pass only looks, so a request whose values are all readable keeps its path_params as they
  // are.
  for (const auto& [name, value] : request.path_params) unreadable = unreadable || !utf8::valid_text(value);
  if (!unreadable) return;
  http::Params readable;
  // The set is rebuilt with every name kept, so the handler still finds its token or codigo; only
  // the unreadable value becomes empty. Leaving the name out would turn an unknown token into a
  // missing parameter.
  for (const auto& [name, value] : request.path_params) readable.add(name, utf8::valid_text(value) ? value : "");
  request.path_params = std::move(readable);
}

// Wraps a handler in the checks shared by the main routes. The lambda holds copies of the row's
// fields and of the handler, so it goes on working after the registry is cleared or refilled. A
// check that throws keeps the handler from running.
http::Handler bound(const MainRoute& route, http::Handler handler) {
  // Its own-database work after a long PEC read (the rows it read stored,
  // the request's own tables read) keeps a bound of its own: each wait there
  // the request's bound, so a slow e-SUS never leaves it none, while a
  // silent own database is still told within it.
  std::optional<std::chrono::milliseconds> own_each;
  // request_wait is read once, while the router is being built, and the value then serves every
  // request of the route. Rows without a PEC wait leave own_each empty and do not use it.
  if (route.pec_wait.count() != 0) own_each = request_wait();
  return [params = route.params, writes_on_get = route.writes_on_get, pec_wait = route.pec_wait, own_each,
          handler = std::move(handler)](http::Request& request) {
    // Any method but GET is checked; a GET is checked only when its row is marked as writing,
    // because it then changes state just as a POST does. The check stands first, so a cross-site
    // request is not told anything about its query.
    if (request.method != "GET" || writes_on_get) routing::require_same_site(request);
    // Binding comes before the readability check, so an integer parameter with unreadable bytes
    // gets the 422 that names it, not the general 400. That is why bind_query_params has to repair
    // the text it writes back.
    detail::bind_query_params(request, params);
    require_readable_query(request);
    blank_unreadable_path_values(request);
    // Zero marks a row without a PEC wait of its own: the handler runs with no separate bound
    // opened.
    if (pec_wait.count() == 0) return handler(request);
    // The bound needs this named local: it lives through the handler call and ends when the lambda
    // is left, by return or by exception. An unnamed temporary would be destroyed before the
    // handler ran.
    const db::PecWaitBound pec_bound(pec_wait, own_each);
    return handler(request);
  };
}

}  // namespace

// The one list that routes, lookups and registration checks are drawn from. Rows are filled by
// position, so a late column such as the PEC wait needs all the columns before it written out, and
// a new MainRoute field placed in the middle would shift existing rows. Columns left off take the
// struct's defaults. Keep the order: main_router preserves it, and fixed paths such as
// /agenda/sw.js and /pbf/sw.js stand ahead of /agenda/{token} and /pbf/{codigo}, whose placeholder
// could take the same text.
const std::vector<MainRoute>& main_route_table() {
  // A query parameter is given as its name, whether it is an integer, and its default. nullopt
  // makes it required, as id_cliente in /api/get_teams; id_usuario there becomes "0" when absent;
  // unidade in the calendario rows, an integer with an empty default, may be absent or blank. One
  // handler may serve several rows, as agenda_publica does for /agenda/{token} and /a/{token}.
  static const std::vector<MainRoute> table = {
      {RouteForm::post, "/login/new_login", "login_post", "route_core", {}, false, false, 0, false, MultipartBody::whole, true},
      {RouteForm::get_post, "/login/logout", "logout", "route_core", {{"cliente", false, "admin"}}, false, true},
      {RouteForm::get, "/api/getPages", "api_get_pages", "route_core", {{"base", false, std::nullopt}}, false, false},
      {RouteForm::get, "/api/getReports", "api_get_reports", "route_core", {{"base", false, std::nullopt}}, false, false},
      {RouteForm::post, "/api/get_data_report", "api_get_data_report", "route_core", {}, false, false},
      {RouteForm::post, "/api/powerbi/test-config", "api_powerbi_test_config", "route_core", {}, false, false},
      {RouteForm::post, "/api/check_token", "api_check_token", "route_core", {}, false, false},
      {RouteForm::post, "/api/new_token", "api_new_token", "route_core", {}, false, false},
      {RouteForm::get, "/api/get_teams", "api_get_teams", "route_core", {{"id_cliente", true, std::nullopt}, {"id_usuario", true, "0"}}, false, false},
      {RouteForm::post, "/api/new_cliente", "api_new_cliente", "client_admin", {}, false, false},
      {RouteForm::post, "/api/update_cliente", "api_update_cliente", "client_admin", {}, false, false},
      {RouteForm::post, "/painel/clientes/powerbi", "clientes_powerbi_save", "client_admin", {}, false, false},
      {RouteForm::post, "/api/new_user", "api_new_user", "user_admin", {}, false, false},
      {RouteForm::post, "/api/update_user", "api_update_user", "user_admin", {}, false, false},
      {RouteForm::post, "/api/delete_user", "api_delete_user", "user_admin", {}, false, false},
      {RouteForm::get, "/painel/users/client_options", "users_client_options", "user_admin", {{"q", false, ""}, {"term", false, ""}, {"page", true, "1"}}, false, false},
      {RouteForm::get, "/painel/clientes/list", "clientes_list", "client_admin", {}, false, false},
      {RouteForm::get, "/painel/clientes/client_users", "clientes_client_users", "client_admin", {{"id_cliente", true, "0"}}, false, false},
      {RouteForm::get, "/painel/clientes/connections", "clientes_connections", "client_admin", {{"base", false, std::nullopt}}, false, false},
      {RouteForm::post, "/painel/clientes/pec_atendimento", "clientes_pec_atendimento_save", "client_admin", {}, false, false},
      {RouteForm::post, "/painel/clientes/pec_assistente", "clientes_pec_assistente_save", "client_admin", {}, false, false},
      {RouteForm::get, "/painel/clientes/pec_assistente/profissionais", "clientes_pec_assistente_profissionais", "client_admin", {{"base", false, std::nullopt}}, false, false},
      {RouteForm::post, "/painel/clientes/pec_assistente/chave", "clientes_pec_assistente_chave", "client_admin", {}, false, false},
      {RouteForm::post, "/painel/clientes/pec_assistente/revogar", "clientes_pec_assistente_revogar", "client_admin", {}, false, false},
      {RouteForm::get, "/painel/clientes/pec_assistente/script", "clientes_pec_assistente_script", "client_admin", {{"base", false, std::nullopt}}, false, false},
      {RouteForm::get, "/painel/clientes/webhook_config", "clientes_webhook_config", "client_admin", {}, false, false},
      {RouteForm::post, "/painel/clientes/webhook_config/regenerate", "clientes_webhook_config_regenerate", "client_admin", {}, false, false},
      {RouteForm::get, "/painel/users/list", "users_list", "user_admin", {}, false, false},
      {RouteForm::get, "/painel/users/modal", "users_modal", "user_admin", {{"id_usuario", true, std::nullopt}, {"section", false, ""}}, false, false},
      {RouteForm::post, "/painel/tarnel_360/tarnel_360_get_cache", "tarnel_360_get_cache", "panel", {}, false, false},
      {RouteForm::post, "/painel/orvalis_360/equipes_perfil", "equipes_perfil_listar", "panel", {}, false, false},
      {RouteForm::post, "/painel/orvalis_360/equipes_especiais", "equipes_especiais_painel", "panel", {}, false, false},
      {RouteForm::post, "/painel/orvalis_360/equipe_perfil", "equipe_perfil_gravar", "panel", {}, false, false},
      {RouteForm::post, "/painel/real_time/realtime_data", "real_time_data", "panel", {}, false, false},
      {RouteForm::post, "/painel/financiamento/estrato", "financiamento_estrato", "funding_analytics", {}, false, false},
      {RouteForm::post, "/painel/financiamento/valor_referencia", "financiamento_valor_referencia", "funding_analytics", {}, false, false},
      {RouteForm::post, "/painel/financiamento/enquadramento", "financiamento_enquadramento", "funding_analytics", {}, false, false},
      {RouteForm::post, "/painel/financiamento/eapp_excecao_nota12", "financiamento_eapp_excecao_nota12", "funding_analytics", {}, false, false},
      {RouteForm::get, "/painel/agenda/vagas", "agenda_vagas", "scheduling", {}, false, false, 0, false, MultipartBody::whole, false, AGENDA_PEC_WAIT},
      {RouteForm::post, "/painel/agenda/sincronizar", "agenda_sincronizar", "scheduling", {}, false, false, 0, false, MultipartBody::whole, false, AGENDA_PEC_WAIT},
      {RouteForm::post, "/painel/agenda/salvar", "agenda_salvar", "scheduling", {}, false, false},
      {RouteForm::get, "/painel/agenda/solicitacoes", "agenda_solicitacoes", "scheduling", {}, false, false, 0, false, MultipartBody::whole, false, AGENDA_PEC_WAIT},
      {RouteForm::post, "/painel/agenda/solicitacoes/recusar", "agenda_solicitacao_recusar", "scheduling", {}, false, false},
      {RouteForm::get, "/painel/agenda/historico", "agenda_historico_listar", "scheduling", {}, false, false},
      {RouteForm::get, "/painel/agenda/regras", "agenda_regras", "scheduling", {}, false, false},
      {RouteForm::post, "/painel/agenda/regras/salvar", "agenda_regras_salvar", "scheduling", {}, false, false},
      {RouteForm::get, "/painel/agenda/link", "agenda_link", "scheduling", {}, false, false},
      {RouteForm::post, "/painel/agenda/link/gerar", "agenda_link_gerar", "scheduling", {}, false, false},
      {RouteForm::post, "/painel/agenda/link/revogar", "agenda_link_revogar", "scheduling", {}, false, false},
      {RouteForm::hidden_get, "/agenda/sw.js", "agenda_service_worker", "scheduling", {}, false, false},
      {RouteForm::hidden_get, "/a/sw.js", "agenda_service_worker", "scheduling", {}, false, false},
      {RouteForm::hidden_get, "/agenda/{token}/manifest.webmanifest", "agenda_manifesto", "scheduling", {}, false, false},
      {RouteForm::hidden_get, "/a/{token}/manifest.webmanifest", "agenda_manifesto", "scheduling", {}, false, false},
      {RouteForm::html_get, "/agenda/{token}", "agenda_publica", "scheduling", {}, false, false},
      {RouteForm::html_get, "/a/{token}", "agenda_publica", "scheduling", {}, false, false},
      {RouteForm::html_get, "/agenda/{token}/privacidade", "agenda_publica_privacidade", "scheduling", {}, false, false},
      {RouteForm::html_get, "/a/{token}/privacidade", "agenda_publica_privacidade", "scheduling", {}, false, false},
      {RouteForm::post, "/agenda/{token}/identificar", "agenda_publica_identificar", "scheduling", {}, false, false, 0, false, MultipartBody::whole, false, AGENDA_PEC_WAIT},
      {RouteForm::post, "/a/{token}/identificar", "agenda_publica_identificar", "scheduling", {}, false, false, 0, false, MultipartBody::whole, false, AGENDA_PEC_WAIT},
      {RouteForm::get, "/agenda/{token}/captcha", "agenda_publica_captcha", "scheduling", {}, false, false},
      {RouteForm::get, "/a/{token}/captcha", "agenda_publica_captcha", "scheduling", {}, false, false},
      {RouteForm::post, "/agenda/{token}/sair", "agenda_publica_sair", "scheduling", {}, false, false},
      {RouteForm::post, "/a/{token}/sair", "agenda_publica_sair", "scheduling", {}, false, false},
      {RouteForm::get, "/agenda/{token}/sessao", "agenda_publica_sessao", "scheduling", {{"cracha", false, ""}}, false, false, 0, false, MultipartBody::whole, false, AGENDA_PEC_WAIT},
      {RouteForm::get, "/a/{token}/sessao", "agenda_publica_sessao", "scheduling", {{"cracha", false, ""}}, false, false, 0, false, MultipartBody::whole, false, AGENDA_PEC_WAIT},
      {RouteForm::get, "/agenda/{token}/servicos", "agenda_publica_servicos", "scheduling", {{"tipo", false, ""}, {"cracha", false, ""}}, false, false},
      {RouteForm::get, "/a/{token}/servicos", "agenda_publica_servicos", "scheduling", {{"tipo", false, ""}, {"cracha", false, ""}}, false, false},
      {RouteForm::get, "/agenda/{token}/unidades", "agenda_publica_unidades", "scheduling", {{"servico", true, "0"}}, false, false, 0, false, MultipartBody::whole, false, AGENDA_PEC_WAIT},
      {RouteForm::get, "/a/{token}/unidades", "agenda_publica_unidades", "scheduling", {{"servico", true, "0"}}, false, false, 0, false, MultipartBody::whole, false, AGENDA_PEC_WAIT},
      {RouteForm::get, "/agenda/{token}/calendario", "agenda_publica_calendario", "scheduling", {{"servico", true, "0"}, {"unidade", true, ""}}, false, false, 0, false, MultipartBody::whole, false, AGENDA_PEC_WAIT},
      {RouteForm::get, "/a/{token}/calendario", "agenda_publica_calendario", "scheduling", {{"servico", true, "0"}, {"unidade", true, ""}}, false, false, 0, false, MultipartBody::whole, false, AGENDA_PEC_WAIT},
      {RouteForm::post, "/agenda/{token}/solicitar", "agenda_publica_solicitar", "scheduling", {}, false, false},
      {RouteForm::post, "/a/{token}/solicitar", "agenda_publica_solicitar", "scheduling", {}, false, false},
      {RouteForm::get, "/painel/agenda/profissional", "agenda_profissional", "scheduling", {}, false, false},
      {RouteForm::post, "/painel/agenda/configurar", "agenda_configurar", "scheduling", {}, false, false},
      {RouteForm::get, "/painel/agenda/servicos", "agenda_servicos_listar", "scheduling", {}, false, false},
      {RouteForm::post, "/painel/agenda/servicos/salvar", "agenda_servicos_salvar", "scheduling", {}, false, false},
      {RouteForm::post, "/painel/agenda/servicos/excluir", "agenda_servicos_excluir", "scheduling", {}, false, false},
      {RouteForm::post, "/painel/agenda/servicos/semear", "agenda_servicos_semear", "scheduling", {}, false, false},
      {RouteForm::get, "/painel/agenda/sigtap", "agenda_sigtap", "scheduling", {}, false, false, 0, false, MultipartBody::whole, false, AGENDA_PEC_WAIT},
      {RouteForm::post, "/painel/inteligencia/relatorio", "inteligencia_relatorio", "funding_analytics", {}, false, false, 0, false, MultipartBody::whole, false, ANALYTICS_PEC_WAIT},
      {RouteForm::post, "/painel/inteligencia/exportar", "inteligencia_exportar", "funding_analytics", {}, false, false, 0, false, MultipartBody::whole, false, ANALYTICS_PEC_WAIT},
      {RouteForm::post, "/painel/inteligencia/detalhe", "inteligencia_detalhe", "funding_analytics", {}, false, false, 0, false, MultipartBody::whole, false, ANALYTICS_PEC_WAIT},
      {RouteForm::post, "/painel/inteligencia/opcoes", "inteligencia_opcoes", "funding_analytics", {}, false, false, 0, false, MultipartBody::whole, false, ANALYTICS_PEC_WAIT},
      {RouteForm::post, "/painel/inteligencia/busca_ativa", "inteligencia_busca_ativa", "funding_analytics", {}, false, false, 0, false, MultipartBody::whole, false, ANALYTICS_PEC_WAIT},
      {RouteForm::post, "/painel/inteligencia/busca_ativa/exportar", "inteligencia_busca_ativa_exportar", "funding_analytics", {}, false, false, 0, false, MultipartBody::whole, false, ANALYTICS_PEC_WAIT},
      {RouteForm::post, "/painel/inteligencia/busca_ativa/detalhe", "inteligencia_busca_ativa_detalhe", "funding_analytics", {}, false, false, 0, false, MultipartBody::whole, false, ANALYTICS_PEC_WAIT},
      {RouteForm::get, "/painel/inteligencia/pse/escolas", "inteligencia_pse_escolas", "funding_analytics", {}, false, false, 0, false, MultipartBody::whole, false, ANALYTICS_PEC_WAIT},
      {RouteForm::post, "/painel/inteligencia/pse/escolas/salvar", "inteligencia_pse_escolas_salvar", "funding_analytics", {}, false, false},
      {RouteForm::get, "/painel/inteligencia/campanhas", "inteligencia_campanhas_listar", "funding_analytics", {}, false, false},
      {RouteForm::post, "/painel/inteligencia/campanhas/salvar", "inteligencia_campanhas_salvar", "funding_analytics", {}, false, false},
      {RouteForm::post, "/painel/inteligencia/campanhas/excluir", "inteligencia_campanhas_excluir", "funding_analytics", {}, false, false},
      {RouteForm::post, "/painel/financiamento/financiamento_resumo", "financiamento_resumo", "funding_analytics", {}, false, false},
      {RouteForm::get, "/bpai/bpai-cid10", "bpai_cid10_status", "bpai", {}, false, false},
      {RouteForm::post, "/bpai/bpai-cid10", "bpai_cid10_prefixed", "bpai", {}, false, false},
      {RouteForm::get, "/bpai-cid10", "bpai_cid10_status_legacy", "bpai", {}, false, false},
      {RouteForm::post, "/bpai-cid10", "bpai_cid10_legacy", "bpai", {}, false, false},
      {RouteForm::post, "/gerar-bpa", "gerar_bpa_compat", "bpai", {}, false, false, 0, true},
      // Catalogue uploads (the BDSIA archive) come through the BPA-I dispatcher.
      {RouteForm::post, "/painel/bpai/save_config", "bpai_save_config", "bpai", {}, false, false,
       SIA_FORM_ROUTE_MAX_BYTES, true, MultipartBody::streamed},
      {RouteForm::post, "/gerar-raas", "raas_dispatch", "raas", {}, false, false, SIA_FORM_ROUTE_MAX_BYTES, true,
       MultipartBody::streamed},
      {RouteForm::post, "/painel/personalizar/save", "personalizar_save", "client_admin", {}, false, false,
       BRANDING_FORM_MAX_BYTES, false, MultipartBody::streamed},
      {RouteForm::post, "/painel/quorvel_cargas/truncate", "quorvel_cargas_truncate", "load_tracking", {}, false, false},
      {RouteForm::post, "/painel/quorvel_cargas/manual", "quorvel_cargas_manual", "load_tracking", {}, false, false},
      {RouteForm::get, "/painel/quorvel_cargas/index", "quorvel_cargas_index", "load_tracking", {{"ajax", false, ""}}, false, false},
      {RouteForm::post, "/painel/quorvel_cargas/config", "quorvel_cargas_config", "load_tracking", {}, false, false},
      {RouteForm::post, "/painel/connections/conn_esus_aps", "connections_conn_esus", "connections", {}, false, false},
      {RouteForm::post, "/painel/connections/integration_api", "connections_integration_api", "connections", {}, false, false},
      {RouteForm::get_post, "/painel/whatsapp_api/wpp_integrations", "whatsapp_api_integrations", "connections", {}, false, false},
      {RouteForm::post, "/painel/esus_sisreg/status_rules", "esus_sisreg_status_rules", "reminders", {}, false, false},
      {RouteForm::post, "/painel/esus_sisreg/reenviar", "esus_sisreg_reenviar", "reminders", {}, false, false},
      {RouteForm::post, "/painel/esus_sisreg/agenda_units", "esus_sisreg_agenda_units", "reminders", {}, false, false},
      {RouteForm::post, "/painel/esus_sisreg/agenda_professionals", "esus_sisreg_agenda_professionals", "reminders", {}, false, false},
      {RouteForm::get, "/painel/esus_sisreg/unit_options", "esus_sisreg_unit_options", "reminders", {}, false, false},
      {RouteForm::post, "/painel/esus_sisreg/unit_maps", "esus_sisreg_unit_maps", "reminders", {}, false, false},
      {RouteForm::get, "/painel/esus_sisreg/sisreg_api_report", "sisreg_api_report", "reminders", {}, false, false},
      {RouteForm::get, "/painel/esus_sisreg/esus_aps_agenda_report", "esus_aps_agenda_report", "reminders", {}, false, false},
      {RouteForm::get, "/painel/pesquisa_satisfacao/whatsapp_consumo_kpi", "esus_sisreg_whatsapp_consumo", "reminders", {}, false, false},
      {RouteForm::get, "/painel/esus_sisreg/whatsapp_consumo_kpi", "esus_sisreg_whatsapp_consumo", "reminders", {}, false, false},
      {RouteForm::get, "/whatsapp", "whatsapp_status", "messaging", {}, false, false},
      {RouteForm::get, "/whatsapp/status", "whatsapp_status", "messaging", {}, false, false},
      {RouteForm::post, "/whatsapp/run/esus", "whatsapp_run_esus", "messaging", {}, false, false},
      {RouteForm::post, "/whatsapp/run/sisreg", "whatsapp_run_sisreg", "messaging", {}, false, false},
      {RouteForm::post, "/whatsapp/run/satisfaction", "whatsapp_run_satisfaction", "messaging", {}, false, false},
      {RouteForm::post, "/whatsapp/reload", "whatsapp_reload", "messaging", {}, false, false},
      {RouteForm::get, "/whatsapp/webhook", "whatsapp_webhook_verify", "messaging", {}, true, false},
      {RouteForm::post, "/whatsapp/webhook", "whatsapp_webhook_receive", "messaging", {}, true, false},
      {RouteForm::post, "/painel/pesquisa_satisfacao/whatsapp_unit_rules", "pesquisa_satisfacao_whatsapp_unit_rules", "surveys", {}, false, false},
      {RouteForm::post, "/painel/pesquisa_satisfacao/whatsapp_professional_rules", "pesquisa_satisfacao_whatsapp_professional_rules", "surveys", {}, false, false},
      {RouteForm::get, "/painel/pesquisa_satisfacao/dashboard", "pesquisa_satisfacao_dashboard", "surveys", {}, false, false},
      {RouteForm::get, "/painel/pesquisa_satisfacao/logs", "pesquisa_satisfacao_logs", "surveys", {}, false, false},
      {RouteForm::post, "/painel/orvalis_360/vinculo_acompanhamento_get_cache", "vinculo_acompanhamento_get_cache", "panel", {}, false, false},
      {RouteForm::post, "/painel/orvalis_360/vinculo_acompanhamento_set_cache", "vinculo_acompanhamento_set_cache", "panel", {}, false, false},
      {RouteForm::post, "/painel/orvalis_360/groq_analysis", "groq_analysis", "panel", {}, false, false},
      {RouteForm::post, "/painel/pbf_saude/vigencia", "pbf_salvar_vigencia", "pbf_load", {}, false, false},
      {RouteForm::get_post, "/painel/pbf_saude/carga_pbf_esus", "pbf_carga_esus", "pbf_load", {}, false, true, 0, false, MultipartBody::whole, false, PBF_STAGE_PEC_WAIT},
      {RouteForm::get_post, "/painel/pbf_saude/carga_pbf_esus_processamento", "pbf_carga_esus_processamento", "pbf_load", {}, false, true, 0, false, MultipartBody::whole, false, PBF_STAGE_PEC_WAIT},
      {RouteForm::post, "/painel/pbf_saude/profissional/entrar", "pbf_profissional_entrar", "pbf_consulta", {}, false, false},
      {RouteForm::post, "/painel/pbf_saude/profissional/sair", "pbf_profissional_sair", "pbf_consulta", {}, false, false},
      {RouteForm::get, "/painel/pbf_saude/captcha", "pbf_captcha", "pbf_consulta", {}, false, false},
      {RouteForm::get, "/painel/pbf_saude/link_profissional", "pbf_link_profissional", "pbf_consulta", {}, true, false},
      {RouteForm::post, "/painel/pbf_saude/link_profissional", "pbf_link_profissional_mudar", "pbf_consulta", {}, true, false},
      {RouteForm::hidden_get, "/painel/pbf_saude/sw.js", "pbf_service_worker", "pbf_consulta", {}, false, false},
      {RouteForm::hidden_get, "/painel/pbf_saude/manifest.webmanifest", "pbf_manifesto", "pbf_consulta", {}, false, false},
      {RouteForm::hidden_get, "/pbf/sw.js", "pbf_service_worker_curto", "pbf_consulta", {}, true, false},
      {RouteForm::hidden_get, "/pbf/{codigo}/manifest.webmanifest", "pbf_manifesto_curto", "pbf_consulta", {}, true, false},
      {RouteForm::html_get, "/pbf/{codigo}", "pbf_consulta_publica_curta", "pbf_consulta", {}, true, false},
      {RouteForm::html_get, "/painel/pbf_saude/consulta_publica", "pbf_consulta_publica", "pbf_consulta", {}, false, false},
      {RouteForm::post, "/painel/pbf_saude/mudar_sexo", "pbf_mudar_sexo", "pbf_consulta", {}, false, false},
      {RouteForm::get_post, "/painel/pbf_saude/consulta_publica/search", "pbf_search", "pbf_consulta", {}, false, false},
      {RouteForm::get_post, "/painel/pbf_saude/search", "pbf_search", "pbf_consulta", {}, false, false},
      {RouteForm::get_post, "/painel/pbf_saude/acompanhamento_visualizacao", "pbf_acompanhamento_visualizacao", "pbf_consulta", {}, false, false},
  };
  // The static is built once and is const, so references to its rows stay valid for the rest of
  // the run and can be read without a lock.
  return table;
}

// Looks up the PEC wait of a method and path pattern. The pattern is the row's own text with its
// placeholders, such as /agenda/{token}/sessao, not the path of an actual request. GET with
// /painel/agenda/vagas gives AGENDA_PEC_WAIT; POST with the same path finds no row and gives zero.
std::chrono::milliseconds route_pec_wait(std::string_view method, std::string_view pattern) {
  for (const auto& r : main_route_table()) {
    if (r.path != pattern) continue;
    const auto methods = methods_of(r.form);
    // A row with the right path but another method does not end the search: /whatsapp/webhook and
    // /bpai/bpai-cid10 each have one row for GET and a separate one for POST.
    if (std::find(methods.begin(), methods.end(), method) != methods.end()) return r.pec_wait;
  }
  // Zero stands for an unknown route as well as for a row without a wait, so a caller cannot tell
  // a mistyped pattern from a route that has none.
  return std::chrono::milliseconds(0);
}

// Lists the families in the order in which they first appear in the table: route_core, then
// client_admin, then user_admin, and so on. Later rows of a family already listed add nothing.
std::vector<std::string> route_families() {
  std::vector<std::string> out;
  for (const auto& r : main_route_table()) {
    if (std::find(out.begin(), out.end(), r.family) == out.end()) out.push_back(r.family);
  }
  return out;
}

// Takes a family's functions in one go: the map replaces whatever the family had before and is not
// merged with it. A family put together from several modules, as panel is, therefore has to be
// joined into one map before the call. The checks all come before the store, so a refused map
// leaves the registry as it was.
void register_route_handlers(std::string_view family, HandlerMap handlers) {
  std::set<std::string, std::less<>> names;
  for (const auto& r : main_route_table()) {
    if (r.family == family) names.insert(r.handler);
  }
  // No names gathered means that the table has no row of this family, so its functions could never
  // be reached.
  if (names.empty()) throw std::invalid_argument("familia de rotas desconhecida: " + std::string(family));
  for (const auto& [name, handler] : handlers) {
    // A function without a row in its family is an error, which catches a misspelt name at
    // registration. The opposite case, a row without a function, is accepted here and shows up in
    // unfilled_handlers.
    if (!names.count(name)) throw std::invalid_argument("rota sem lugar na tabela principal: " + name);
    // An empty function would otherwise count as filled, and the fault would appear only when a
    // request reached it.
    if (!handler) throw std::invalid_argument("rota sem funcao: " + name);
  }
  std::lock_guard lock(registry_mutex());
  registry()[std::string(family)] = std::move(handlers);
}

// Empties the registry for all families. Route groups already built keep their own copies of the
// functions and are not affected; main_router called after this gives a group without routes until
// families register again.
void clear_route_handlers() {
  std::lock_guard lock(registry_mutex());
  registry().clear();
}

// Gives the handler names of the table that have no function yet, in table order. main_router
// drops such rows without any error, so call this after the registrations and before building the
// router: an empty list means that every row will be routed.
std::vector<std::string> unfilled_handlers() {
  std::lock_guard lock(registry_mutex());
  std::vector<std::string> out;
  for (const auto& r : main_route_table()) {
    auto family = registry().find(r.family);
    // The test against end() must come first, since the iterator of a family that is not
    // registered cannot be dereferenced.
    const bool filled = family != registry().end() && family->second.count(r.handler);
    // A handler shared by several rows, such as agenda_service_worker for /agenda/sw.js and
    // /a/sw.js, is listed once.
    if (!filled && std::find(out.begin(), out.end(), r.handler) == out.end()) out.push_back(r.handler);
  }
  return out;
}

// Joins the table with the registry into one route group. The lock is held throughout, so a
// registration on another thread cannot change the maps while iterators point into them. The
// result is a snapshot: functions registered later appear only in a group built after that.
http::RouteGroup main_router() {
  std::lock_guard lock(registry_mutex());
  std::vector<http::Route> routes;
  for (const auto& r : main_route_table()) {
    auto family = registry().find(r.family);
    // A row is dropped when its family is not registered, and below when the family lacks this one
    // handler. Its path is then absent from the group, and the other rows are still built.
    if (family == registry().end()) continue;
    auto handler = family->second.find(r.handler);
    if (handler == family->second.end()) continue;
    http::Route route(methods_of(r.form), r.path, bound(r, handler->second), r.handler);
    // Hidden rows, such as the service workers and manifests, are routed like the others and only
    // have in_schema turned off. html_get rows keep it on.
    route.in_schema = r.form != RouteForm::hidden_get;
    route.max_body_bytes = r.max_body_bytes;
    // Set only for rows that ask for it; the others keep the route's default. The hook stands
    // ahead of the body, so a request without a session can be refused before its body is taken
    // in.
    if (r.session_before_body) route.before_body = refuse_without_session;
    // The route takes a yes or no, so any mode other than streamed counts as not streamed.
    route.streams_multipart = r.multipart == MultipartBody::streamed;
    route.waits_for_turns = r.waits_for_turns;
    routes.push_back(std::move(route));
  }
  // The prefix is empty because the table already holds full paths.
  return http::RouteGroup("", std::move(routes));
}

namespace detail {

// Brings the query into the form the row asks for before the handler sees it. For /api/get_teams,
// id_cliente=5 alone gets id_usuario "0" added; without id_cliente and with id_usuario=abc, the
// 422 carries two entries, missing for the first and int_parsing for the second. An empty params
// list changes nothing and does not throw.
void bind_query_params(http::Request& request, const std::vector<QueryParam>& params) {
  json problems = json::array();
  for (const auto& p : params) {
    auto value = request.query.get(p.name);
    // This branch is for a parameter that was not sent at all. One sent empty goes on below, where
    // text is accepted as it stands and an integer is refused unless its default is empty too.
    if (!value) {
      if (!p.fallback) {
        problems.push_back({{"type", "missing"}, {"loc", {"query", p.name}}, {"msg", "Campo obrigatório."}, {"input", nullptr}});
        continue;
      }
      // The default is put into the request itself, so the handler reads it in the same way as a
      // sent value. It does not pass through query_integer, so an integer's default in the table
      // must already be plain digits or empty.
      request.query.add(p.name, *p.fallback);
      continue;
    }
    // Text parameters go through unchanged, with any blanks around them.
    if (!p.integer) continue;
    // An integer whose default is the empty text may be left empty.
    if (p.fallback && p.fallback->empty() && common::strip(*value).empty()) continue;
    // A number beyond 64 bits comes back as 0, not as nullopt, so it is not reported here and the
    // handler has to deal with a key of 0.
    auto number = query_integer(*value);
    if (!number) {
      // The value as it can be written back (bytes that are not UTF-8 as U+FFFD).
      problems.push_back({{"type", "int_parsing"},
                          {"loc", {"query", p.name}},
                          {"msg", "Informe um número inteiro."},
                          {"input", utf8::repaired(*value)}});
      // Moves on to the next parameter instead of throwing, so that one answer can name every bad
      // parameter.
      continue;
    }
    // Adds the checked number as plain decimal text, without the blanks or plus sign that
    // query_integer lets through.
    request.query.add(p.name, std::to_string(*number));
  }
  // Thrown only once all parameters have been seen. Defaults added before this point do no harm,
  // because bound does not reach the handler after the throw.
  if (!problems.empty()) throw common::HttpError(422, problems);
}

}  // namespace detail

}  // namespace quorvel::web
