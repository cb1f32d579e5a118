// The user editor of the user administration: the editor dialog and its two
// permission sections (pages per client, team restrictions per client),
// loaded on demand by the page script.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

// GET /painel/users/modal?id_usuario=&section=.
http::Response users_modal(http::Request& request);

// The clients linked to a user (every cd_clientes column plus `nome_cliente`
// and `cliente_ativo`), by name.
nlohmann::ordered_json _user_client_rows(long long id_usuario);
// The page-permission section of the editor.
std::string _render_user_page_groups(long long id_usuario, const nlohmann::ordered_json& clients,
                                     const nlohmann::ordered_json& context = nullptr);
// The team-restriction section of the editor.
std::string _render_user_team_groups(long long id_usuario, const nlohmann::ordered_json& clients);

}  // namespace quorvel::web
