/*
 * Serves the requests by which a staff page drives a load: saving the working period, comparing a
 * period with the PEC's current one, and running a step of a stage. The comparison and the
 * processing share prepare(), which resolves the client, checks access, finds the IBGE code and
 * stores the period. _pbf_base and _pbf_assert_module_allowed also serve the follow-up routes, so
 * a change to either reaches those. No progress is held here: each processing request names its
 * stage and period.
 */
#include "pbf/load_routes.hpp"

#include "auth/session_context.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/error_text.hpp"
#include "pbf/control.hpp"
#include "pbf/pec_access.hpp"
#include "pbf/step.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "routing/team_lists.hpp"

namespace quorvel::pbf {

using nlohmann::ordered_json;

namespace {

ordered_json value_of(const ordered_json& values, const char* key) {
  return values.is_object() ? values.value(key, ordered_json(nullptr)) : ordered_json(nullptr);
}

std::string text_value(const ordered_json& values, const char* key) {
  const ordered_json v = value_of(values, key);
  return quorvel::json::truthy(v) ? common::to_text(v) : "";
}

http::Response answer(bool status, const std::string& message, int code = 200) {
  return routing::_json(ordered_json{{"status", status}, {"message", message}}, code);
}

// The code found by base comes first because an administrator may be working on another client
// than the session's; the context is the fallback.
std::string client_ibge(const ordered_json& context, const std::string& base) {
  std::string ibge = routing::_client_co_ibge_by_base(base);
  if (ibge.empty()) ibge = routing::detail::_context_co_ibge(context);
  return ibge;
}

// Default-constructible, so the processing route can declare it before its try block and use it
// after.
struct Prepared {
  ordered_json context, values;
  std::string base, co_ibge;
};

// Base, access, IBGE code and the saved period, shared by the check and
// processing routes.
Prepared prepare(const ordered_json& context, const ordered_json& values, const std::string& vigencia) {
  Prepared p{context, values, _pbf_base(context, value_of(values, "base")), ""};
  // Has to precede the store below, or a refused user would still change the client's saved
  // period.
  _pbf_assert_module_allowed(context, p.base);
  p.co_ibge = client_ibge(context, p.base);
  // The answer is ignored, so a period that could not be saved does not stop the check or the
  // load; an exception still reaches the route.
  _pbf_store_vigencia_for_base(p.base, vigencia);
  return p;
}

}  // namespace

// For anyone but the administrator the session's base wins over the requested one: with "abc" in
// the session and "xyz" in the request, the result comes from "abc". The request counts when the
// session names none.
std::string _pbf_base(const ordered_json& context, const ordered_json& value) {
  // The global administrator may name any client, sent bare or with its
  // underscore: the shared reader finds it among the clients (403 when none
  // is) and gives its base in the one form its tables are named with.
  const std::string requested = quorvel::json::truthy(value) ? common::strip(common::to_text(value)) : "";
  if (!requested.empty() && auth::access_level(context) == 1)
    return routing::_require_context_base(context, ordered_json(requested));
  std::string own;
  if (context.is_object()) {
    // The first key with text left after stripping wins, so a blank base_suffix gives way to base.
    for (const char* key : {"base_suffix", "base"}) {
      const ordered_json v = context.value(key, ordered_json(nullptr));
      own = quorvel::json::truthy(v) ? common::strip(common::to_text(v)) : "";
      if (!own.empty()) break;
    }
  }
  if (own.empty()) own = quorvel::json::truthy(value) ? common::strip(common::to_text(value)) : "";
  return db::safe_base_suffix(own);
}

// Returns nothing, so a refusal can reach the caller only as an exception; call it before touching
// the client's tables.
void _pbf_assert_module_allowed(const ordered_json& context, const std::string& base) {
  routing::detail::_require_commercial_page_access(context, base, PBF_PAGE);
}

http::Response pbf_salvar_vigencia(http::Request& request) {
  const ordered_json context = routing::_api_context(request);
  const ordered_json values = routing::_request_values(request);
  routing::require_csrf_token(request, values);
  const std::string vigencia = vigencia_digits(value_of(values, "vigencia"));
  // The length is judged after reduction to digits, so "2024-01" passes as 202401.
  if (vigencia.size() != 6 || vigencia == "000000") return answer(false, "Vigência inválida.", 400);
  try {
    const std::string base = _pbf_base(context, value_of(values, "base"));
    _pbf_assert_module_allowed(context, base);
    if (!_pbf_store_vigencia_for_base(base, vigencia)) return answer(false, "Não foi possível salvar a vigência.", 500);
    return routing::_json(ordered_json{{"status", true}, {"message", "Vigência salva."}, {"vigencia", vigencia},
                                       {"base", base}});
  } catch (const http::Refusal&) {
    // Leaves the route as it is, instead of becoming a 500 answer below; the other two routes turn
    // a refusal into a JSON answer with its own status.
    throw;
  } catch (const std::exception& e) {
    return answer(false, db::user_error_text(e, *quorvel::log::channel("pbf"), "PBF: falha ao salvar a vigência"), 500);
  }
}

http::Response pbf_carga_esus(http::Request& request) {
  const ordered_json context = routing::_api_context(request);
  const ordered_json values = routing::_request_values(request);
  const std::string vigencia = vigencia_digits(value_of(values, "vigencia"));
  if (vigencia.size() != 6 || vigencia == "000000") return answer(false, "Informações insuficientes");
  try {
    const Prepared p = prepare(context, values, vigencia);
    // A cached period up to 30 minutes old spares the PEC query, so an inactive connection is
    // noticed only when the cache gives nothing.
    const auto cached = _pbf_current_vigencia_cache_get(p.base, 30);
    std::string current = cached.value_or("");
    if (current.empty()) {
      const db::Row config = _pbf_esus_config(p.base);
      if (!conn_active(config.value("active", ordered_json(nullptr)))) return answer(false, "Conexao inativa");
      const auto row = consultar_vigencia_atual(config, p.base, p.co_ibge);
      const ordered_json ds = row ? row->value("ds_vigencia", ordered_json(nullptr)) : ordered_json(nullptr);
      current = ds.is_null() ? "" : common::to_text(ds);
      // An empty reading is not cached, so the next request asks the PEC again.
      if (!current.empty()) _pbf_current_vigencia_cache_set(p.base, current);
    }
    // Compared as text, digit for digit. When the PEC gave no period, the answer is the same as
    // for a different one.
    if (!current.empty() && current == vigencia) return answer(true, "Vigência " + current + " é a atual");
    return answer(false, "A Vigência escolhida não é a atual");
  } catch (const http::Refusal& r) {
    return answer(false, r.what(), r.status());
  } catch (const std::exception& e) {
    return answer(false, db::user_error_text(e, *quorvel::log::channel("pbf"), "PBF: falha ao conferir a vigência atual"));
  }
}

http::Response pbf_carga_esus_processamento(http::Request& request) {
  const ordered_json context = routing::_api_context(request);
  const ordered_json values = routing::_request_values(request);
  routing::require_csrf_token(request, values);
  if (text_value(values, "script").empty() || text_value(values, "vigencia").empty() ||
      text_value(values, "base").empty())
    return answer(false, "Parametros obrigatorios ausentes");
  // Declared outside the try because the step that uses them runs after it.
  std::string stage, vigencia;
  long long limit = 0;
  bool reset = false;
  Prepared p;
  try {
    // Stage and period are checked before prepare(), so a request with an unknown stage does not
    // change the saved period.
    stage = _pbf_stage(value_of(values, "script"));
    vigencia = vigencia_digits(value_of(values, "vigencia"));
    if (vigencia.size() != 6) throw common::InvalidValue("Vigência inválida.");
    p = prepare(context, values, vigencia);
    limit = _pbf_limit(value_of(values, "limit"));
    // Anything but "1", a missing value included, leaves the reset off.
    reset = text_value(values, "reset") == "1";
  } catch (const http::Refusal& r) {
    return answer(false, r.what(), r.status());
  } catch (const std::exception& e) {
    return answer(false, db::user_error_text(e, *quorvel::log::channel("pbf"), "PBF: falha ao preparar a etapa"));
  }
  // Outside the try above, so an exception from the step is not turned into an answer here.
  return routing::_json(_pbf_processar_etapa(values, p.base, vigencia, stage, limit, reset, p.co_ibge));
}

// std::less<> lets a name be looked up as a string_view or literal without building a std::string.
std::map<std::string, http::Handler, std::less<>> pbf_load_handlers() {
  return {{"pbf_salvar_vigencia", pbf_salvar_vigencia},
          {"pbf_carga_esus", pbf_carga_esus},
          {"pbf_carga_esus_processamento", pbf_carga_esus_processamento}};
}

}  // namespace quorvel::pbf
