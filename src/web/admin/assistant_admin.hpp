// The clients admin page's side of the clinical-note assistant: its on/off
// switch and PEC origin, the professionals' activation codes (list, issue,
// revoke) and the download of the assistant's browser script.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

// The refusal of the PEC-side administration (the signed link, the assistant
// and its script) to a caller of the wrong level or out of scope.
inline constexpr const char* ACESSO_NAO_AUTORIZADO_PEC = "Acesso nao autorizado.";

// POST /painel/clientes/pec_assistente (global administrator, form token).
http::Response clientes_pec_assistente_save(http::Request& request);
// GET /painel/clientes/pec_assistente/profissionais?base=
http::Response clientes_pec_assistente_profissionais(http::Request& request);
// POST /painel/clientes/pec_assistente/chave and /revogar (form token, prof_id).
http::Response clientes_pec_assistente_chave(http::Request& request);
http::Response clientes_pec_assistente_revogar(http::Request& request);
// GET /painel/clientes/pec_assistente/script?base= (global administrator).
http::Response clientes_pec_assistente_script(http::Request& request);

// (base suffix, client record) of the assistant administration's target
// client: the global administrator for any client, a municipal
// administrator for its own. Raises common::HttpError refusals.
std::pair<std::string, nlohmann::ordered_json> _soap_admin_client(const nlohmann::ordered_json& context,
                                                                  const nlohmann::ordered_json& base);
std::string _soap_admin_pagina(const nlohmann::ordered_json& context);

// The municipal administrator's assistant page: the state of the session
// client's assistant (on or off, the PEC origin) written into the template.
std::string _hydrate_assistente_soap_template(const std::string& rendered, const nlohmann::ordered_json& context);

}  // namespace quorvel::web
