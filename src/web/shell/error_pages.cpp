#include "web/shell/error_pages.hpp"

#include <map>
#include <optional>

#include "auth/auth.hpp"
#include "auth/server_sessions.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "config/version.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "db/wait_bound.hpp"
#include "platform/ascii.hpp"
#include "settings/store.hpp"
#include "web/shell/app.hpp"
#include "web/shell/page_request.hpp"
#include "web/shell/pages.hpp"

namespace quorvel::web {

using http::Request;
using http::Response;

namespace detail {

ErrorTexts _error_texts(int status, const json& detail) {
  static const std::map<int, ErrorTexts> table = {
      {401, {"Sessão encerrada", "fa-lock", "neutro",
             "Sua sessão expirou ou você ainda não entrou. Entre novamente para continuar."}},
      {403, {"Acesso não autorizado", "fa-ban", "aviso",
             "Você não tem permissão para abrir esta página. Se precisar dela, peça acesso ao administrador."}},
      {404, {"Página não encontrada", "fa-compass", "info",
             "O endereço não existe ou mudou de lugar. Volte ao início e abra o módulo pelo menu."}},
      {405, {"Operação não permitida", "fa-hand", "aviso",
             "Esta página não aceita esse tipo de pedido. Volte ao início e abra o módulo pelo menu."}},
  };
  static const ErrorTexts server{"Não foi possível concluir", "fa-triangle-exclamation", "erro",
                                 "Houve um problema ao processar o pedido. Tente de novo; se continuar, avise o "
                                 "suporte informando o horário."};
  // A routine restart of the own database is no reason to call support; its
  // refused login is the installation's configuration to mend.
  static const ErrorTexts outage{server.titulo, server.icone, server.tom, db::BANCO_PROPRIO_INACESSIVEL};
  static const ErrorTexts login_refused{server.titulo, server.icone, server.tom, db::BANCO_PROPRIO_LOGIN_RECUSADO};
  static const ErrorTexts session_cut{server.titulo, server.icone, server.tom, db::BANCO_PROPRIO_SESSAO_ENCERRADA};
  static const ErrorTexts generic{"Não foi possível abrir", "fa-circle-exclamation", "aviso",
                                  "O pedido não pôde ser atendido. Volte ao início e tente de novo."};
  // A logout whose close nothing could keep: she is still signed in.
  static const ErrorTexts logout_not_kept{"Sessão não encerrada", "fa-right-from-bracket", "aviso",
                                          auth::LOGOUT_NOT_KEPT};
  auto it = table.find(status);
  if (it != table.end()) return it->second;
  if (status == 503 && detail.is_string() && detail.get<std::string>() == auth::LOGOUT_NOT_KEPT) return logout_not_kept;
  if (status == 503 && detail.is_string() && detail.get<std::string>() == db::BANCO_PROPRIO_INACESSIVEL) return outage;
  if (status == 503 && detail.is_string() && detail.get<std::string>() == db::BANCO_PROPRIO_SESSAO_ENCERRADA)
    return session_cut;
  if (status == 500 && detail.is_string() && detail.get<std::string>() == db::BANCO_PROPRIO_LOGIN_RECUSADO)
    return login_refused;
  return status >= 500 ? server : generic;
}

bool _pede_pagina_html(const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") return false;
  if (auto xrw = request.header("x-requested-with"); xrw && ascii::lower(std::string(*xrw)) == "xmlhttprequest") {
    return false;
  }
  if (auto mode = request.header("sec-fetch-mode"); mode && *mode != "navigate" && *mode != "nested-navigate") {
    return false;
  }
  return request.headers.value("accept").find("text/html") != std::string::npos;
}

}  // namespace detail

namespace {

// How long an error page waits on the database for the person it tells.
constexpr std::chrono::seconds kErrorPageWait{3};
// How often a page answered 503 (the own database away, a server busy or
// stopping: a failure that passes) asks again by itself.
constexpr int kReadAgainSeconds = 15;

using detail::_error_texts;
using detail::_pede_pagina_html;
using detail::ErrorTexts;

std::string rstrip_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

json error_actions(int status, bool logged_in, const std::string& start, const std::string& login) {
  auto action = [](const char* tipo, const char* rotulo, const std::string& href, bool primaria) {
    json a = {{"tipo", tipo}, {"rotulo", rotulo}};
    if (!href.empty()) a["href"] = href;
    a["primaria"] = primaria;
    a["recarregar"] = std::string(tipo) == "recarregar";
    a["link"] = std::string(tipo) == "link";
    a["voltar"] = std::string(tipo) == "voltar";
    return a;
  };
  json out = json::array();
  if (status >= 500) {
    out.push_back(action("recarregar", "Tentar de novo", "", true));
    out.push_back(logged_in ? action("link", "Ir para o início", start, false) : action("link", "Entrar", login, false));
  } else if (logged_in) {
    out.push_back(action("link", "Ir para o início", start, true));
    out.push_back(action("voltar", "Voltar", "", false));
  } else {
    out.push_back(action("link", "Entrar", login, true));
  }
  return out;
}

Response _montar_pagina_de_erro(const Shell& shell, const Request& request, int status, const json& detail) {
  ErrorTexts texts = _error_texts(status, detail);
  const std::string root = rstrip_slash(request.root_path);
  const std::string start = root + "/home?page=home";
  const std::string login = root + "/login";

  json session = session_copy(request);
  std::optional<json> ctx;
  try {
    ctx = auth::require_context(session);
  } catch (...) {
    ctx.reset();
  }

  std::string detalhe;
  if (status == 403 && detail.is_string()) {
    const std::string raw = detail.get<std::string>();
    const std::string trimmed = common::strip(raw);
    std::size_t characters = 0;
    for (unsigned char c : raw) characters += (c & 0xC0) != 0x80;
    if (!trimmed.empty() && trimmed != DETALHE_PADRAO_403 && characters <= 200) {
      detalhe = trimmed;
    }
  }
  if (status == 403 && ctx && auth::access_level(*ctx) == 1 && rstrip_slash(request.path) == "/home") {
    texts.mensagem =
        "Este módulo abre os dados de um município. Como administrador da plataforma, selecione um cliente no "
        "Centro operacional para usá-lo.";
  }
  json dados = json::object();
  dados["request"] = request_record(request);
  dados["codigo"] = status;
  dados["titulo"] = texts.titulo;
  dados["icone"] = texts.icone;
  dados["tom"] = texts.tom;
  dados["mensagem"] = texts.mensagem;
  dados["detalhe"] = detalhe;
  // A refused logout leaves the session open even when its context cannot be read now.
  const bool signed_in = ctx.has_value() || (detail.is_string() && detail.get<std::string>() == auth::LOGOUT_NOT_KEPT);
  dados["acoes"] = error_actions(status, signed_in, start, login);
  dados["releitura"] = status == 503;
  dados["releitura_s"] = kReadAgainSeconds;
  dados["releitura_ms"] = kReadAgainSeconds * 1000;
  dados["releitura_sonda"] = root + "/api/v2/session";

  std::optional<Response> answer;
  if (ctx) {
    try {
      std::string block = shell.templates->render("partials/erro_corpo.html", dados);
      std::string page = request.query.value("page");
      json c = *ctx;
      c["query_params"] = query_map(request);
      std::string quad = settings::valid_quad(session.value("quad_atual", json("")));
      if (quad.empty()) quad = settings::current_quad();
      c["quad_atual"] = quad;
      answer = _painel_response(shell, request, c, block, page.empty() ? "" : common::page_key(page), "",
                                texts.titulo, quad, status);
    } catch (...) {
      answer.reset();
    }
  }
  if (!answer) {
    dados["marca_titulo"] = std::string(config::BRAND_TITLE_DEFAULT);
    dados["marca_subtitulo"] = std::string(config::BRAND_SUBTITLE_DEFAULT);
    answer = Response::html(shell.templates->render("erro.html", dados), status);
  }
  answer->headers.set("cache-control", "no-store");
  return std::move(*answer);
}

bool is_http_error(const http::Refusal& refusal) {
  return dynamic_cast<const common::HttpError*>(&refusal) || dynamic_cast<const http::NotFound*>(&refusal) ||
         dynamic_cast<const http::MethodNotAllowed*>(&refusal);
}

json http_error_detail(const http::Refusal& refusal) {
  if (auto* e = dynamic_cast<const common::HttpError*>(&refusal)) return e->detail();
  if (dynamic_cast<const http::NotFound*>(&refusal)) return "Not Found";
  if (dynamic_cast<const http::MethodNotAllowed*>(&refusal)) return "Method Not Allowed";
  return refusal.what();
}

}  // namespace

bool database_unavailable(const std::exception* error) { return error && db::own_database_unavailable(*error); }

bool told_by_the_outage(const std::exception& error) { return db::own_database_unavailable(error); }

bool own_session_cut(const std::exception* error) {
  const auto* e = dynamic_cast<const db::DbError*>(error);
  return e && !e->from_pec() && (e->cut() || e->is_session_timed_out());
}

common::HttpError own_database_refusal(db::OutageNotice::Cause why, const std::exception* cause) {
  db::own_database_outage().refused(db::OutageNotice::Refused::request, why, cause);
  // A refused login is no outage: nothing to try again in a moment.
  if (why == db::OutageNotice::Cause::login_refused) return common::HttpError(500, db::BANCO_PROPRIO_LOGIN_RECUSADO);
  http::Headers headers;
  headers.set("retry-after", "5");
  return common::HttpError(503, db::BANCO_PROPRIO_INACESSIVEL, std::move(headers));
}

common::HttpError own_database_refusal(const std::exception* cause) {
  const db::OutageNotice::Cause why = cause                                   ? db::own_database_cause(*cause)
                                      : db::own_database_outage().login_refused() ? db::OutageNotice::Cause::login_refused
                                                                                  : db::OutageNotice::Cause::away;
  return own_database_refusal(why, cause);
}

Response internal_error_answer(const Shell& shell, const Request& request, const std::exception* error) {
  // The server has logged the failure (all but the own database away, told
  // once by the outage's notice); a page that cannot be built is passed over
  // for the next answer, down to the plain text. The page reads the signed-in
  // person's context: those reads wait a moment at most, since the failure
  // being answered may be a database that does not answer (and the request's
  // own bound, if any, may have passed already).
  const db::WaitBound page_reads(kErrorPageWait);
  if (database_unavailable(error)) {
    try {
      const common::HttpError refusal = own_database_refusal(error);
      Response r = _pagina_de_erro_http(shell, request, refusal);
      if (refusal.status() == 503) r.headers.set("retry-after", "5");
      return r;
    } catch (const std::exception&) {
    }
  }
  const bool busy = error && db::own_statement_took_too_long(*error);
  if (own_session_cut(error) || busy) {
    // Its server answers: the request is to be sent again, and a person is
    // told so (a change cut before its answer, that it may have been made).
    try {
      http::Headers headers;
      headers.set("retry-after", "2");
      const common::HttpError refusal(
          503, db::named_cause_text(*error).value_or(db::BANCO_PROPRIO_SESSAO_ENCERRADA), std::move(headers));
      Response r = _pagina_de_erro_http(shell, request, refusal);
      r.headers.set("retry-after", "2");
      return r;
    } catch (const std::exception&) {
    }
  }
  if (_pede_pagina_html(request)) {
    try {
      return _montar_pagina_de_erro(shell, request, 500, nullptr);
    } catch (const std::exception&) {
    }
  }
  return Response::text("Internal Server Error", 500);
}

Response _pagina_de_erro_http(const Shell& shell, const Request& request, const http::Refusal& refusal) {
  if (!is_http_error(refusal)) return http::default_refusal_response(request, refusal);
  // A page that cannot be built is an unexpected failure (answered by
  // internal_error_answer once the server has logged it).
  if (_pede_pagina_html(request)) return _montar_pagina_de_erro(shell, request, refusal.status(), http_error_detail(refusal));
  const int status = refusal.status();
  Response r;
  r.status = status;
  if (!(status < 200 || status == 204 || status == 304)) {
    r = Response::json(json{{"detail", http_error_detail(refusal)}}, status);
  }
  for (const auto& [k, v] : refusal.headers()) r.headers.add_unchecked(k, v);
  return r;
}

}  // namespace quorvel::web
