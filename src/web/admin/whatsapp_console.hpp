// The WhatsApp console's one JSON endpoint (GET and POST
// /painel/whatsapp_api/wpp_integrations, global administrator): the read
// actions summary, queue, clients, details, audit and conversation, and
// toggle_connection, which switches automatic sending of one service of
// one client on or off.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

inline constexpr const char* ACAO_AJAX_INVALIDA = "Ação AJAX inválida.";
inline constexpr const char* METODO_INVALIDO = "Metodo invalido.";
inline constexpr const char* PARAMETROS_INVALIDOS = "Parametros invalidos para atualizacao.";
inline constexpr const char* WHATSAPP_DESLIGADO =
    "Ative as notificacoes WhatsApp na tela Clientes antes de liberar o envio automatico.";
inline constexpr const char* SERVICO_DESLIGADO =
    "Ative o acompanhamento do servico na tela Clientes antes de liberar o envio automatico.";
inline constexpr const char* STATUS_ATUALIZADO = "Status atualizado com sucesso.";

// The query values, and for a POST the URL-encoded or multipart form fields
// over them (a JSON body is not read).
nlohmann::ordered_json _wpp_admin_values(http::Request& request);
// Whether `csrf_token` of the values equals (constant time) the context's
// token, else the session's; never for an empty one.
bool _wpp_csrf_is_valid(http::Request& request, const nlohmann::ordered_json& values,
                        const nlohmann::ordered_json& context);
// 403 {success false, message "Sessão inválida...", csrf_token <current>}.
http::Response _wpp_csrf_error(http::Request& request, const nlohmann::ordered_json& context);

http::Response whatsapp_api_integrations(http::Request& request);

}  // namespace quorvel::web
