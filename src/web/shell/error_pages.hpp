// The error pages: a navigation that fails gets a page (inside the panel when
// the session is logged in, else the standalone page), a script gets the
// JSON detail of an HTTP error or the plain-text internal error.
#pragma once

#include <string>

#include "common/http_error.hpp"
#include "db/error_text.hpp"
#include "platform/http_router.hpp"

namespace quorvel::web {

struct Shell;

// The detail of a refused panel page; a 403 page shows no detail equal to it.
inline constexpr const char* DETALHE_PADRAO_403 = "Acesso não autorizado.";

// The answer to a refusal raised inside the session layer: HTTP errors (the
// shell's own, 404 and 405) get the error page or their JSON detail; any
// other refusal its default answer.
http::Response _pagina_de_erro_http(const Shell& shell, const http::Request& request, const http::Refusal& refusal);
// The answer to an unexpected failure: the 500 page for a navigation, else
// "Internal Server Error". A failure because the own database cannot be used
// now (`error` given) is answered as own_database_refusal instead, counted
// by the outage's notice, not logged; a session of the own database that
// ended while its server answers (own_session_cut) as a 503 with
// db::BANCO_PROPRIO_SESSAO_ENCERRADA, to be sent again.
http::Response internal_error_answer(const Shell& shell, const http::Request& request,
                                     const std::exception* error = nullptr);
// The refusal of a request while the own database cannot be used, rendered
// as the error page (with a message of its own) or as the JSON detail: the
// database away, 503 with db::BANCO_PROPRIO_INACESSIVEL; its login refused,
// 500 with db::BANCO_PROPRIO_LOGIN_RECUSADO. Counts the request among those
// the outage refused (`cause`: the failure seen, when there is one; without
// `why`, its kind gives it).
common::HttpError own_database_refusal(db::OutageNotice::Cause why, const std::exception* cause = nullptr);
common::HttpError own_database_refusal(const std::exception* cause = nullptr);
// Whether a failure means that the own database cannot be used now (away or
// refusing the login; the PEC's failures are not).
bool database_unavailable(const std::exception* error);
// Whether a request's failure is answered without a line of its own: the own
// database that cannot be used, which the process tells once
// (db::own_database_outage).
bool told_by_the_outage(const std::exception& error);
// Whether a failure is a session of the own database that ended while its
// server goes on answering: cut on the way (db::DbError::cut) or ended by a
// timeout of the server's own.
bool own_session_cut(const std::exception* error);

namespace detail {

struct ErrorTexts {
  std::string titulo, icone, tom, mensagem;
};
// The texts of the page of `status`; `detail` picks the 503 of the own
// database away, which has a message of its own.
ErrorTexts _error_texts(int status, const nlohmann::ordered_json& detail = nullptr);

// Whether the request is a browser navigation that wants a page.
bool _pede_pagina_html(const http::Request& request);

}  // namespace detail

}  // namespace quorvel::web
