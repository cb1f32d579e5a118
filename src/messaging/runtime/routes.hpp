// The /whatsapp routes: the runtime status, the manual detection passes, the
// reload and the Cloud API webhook handshake.
//
// GET /whatsapp and /whatsapp/status answer a level-1 session or a local
// caller; the POSTs need a level-1 session and its anti-forgery token.
// Refusals: 401 "Sessao nao autenticada.", 403 "Acesso nao autorizado.".
// POST /whatsapp/webhook takes at most 1 MiB (413) and an
// X-Hub-Signature-256 that is valid for every phone number id the
// notification names (403 with an empty body, nothing stored); when one of
// those ids has no app secret it answers 503, nothing stored, unless
// QUORVEL_WHATSAPP_WEBHOOK_REQUIRE_SIGNATURE is "0". A body that is not JSON
// is answered 400 "Payload JSON invalido." before any of that; a text cut
// inside a character is read and kept with U+FFFD in its place.
#pragma once

#include <map>
#include <string>

#include "platform/http_router.hpp"

namespace quorvel::messaging {

inline constexpr const char* ACESSO_NAO_AUTORIZADO = "Acesso nao autorizado.";
// The webhook's answer (500) when a notification could not be stored.
inline constexpr const char* WEBHOOK_FALHA = "Falha ao registrar a notificacao do webhook.";
// The answer to a notification whose body is not JSON (nothing is kept).
inline constexpr const char* WEBHOOK_JSON_INVALIDO = "Payload JSON invalido.";
// The answer (400) to JSON that is no notification: an empty body, null, a
// list, an object without entries (nothing is kept).
inline constexpr const char* WEBHOOK_NAO_NOTIFICACAO = "Payload nao e uma notificacao do webhook.";

// The handlers by the names the main route table gives them.
std::map<std::string, http::Handler, std::less<>> whatsapp_route_handlers();

// The in-process switch: QUORVEL_BUILD_WHATSAPP_IN_PROCESS when it exists
// (even empty), else QUORVEL_BUILD_AUTOSTART_WHATSAPP_RUNTIME (default "0").
bool whatsapp_in_process_autostart_enabled();

// The stored webhook verification token (one is stored when none is).
std::string webhook_verify_token();

}  // namespace quorvel::messaging
