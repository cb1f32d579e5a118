/*
 * Answers the three analytics routes for the time sheet. Each handler builds its context from the
 * request and refuses with 400 a view other than "ponto". The report and option handlers then turn
 * the JSON payload into ReportArgs or OptionsArgs, add the teams the context allows and call the
 * builder. Only the report goes through _executar_ponto_limitado, which holds a PostgreSQL
 * advisory lock on a separate connection until the builder returns or throws. Exceptions raised
 * after the view check become refusal answers, except HttpError, which passes through.
 */
#include "timesheet/routes.hpp"

#include "auth/team_restriction.hpp"
#include "common/http_error.hpp"
#include "common/search_text.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "db/held_lock.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"
#include "routing/request_values.hpp"
#include "timesheet/report.hpp"
#include "vaccination/routes.hpp"

namespace quorvel::timesheet {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* VISAO_INDISPONIVEL = "Esta visão da Inteligência APS ainda não está disponível.";

// An absent key and an explicit null both come back as a null json, so callers need no separate
// check. A payload that is not an object gives null too.
json field(const json& payload, const char* key) {
  return payload.contains(key) ? payload[key] : json();
}

// Decides when a default replaces a given value: null, false, 0, "" and empty arrays or objects
// are false. The text "0" is not empty and so counts as true.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// Works on the text form, trimmed and lowered for ASCII letters: " Yes " gives true, while "on"
// gives false.
bool table_only(const json& payload) {
  std::string t = common::strip(common::to_text(field(payload, "table_only")));
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t == "1" || t == "true" || t == "yes";
}

// page and page_size must be whole numbers when given (the report ignores them).
void check_paging(const json& payload) {
  for (const char* key : {"page", "page_size"}) {
    const json v = field(payload, key);
    // Null, 0 and "" count as not given and pass unchecked.
    if (!truthy(v)) continue;
    if (!common::whole_number(v)) throw common::InvalidValue(std::string("Valor inteiro inválido para ") + key + ".");
  }
}

http::Response relatorio(http::Request& request) {
  auto r = vaccination::analytics_context(request);
  if (!is_time_sheet_view(r.payload)) return vaccination::refusal_answer(VISAO_INDISPONIVEL, 400);
  try {
    check_paging(r.payload);
    ReportArgs a;
    a.start = field(r.payload, "start");
    a.end = field(r.payload, "end");
    a.filters = field(r.payload, "filters");
    a.dimensions = field(r.payload, "dimensions");
    a.search = truthy(field(r.payload, "search")) ? field(r.payload, "search") : json("");
    a.mode = truthy(field(r.payload, "mode")) ? field(r.payload, "mode") : json("production");
    // A missing "catalog" means yes, but one that is present and falsy, even null, turns the
    // catalogue off.
    a.include_catalog = r.payload.contains("catalog") ? truthy(r.payload["catalog"]) : true;
    a.table_only = table_only(r.payload);
    a.allowed_ines = auth::allowed_team_ines(r.context);
    const std::string base = r.base;
    json result = _executar_ponto_limitado(base, [&] {
      // Checked inside the locked action, so a client whose lock is taken gets the 429 before this
      // message. A search of blanks only is let through.
      if (a.table_only || !common::strip(common::to_text(a.search)).empty()) {
        throw common::InvalidValue("O Relatório de ponto apresenta apenas quantidades; use os filtros do relatório.");
      }
      return build_report(base, a);
    });
    return routing::_json(result);
  } catch (const PontoOcupado& e) {
    // PontoOcupado is a std::runtime_error, so its handler must stand before the std::exception
    // one, which would answer 200 instead of 429.
    return vaccination::refusal_answer(e.what(), 429);
  } catch (const common::HttpError&) {
    throw;
  } catch (const std::invalid_argument& e) {
    return vaccination::refusal_answer(e.what(), 400);
  } catch (const std::exception& e) {
    const std::string text =
        db::user_error_text(e, *log::channel("app.routes"), "Inteligência APS falhou para base " + log::safe(r.base));
    // Failures that reach this point are reported in the message, with status 200.
    return vaccination::refusal_answer(text.empty() ? "Falha ao consultar o e-SUS APS." : text, 200);
  }
}

http::Response opcoes(http::Request& request) {
  auto r = vaccination::analytics_context(request);
  if (!is_time_sheet_view(r.payload)) return vaccination::refusal_answer(VISAO_INDISPONIVEL, 400);
  try {
    OptionsArgs a;
    a.dimension = field(r.payload, "dimension");
    a.start = field(r.payload, "start");
    a.end = field(r.payload, "end");
    a.filters = field(r.payload, "filters");
    a.term = truthy(field(r.payload, "term")) ? field(r.payload, "term") : json("");
    // The length is measured after trimming, so surrounding blanks do not count against the limit.
    if (common::search_too_long(common::strip(common::to_text(a.term))))
      return vaccination::refusal_answer(common::BUSCA_LONGA, 400);
    a.allowed_ines = auth::allowed_team_ines(r.context);
    return routing::_json(build_filter_options(r.base, a));
  } catch (const common::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    const std::string text = db::user_error_text(e, *log::channel("app.routes"),
                                                 "Opções da Inteligência APS falharam para base " + log::safe(r.base));
    return vaccination::refusal_answer(text.empty() ? "Falha ao carregar as opções." : text, 200);
  }
}

http::Response detalhe(http::Request& request) {
  auto r = vaccination::analytics_context(request);
  if (!is_time_sheet_view(r.payload)) return vaccination::refusal_answer(VISAO_INDISPONIVEL, 400);
  return vaccination::refusal_answer("O Relatório de ponto apresenta apenas quantidades, sem fichas individuais.", 400);
}

}  // namespace

// Takes the first 16 hex digits of the hash, exactly 64 bits, so stoull cannot overflow. The cast
// to signed matches BIGINT: ffffffffffffffff becomes -1. Processes exclude each other only while
// they hash the same text, prefix included.
std::int64_t _ponto_lock_key(std::string_view base) {
  const std::string hex = digest::sha256_hex("quorvel-aps:inteligencia:ponto:" + db::safe_base_suffix(base));
  const std::uint64_t bits = std::stoull(hex.substr(0, 16), nullptr, 16);
  return static_cast<std::int64_t>(bits);
}

json _executar_ponto_limitado(std::string_view base, const std::function<json()>& action) {
  const std::int64_t key = _ponto_lock_key(base);
  auto conn = db::connect();
  bool acquired = false;
  // Does nothing unless the lock was obtained, and swallows its own exceptions so that a failed
  // unlock hides neither the action's result nor its error.
  auto release = [&] {
    if (!acquired) return;
    try {
      auto res = conn->exec("SELECT pg_advisory_unlock($1::BIGINT) AS released", {static_cast<long long>(key)});
      if (res.rows.empty() || res.rows.front()["released"] != true) {
        log::channel("app.routes")->warn("A trava da consulta completa do Ponto não foi liberada para {}", log::safe(base));
      }
    } catch (const std::exception& e) {
      log::error_with_trace(*log::channel("app.routes"), e,
                            "Falha ao liberar a trava da consulta completa do Ponto para {}", log::safe(base));
    }
  };
  try {
    // The advisory lock belongs to the session, not to a transaction, so with autocommit it
    // outlasts the statement and no transaction stays open while the action runs.
    conn->set_autocommit(true);
    auto res = conn->exec("SELECT pg_try_advisory_lock($1::BIGINT) AS acquired", {static_cast<long long>(key)});
    acquired = !res.rows.empty() && res.rows.front()["acquired"] == true;
    // Thrown inside the try, so the connection is still closed below, while release finds nothing
    // to unlock.
    if (!acquired) throw PontoOcupado();
    // The lock's session waits idle for the whole query: no idle limit of the server frees it meanwhile.
    db::exempt_from_idle_limits(*conn);
    json result = action();
    release();
    conn->close();
    return result;
  } catch (...) {
    release();
    try {
      conn->close();
    } catch (const std::exception&) {
      // Closing ends the lock's session on the server in any case.
    }
    throw;
  }
}

bool is_time_sheet_view(const json& payload) {
  std::string view = common::strip(common::to_text(field(payload, "view")));
  for (auto& c : view)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return view == "ponto";
}

std::map<std::string, http::Handler, std::less<>> route_handlers() {
  return {{"inteligencia_relatorio", relatorio},
          {"inteligencia_opcoes", opcoes},
          {"inteligencia_detalhe", detalhe}};
}

}  // namespace quorvel::timesheet
