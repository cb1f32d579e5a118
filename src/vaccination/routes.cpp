#include "vaccination/routes.hpp"

#include "auth/team_restriction.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/error_text.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "vaccination/campaigns.hpp"
#include "vaccination/detail.hpp"
#include "vaccination/search.hpp"

namespace quorvel::vaccination {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* PAGINA_INTELIGENCIA = "Inteligência APS";

json value_or(const json& payload, const char* key, json fallback = nullptr) {
  if (payload.contains(key) && !payload[key].is_null()) return payload[key];
  return fallback;
}

SearchArgs search_args(const json& body, const json& context) {
  SearchArgs a;
  a.imunobiologico = value_or(body, "imunobiologico", "");
  a.dose = value_or(body, "dose", "");
  a.sexo = value_or(body, "sexo", "");
  a.idade_min = value_or(body, "idade_min");
  a.idade_max = value_or(body, "idade_max");
  a.condicao = value_or(body, "condicao", "nenhuma");
  a.condicao_ciap = value_or(body, "condicao_ciap", "");
  a.condicao_cid = value_or(body, "condicao_cid", "");
  a.status = value_or(body, "status", "nao_vacinados");
  a.data_vacina_inicio = value_or(body, "data_vacina_inicio");
  a.data_vacina_fim = value_or(body, "data_vacina_fim");
  a.data_referencia = value_or(body, "data_referencia");
  a.page = value_or(body, "page", 1);
  a.page_size = value_or(body, "page_size", PAGE_SIZE_DEFAULT);
  a.allowed_ines = auth::allowed_team_ines(context);
  return a;
}

std::string error_text(const std::exception& e) { return e.what(); }

// A place in the client's queue of active-search PEC sessions, taken on the
// server worker before the search asks the pool; refused at once (EsusOcupado)
// when the client or the user holds every place.
pec::LugarNaFila queue_place(const AnalyticsRequest& r) {
  return pec::LugarNaFila(r.base, MODULO, common::to_text(r.context.value("login", json())));
}

http::Response busca_ativa(http::Request& request) {
  AnalyticsRequest r = analytics_context(request);
  try {
    const pec::LugarNaFila place = queue_place(r);
    return routing::_json(build_busca_ativa(r.base, search_args(r.payload, r.context)));
  } catch (const common::HttpError&) {
    throw;
  } catch (const std::invalid_argument& e) {
    return refusal_answer(error_text(e), 400);
  } catch (const std::exception& e) {
    const std::string what = "Busca ativa de vacinação falhou (base " + log::safe(r.base) + ")";
    // A refusal of our own (the e-SUS APS connection missing, inactive or
    // busy) is shown as it is, and logged like any other failure here.
    if (db::own_refusal(e)) log::channel("app.routes")->warn("{}: {}", what, log::safe(e.what()));
    const std::string text = db::user_error_text(e, *log::channel("app.routes"), what);
    return refusal_answer(text.empty() ? "Falha ao consultar a busca ativa." : text, 200);
  }
}

http::Response busca_ativa_detalhe(http::Request& request) {
  AnalyticsRequest r = analytics_context(request);
  try {
    const pec::LugarNaFila place = queue_place(r);
    DetailArgs a;
    a.record_id = value_or(r.payload, "id");
    a.imunobiologico = value_or(r.payload, "imunobiologico", "");
    a.dose = value_or(r.payload, "dose", "");
    a.data_vacina_inicio = value_or(r.payload, "data_vacina_inicio");
    a.data_vacina_fim = value_or(r.payload, "data_vacina_fim");
    a.data_referencia = value_or(r.payload, "data_referencia");
    json condicao = value_or(r.payload, "condicao", "nenhuma");
    if (condicao.is_string() && condicao.get_ref<const std::string&>().empty()) condicao = "nenhuma";
    a.condicao = condicao;
    a.allowed_ines = auth::allowed_team_ines(r.context);
    return routing::_json(build_busca_ativa_detail(r.base, a));
  } catch (const common::HttpError&) {
    throw;
  } catch (const std::invalid_argument& e) {
    return refusal_answer(error_text(e), 400);
  } catch (const std::exception& e) {
    log::channel("app.routes")->warn("Detalhe da busca ativa de vacinação falhou (base {}): {}", log::safe(r.base),
                                     log::safe(e.what()));
    const bool busy = dynamic_cast<const pec::EsusOcupado*>(&e) != nullptr;
    if (busy) return refusal_answer(e.what(), 200);
    // An e-SUS APS that did not answer in time, had every place taken, or ended the read itself (at
    // its time limit, or to undo a deadlock), is told so: the person tries
    // again rather than looking for a fault in the record. Every other
    // failure keeps the fixed text.
    const auto cause = db::pec_cause_text(e);
    const bool esus_ended =
        cause && (*cause == db::PEC_SEM_RESPOSTA || db::pec_ended_statement(e) || db::pec_refused_as_full(e));
    return refusal_answer(esus_ended ? *cause : std::string("Falha ao consultar o histórico vacinal."), 200);
  }
}

}  // namespace

AnalyticsRequest analytics_context(http::Request& request) {
  AnalyticsRequest r;
  r.context = routing::_api_context(request);
  // A body that is not a JSON object (or nests too deep to read) counts as an empty one.
  auto parsed = quorvel::json::parse_bounded(request.body);
  r.payload = parsed && parsed->is_object() ? std::move(*parsed) : json::object();
  const json requested = r.payload.contains("base") ? r.payload["base"] : json();
  r.base = routing::detail::_require_commercial_page_access(r.context, requested, PAGINA_INTELIGENCIA);
  return r;
}

http::Response refusal_answer(const std::string& message, int status) {
  return routing::_json({{"status", false}, {"message", message}}, status);
}

std::map<std::string, http::Handler, std::less<>> route_handlers() {
  auto handlers = campaign_route_handlers();
  handlers.emplace("inteligencia_busca_ativa", busca_ativa);
  handlers.emplace("inteligencia_busca_ativa_detalhe", busca_ativa_detalhe);
  return handlers;
}

}  // namespace quorvel::vaccination
