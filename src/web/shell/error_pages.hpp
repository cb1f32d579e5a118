// The error pages: a navigation that fails gets a page (inside the panel when
// the session is logged in, else the standalone page), a script gets the
// JSON detail of an HTTP error or the plain-text internal error.
#pragma once

#include <string>

#include "platform/http_router.hpp"

namespace quorvel::web {

struct Shell;

// The detail of a refused panel page; a 403 page shows no detail equal to it.
inline constexpr const char* DETALHE_PADRAO_403 = "Acesso não autorizado.";

// The answer to a refusal raised inside the session layer: HTTP errors (the
// shell's own, 404 and 405) get the error page or their JSON detail; any
// other refusal its default answer.
http::Response _pagina_de_erro_http(const Shell& shell, const http::Request& request, const http::Refusal& refusal);
// What a page or an API answers with status 503 while the own database
// server cannot be reached.
inline constexpr const char* SERVICO_TEMPORARIAMENTE_INDISPONIVEL =
    "Serviço temporariamente indisponível. Tente novamente em instantes.";

// The answer to an unexpected failure: the 500 page for a navigation, else
// "Internal Server Error". A failure because the own database server cannot
// be reached (`error` given) is answered as the 503 refusal of
// SERVICO_TEMPORARIAMENTE_INDISPONIVEL (page or JSON detail) instead.
http::Response internal_error_answer(const Shell& shell, const http::Request& request,
                                     const std::exception* error = nullptr);
// Whether a failure means that the own database server cannot be used now.
bool database_unavailable(const std::exception* error);

namespace detail {

struct ErrorTexts {
  std::string titulo, icone, tom, mensagem;
};
const ErrorTexts& _error_texts(int status);

// Whether the request is a browser navigation that wants a page.
bool _pede_pagina_html(const http::Request& request);

}  // namespace detail

}  // namespace quorvel::web
