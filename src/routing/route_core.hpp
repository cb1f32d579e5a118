// Entry steps shared by every staff-side route of the main router (request
// context, the client base a request may act on, the administrative client,
// page permissions, the client's IBGE code) and the login and logout routes.
//
// Refusals are common::HttpError (status and Portuguese detail), rendered by the web
// shell.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_error.hpp"
#include "platform/http_router.hpp"

namespace quorvel::routing {

using json = nlohmann::ordered_json;

inline constexpr const char* CLIENTE_NAO_IDENTIFICADO = "Cliente nao identificado na sessao.";
inline constexpr const char* BASE_NAO_ENCONTRADA = "Base nao encontrada para cliente.";
inline constexpr const char* BASE_DIVERGENTE = "Base divergente da sessao.";
inline constexpr const char* SEM_PERMISSAO_PAGINA = "Usuário sem permissão para esta página.";
inline constexpr const char* IBGE_NAO_DEFINIDO = "IBGE do cliente nao definido.";
inline constexpr const char* CLIENTE_ADMIN_SEM_CONFIGURACAO =
    "O cliente administrativo não permite configurar conexões, módulos de acompanhamento ou PowerBI Embedded.";
// Shown on the login page when the check failed for a reason other than the
// credentials and the own database away (db::BANCO_PROPRIO_INACESSIVEL); the
// real error goes to the log only.
inline constexpr const char* SERVICO_INDISPONIVEL =
    "Serviço temporariamente indisponível. Tente novamente em alguns instantes.";

// The request context of the session; common::HttpError 401 "Sessao nao autenticada.".
json _api_context(http::Request& request);
// The base suffix a request acts on (`value`: the base it names, any type).
std::string _require_context_base(const json& context, const json& value = nullptr);

// POST /login/new_login and GET/POST /login/logout.
http::Response login_post(http::Request& request);
http::Response logout(http::Request& request);

// The handlers of the routes that belong to no other route family (login
// and logout, the legacy page and report APIs, the Power BI token routes and
// the team lists), by the names the main route table gives them.
std::map<std::string, http::Handler, std::less<>> route_core_handlers();

namespace detail {

// The session client's base suffix; common::HttpError 403 when the context names none.
std::string _context_base_suffix(const json& context);
// Whether a client row (resp. the client of a base) is the administrative client.
bool _is_admin_client_row(const json& row);
bool _is_admin_client_base(const json& base);
// common::HttpError 403 for the administrative client's base.
void _assert_not_admin_client_config(const json& base);
// The bare base (no leading underscores) after the base and page checks.
std::string _require_commercial_page_access(const json& context, const json& base, std::string_view page);
// The page check alone (it depends on the session, not on the base):
// common::HttpError 403 "Usuário sem permissão para esta página.".
void _require_commercial_page_right(const json& context, std::string_view page);
// Digits of the session client's IBGE code, read from cd_clientes.
std::string _context_co_ibge(const json& context);

}  // namespace detail

}  // namespace quorvel::routing
