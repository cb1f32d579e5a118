// The JSON routes of the panel's own administration and report pages: the
// pages a client's users can be granted, a client's Power BI settings and
// reports, and the embed configuration of one report.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::routing {

using json = nlohmann::ordered_json;

inline constexpr const char* SEM_ACESSO_USUARIOS = "Acesso não autorizado ao cadastro de usuários.";
inline constexpr const char* SEM_ACESSO_CLIENTES = "Acesso não autorizado ao cadastro de clientes.";
inline constexpr const char* CLIENTE_NAO_ENCONTRADO = "Cliente nao encontrado.";

// GET /api/getPages?base=: the menus a user of the client may be granted.
http::Response api_get_pages(http::Request& request);
// GET /api/getReports?base=: the client's Power BI settings and report rows.
// The stored secret never leaves: `client_secret` is "" and
// `client_secret_definido` tells whether one is stored.
http::Response api_get_reports(http::Request& request);
// POST /api/get_data_report: workspace, report and cached embed token.
http::Response api_get_data_report(http::Request& request);

// The cd_clientes row of a base or suffix; HttpError 404 when none.
json _client_identity_by_base(const json& base);
// The menus users of the client can be granted: its active Power BI pages,
// then the module menus (RAAS only with `allow_raas`).
json _client_menus_for_permissions(const json& client, bool allow_raas = true);
// Only the installation's "admin" login, as global administrator, grants RAAS.
bool _can_grant_raas(const json& context);

}  // namespace quorvel::routing
