// The client register and the users of one client as server-paged tables,
// and the cell formatting shared with the user list.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

// GET /painel/clientes/list and GET /painel/clientes/client_users.
http::Response clientes_list(http::Request& request);
http::Response clientes_client_users(http::Request& request);

// HTML escaping of any value (null gives "").
std::string _h(const nlohmann::ordered_json& value);
// True for true, the number 1 and the texts "1", "t", "true", "TRUE".
bool _dt_bool(const nlohmann::ordered_json& value);
std::string _user_status_badge(const nlohmann::ordered_json& ativo);
std::string _client_status_badge(const nlohmann::ordered_json& ativo);
std::string _client_tipo_badge(const nlohmann::ordered_json& tipo);
// "000.000.000-00" of the digits (left-padded, last eleven); "" without digits.
std::string _format_cpf(const nlohmann::ordered_json& value);
// The CPF as a list of users shows it, which only identifies the account:
// the one mask of the system ("***.456.789-**"); "" without digits.
std::string _list_cpf(const nlohmann::ordered_json& value);
// Pills of the clients of a JSON text or list.
std::string _user_clients_html(const nlohmann::ordered_json& clients);

}  // namespace quorvel::web
