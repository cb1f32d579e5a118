#include "analytics/routes.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <stdexcept>

#include <unistd.h>

#include "analytics/export.hpp"
#include "analytics/pse_schools.hpp"
#include "analytics/queries.hpp"
#include "analytics/service.hpp"
#include "analytics/timesheet_lock.hpp"
#include "auth/team_restriction.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/error.hpp"
#include "db/error_text.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/worker_pool.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "vaccination/search.hpp"

namespace quorvel::analytics {

namespace {

auto logger() { return log::channel("app.routes"); }

http::Response refusal(const std::string& message, int status) {
  return routing::_json(json{{"status", false}, {"message", message}}, status);
}

std::string text_or(const json& payload, const char* key, const std::string& fallback) {
  auto it = payload.find(key);
  if (it == payload.end() || quorvel::json::is_missing(*it)) return fallback;
  return it->is_string() ? it->get<std::string>() : common::to_text(*it);
}

json value_or_null(const json& payload, const char* key) {
  auto it = payload.find(key);
  return it == payload.end() ? json() : *it;
}

// The member `key` moved out of `payload` (null when there is none): a
// body's members are large values at times, and a copy of one would not be
// counted with the body.
json take_or_null(json& payload, const char* key) {
  auto it = payload.find(key);
  return it == payload.end() ? json() : std::move(*it);
}

json view_of(const json& payload) {
  auto it = payload.find("view");
  if (it == payload.end() || quorvel::json::is_missing(*it)) return "atendimento";
  return *it;
}

bool lower_in(const json& v, std::initializer_list<const char*> words) {
  std::string t = v.is_string() ? v.get<std::string>() : (v.is_boolean() ? (v.get<bool>() ? "true" : "false")
                                                                         : (v.is_null() ? "" : common::to_text(v)));
  t = common::strip(t);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return t == w; });
}

// The dimension keys of a request list, each as text, at most DIMENSIONS_MAX.
std::vector<std::string> dimension_keys(const json& list) {
  if (list.size() > static_cast<std::size_t>(DIMENSIONS_MAX)) throw common::InvalidValue(MUITAS_DIMENSOES);
  std::vector<std::string> keys;
  for (const auto& item : list) keys.push_back(item.is_string() ? item.get<std::string>() : common::to_text(item));
  return keys;
}

// Who asks, for the bound on the places one user holds in a client's queue.
std::string caller_of(const json& context) { return common::to_text(context.value("login", json())); }

// Runs `work` on the analytics pool once the request holds a place in its
// client's queue of PEC sessions of `module`: a client or a user whose
// places are all taken is refused at once (EsusOcupado), and no worker waits
// behind them. The work runs under the request's deadline and is waited for
// by it; work no thread of the pool took by then is refused as the server
// busy.
template <class F>
auto on_pool(const std::string& base, const json& context, std::string_view module, F&& work) {
  const pec::LugarNaFila place(base, module, caller_of(context));
  try {
    return analytics_pool().call(std::forward<F>(work));
  } catch (const worker_pool::Overdue&) {
    throw pec::EsusOcupado(pec::MENSAGEM_SERVIDOR_OCUPADO);
  }
}

// Whether `e` is a PEC statement that did not end in time or that the PEC
// ended itself: left unanswered past its wait, an open whose connection the
// PEC took and then left unanswered, or a statement ended by the PEC's own
// statement or lock timeout or its deadlock detection.
bool pec_unanswered(const std::exception& e) {
  const auto* error = dynamic_cast<const db::DbError*>(&e);
  return error && error->from_pec() &&
         ((error->unanswered() && (!error->has_sqlstate("08001") || error->reached())) ||
          db::pec_ended_statement(e));
}

// The words of a PEC failure: the cause the user can mend, or the PEC not
// answering in time; nothing for any other failure.
std::optional<std::string> pec_failure_text(const std::exception& e) {
  if (auto cause = db::pec_cause_text(e)) return cause;
  if (pec_unanswered(e)) return std::string(db::PEC_SEM_RESPOSTA);
  return std::nullopt;
}

template <class F>
json on_pool(const std::string& base, const json& context, F&& work) {
  return on_pool(base, context, MODULO, std::forward<F>(work));
}

// The answer to a failed analytics call: the time-sheet lock 429, an input
// refusal 400 (where the route answers refusals so), HTTP refusals passed
// on. Every other failure, a busy e-SUS APS included, is logged with the
// route's line and answered 200: fixed Portuguese texts shown, a PEC cause
// the user can mend named, and anything else (driver errors can name the
// PEC host) answered with the route's fixed text.
// The answer marks a failure that passes by itself (the e-SUS APS busy, not
// answering in time, out of reach or ending the session under the query) as
// "transient", so the page reads again by itself; one the user must mend (a
// login refused, a table or column this PEC lacks, a request refused) has no
// such mark. A statement the e-SUS ended at its time limit is marked "retry":
// the page offers it to be read again rather than another view.
bool passes(const std::exception& e) {
  const auto* error = dynamic_cast<const db::DbError*>(&e);
  if (!error || !error->from_pec() || error->is_authentication_failure()) return false;
  // A statement the e-SUS ended at its time limit is not read again by itself:
  // it would run the same long query on the municipality's server again.
  return (error->unanswered() && !error->is_query_canceled()) || error->is_server_unavailable();
}

http::Response transient_refusal(const std::string& message) {
  return routing::_json(json{{"status", false}, {"message", message}, {"transient", true}}, 200);
}

// A statement the e-SUS ended at its statement or lock timeout (its own, or
// the one given from the request's wait) or by its deadlock detection: the
// e-SUS was slow or busy with another session, not the view wrong, so the
// page offers the person to read it again ("retry"), once they choose to.
bool ended_by_the_esus(const std::exception& e) {
  const auto* error = dynamic_cast<const db::DbError*>(&e);
  return error && error->from_pec() && (error->is_query_canceled() || db::pec_ended_statement(e));
}

http::Response retry_refusal(const std::string& message) {
  return routing::_json(json{{"status", false}, {"message", message}, {"retry", true}}, 200);
}

http::Response failure_answer(std::exception_ptr error, const std::string& base, const char* log_line,
                              const char* fallback, bool invalid_is_400) {
  try {
    std::rethrow_exception(error);
  } catch (const PontoOcupado& e) {
    return refusal(e.what(), 429);
  } catch (const pec::EsusOcupado& e) {
    logger()->warn(fmt::runtime(log_line), base, log::safe(e.what()));
    return transient_refusal(e.what());
  } catch (const http::Refusal&) {
    throw;
  } catch (const common::InvalidValue& e) {
    if (invalid_is_400) return refusal(e.what(), 400);
    logger()->warn(fmt::runtime(log_line), base, log::safe(e.what()));
    return refusal(*e.what() ? e.what() : fallback, 200);
  } catch (const common::UserError& e) {
    logger()->warn(fmt::runtime(log_line), base, log::safe(e.what()));
    return refusal(*e.what() ? e.what() : fallback, 200);
  } catch (const std::exception& e) {
    logger()->warn(fmt::runtime(log_line), base, log::safe(e.what()));
    const std::string said = pec_failure_text(e).value_or(fallback);
    if (passes(e)) return transient_refusal(said);
    return ended_by_the_esus(e) ? retry_refusal(said) : refusal(said, 200);
  }
}

// The export file as a download, read from its open descriptor: the file
// has no name, so no copy of the patient list is left in the temporary
// folder however the download or the process ends (sent, broken off, never
// started, the process killed). The answer owns the file and frees it once
// sent.
http::Response file_download(ExportFile file) {
  auto held = std::make_shared<ExportFile>(std::move(file));
  http::Response answer = http::Response::streamed(
      [held](http::BodyWriter& out) {
        std::string chunk(64 * 1024, '\0');
        off_t at = 0;
        for (;;) {
          const ssize_t n = ::pread(held->fd(), chunk.data(), chunk.size(), at);
          if (n < 0 && errno == EINTR) continue;
          // A read that failed before the end cuts the download (no final
          // chunk), so the client sees a short file as failed.
          if (n < 0) throw std::runtime_error("Falha ao ler o arquivo da exportação.");
          if (n == 0) return;
          if (!out.write(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return;
          at += n;
        }
      },
      held->media_type);
  answer.header("Content-Disposition", "attachment; filename=\"" + held->filename + "\"");
  return answer;
}

// An export route: the file of `work` as a download; an input refusal 400
// with its text; the known state of the client's e-SUS APS (no connection,
// switched off, busy, every place of it taken, not answering in time: a
// statement or an open it left unanswered, a statement it ended itself)
// answered 200 in its own words and
// logged in one warning line, as the report of the page answers it; any
// other failure logged at error level with its trace and answered 500: a PEC
// cause the user can mend named, anything else with `failed`.
template <class F>
http::Response export_answer(const std::string& base, const json& context, std::string_view module,
                             const char* log_line, const char* failed, F&& work) {
  const auto failure = [&](const std::exception& e) {
    log::failure(*logger(), spdlog::level::err, e, fmt::format(fmt::runtime(log_line), log::safe(base)));
    return refusal(db::pec_cause_text(e).value_or(failed), 500);
  };
  const auto known_state = [&](const std::exception& e) {
    logger()->warn("{}: {}", fmt::format(fmt::runtime(log_line), log::safe(base)), log::safe(e.what()));
    return refusal(e.what(), 200);
  };
  try {
    return file_download(on_pool(base, context, module, std::forward<F>(work)));
  } catch (const pec::EsusOcupado& e) {
    return known_state(e);
  } catch (const http::Refusal&) {
    throw;
  } catch (const common::InvalidValue& e) {
    return refusal(e.what(), 400);
  } catch (const common::UserError& e) {
    return known_state(e);
  } catch (const std::exception& e) {
    if (pec_unanswered(e) || db::pec_refused_as_full(e)) {
      logger()->warn("{}: {}", fmt::format(fmt::runtime(log_line), log::safe(base)), log::safe(e.what()));
      return refusal(pec_failure_text(e).value_or(db::PEC_SEM_RESPOSTA), 200);
    }
    return failure(e);
  }
}

}  // namespace

std::tuple<json, std::string, json> _inteligencia_context(http::Request& request) {
  json context = routing::_api_context(request);
  if (request.body.size() > routing::JSON_VALUES_MAX_BYTES) throw common::HttpError(413, routing::PEDIDO_MUITO_GRANDE);
  json payload = json::object();
  if (!request.body.empty()) {
    auto parsed = quorvel::json::parse_bounded(request.body);
    if (parsed && parsed->is_object()) payload = std::move(*parsed);
  }
  const std::string base =
      routing::detail::_require_commercial_page_access(context, quorvel::json::member(payload, "base"), PAGINA);
  return {std::move(context), base, std::move(payload)};
}

std::optional<std::vector<std::string>> _inteligencia_allowed_ines(const json& context) {
  return auth::allowed_team_ines(context);
}

http::Response inteligencia_relatorio(http::Request& request) {
  auto [context, base, payload] = _inteligencia_context(request);
  const json& raw_view = quorvel::json::member(payload, "view");
  std::vector<std::string> pactuadas;
  if (raw_view.is_string() && raw_view.get<std::string>() == "pse") pactuadas = _pse_escolas_pactuadas(base);
  try {
    // The request's values are moved out of the body, which is not read again.
    ReportRequest req;
    req.view = quorvel::json::is_missing(raw_view) ? json("atendimento") : take_or_null(payload, "view");
    req.start = take_or_null(payload, "start");
    req.end = take_or_null(payload, "end");
    req.filters = take_or_null(payload, "filters");
    req.dimensions = take_or_null(payload, "dimensions");
    req.search = text_or(payload, "search", "");
    req.page = page_number(payload, "page", 1);
    req.page_size = page_number(payload, "page_size", PAGE_SIZE_DEFAULT);
    req.sort = text_or(payload, "sort", "");
    req.direction = text_or(payload, "direction", "desc");
    req.include_catalog = payload.contains("catalog") ? quorvel::json::truthy(payload["catalog"]) : true;
    req.mode = text_or(payload, "mode", "production");
    req.table_only = payload.contains("table_only") && lower_in(payload["table_only"], {"1", "true", "yes"});
    req.known_total = take_or_null(payload, "table_total");
    req.escolas_pactuadas = pactuadas;
    req.allowed_ines = _inteligencia_allowed_ines(context);
    json result;
    if (view_key(req.view) == "ponto") {
      result = on_pool(base, context,
                       [&] { return _executar_ponto_limitado(base, [&] { return build_report(base, req); }); });
    } else {
      result = on_pool(base, context, [&] { return build_report(base, req); });
    }
    if (result.value("view", "") == "pse") result["pse_pactuadas"] = pactuadas;
    return routing::_json(result);
  } catch (...) {
    return failure_answer(std::current_exception(), base, "Inteligência APS falhou para base {}: {}", FALHA_RELATORIO,
                          true);
  }
}

http::Response inteligencia_detalhe(http::Request& request) {
  auto [context, base, payload] = _inteligencia_context(request);
  try {
    const json view = view_of(payload);
    const json id = value_or_null(payload, "id");
    const auto allowed = _inteligencia_allowed_ines(context);
    return routing::_json(on_pool(base, context, [&] { return build_detail(base, view, id, allowed); }));
  } catch (...) {
    return failure_answer(std::current_exception(), base, "Detalhe da Inteligência APS falhou (base {}): {}",
                          FALHA_DETALHE, true);
  }
}

http::Response inteligencia_opcoes(http::Request& request) {
  auto [context, base, payload] = _inteligencia_context(request);
  try {
    const json view = view_of(payload);
    const json dimension = text_or(payload, "dimension", "");
    const json start = value_or_null(payload, "start"), end = value_or_null(payload, "end");
    const json filters = value_or_null(payload, "filters");
    const json term = text_or(payload, "term", "");
    const auto allowed = _inteligencia_allowed_ines(context);
    // The page asks for the options of every breakdown of a view at once.
    if (payload.contains("dimensions") && payload["dimensions"].is_array()) {
      const std::vector<std::string> keys = dimension_keys(payload["dimensions"]);
      return routing::_json(on_pool(
          base, context, [&] { return build_filter_options_of(base, view, keys, start, end, filters, allowed); }));
    }
    return routing::_json(on_pool(base, context, [&] {
      return build_filter_options(base, view, dimension, start, end, filters, term, allowed);
    }));
  } catch (...) {
    return failure_answer(std::current_exception(), base, "Opções de filtro da Inteligência APS falharam (base {}): {}",
                          FALHA_OPCOES, false);
  }
}

http::Response inteligencia_pse_escolas(http::Request& request) {
  json context = routing::_api_context(request);
  const auto q = request.query_param("base");
  const std::string base =
      routing::detail::_require_commercial_page_access(context, q ? json(*q) : json(), PAGINA);
  const auto pactuadas = _pse_escolas_pactuadas(base);
  const std::set<std::string> distinct(pactuadas.begin(), pactuadas.end());
  try {
    const json escolas = on_pool(base, context, [&] { return _pse_escolas_do_municipio(base, pactuadas); });
    return routing::_json(json{{"status", true}, {"escolas", escolas}, {"pactuadas", distinct.size()}});
  } catch (...) {
    // A client without a usable e-SUS APS connection is told so, as every
    // list of the page tells it.
    return failure_answer(std::current_exception(), base, "Escolas do PSE não listadas (base {}): {}",
                          FALHA_RELATORIO, true);
  }
}

http::Response inteligencia_pse_escolas_salvar(http::Request& request) {
  auto [context, base, payload] = _inteligencia_context(request);
  // The save changes stored state: it needs the session's anti-forgery token.
  routing::require_csrf_token(request, payload);
  // The save replaces the whole list: a body that cannot be read is refused, never read as "no school".
  routing::require_readable_body(request, true);
  const std::string login = caller_of(context);
  const std::size_t total = _pse_escolas_salvar(base, value_or_null(payload, "escolas"), login);
  return routing::_json(json{{"status", true}, {"message", ESCOLAS_ATUALIZADAS}, {"total", total}});
}

http::Response inteligencia_exportar(http::Request& request) {
  auto [context, base, payload] = _inteligencia_context(request);
  const auto allowed = _inteligencia_allowed_ines(context);
  return export_answer(base, context, MODULO, "Exportação da Inteligência APS falhou (base {})", FALHA_EXPORTACAO,
                       [&, &base = base, &payload = payload] { return export_report(base, payload, allowed); });
}

http::Response inteligencia_busca_ativa_exportar(http::Request& request) {
  auto [context, base, payload] = _inteligencia_context(request);
  const auto allowed = _inteligencia_allowed_ines(context);
  return export_answer(base, context, vaccination::MODULO, "Exportação da busca ativa falhou (base {})",
                       FALHA_EXPORTACAO_BUSCA,
                       [&, &base = base, &payload = payload] { return export_busca_ativa(base, payload, allowed); });
}

std::map<std::string, http::Handler, std::less<>> analytics_route_handlers() {
  return {{"inteligencia_relatorio", inteligencia_relatorio},
          {"inteligencia_exportar", inteligencia_exportar},
          {"inteligencia_busca_ativa_exportar", inteligencia_busca_ativa_exportar},
          {"inteligencia_detalhe", inteligencia_detalhe},
          {"inteligencia_opcoes", inteligencia_opcoes},
          {"inteligencia_pse_escolas", inteligencia_pse_escolas},
          {"inteligencia_pse_escolas_salvar", inteligencia_pse_escolas_salvar}};
}

}  // namespace quorvel::analytics
