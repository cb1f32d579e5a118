// The session payload and the request context rebuilt from it on every
// request.
//
// A session is the web shell's signed session payload, a JSON object that the
// caller owns and writes back when it changed. Nothing derived (menus, grants,
// branding, teams) is kept in it: every request reads those again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::auth {

using Record = nlohmann::ordered_json;
using Session = nlohmann::ordered_json;  // the session payload (an object)
using Context = nlohmann::ordered_json;  // the request context (an object)

inline constexpr const char* SESSAO_NAO_AUTENTICADA = "Sessao nao autenticada.";
inline constexpr const char* CLIENTE_NAO_VINCULADO = "Cliente nao vinculado a este usuario.";

// A request without a usable session: 401 for APIs, a redirect to ./login
// for pages.
class NotAuthenticated : public http::Refusal {
public:
  NotAuthenticated() : http::Refusal(SESSAO_NAO_AUTENTICADA, 401) {}
};

// A client switch to a client the user is not linked to.
class ClientSwitchRefused : public http::Refusal {
public:
  ClientSwitchRefused() : http::Refusal(CLIENTE_NAO_VINCULADO, 403) {}
};

// Keys computed for every request that never persist in the stored session.
extern const std::vector<std::string> SESSION_DERIVED_KEYS;

// A new anti-forgery token: 32 secure random bytes as 64 lower-case hex digits.
std::string new_token();

// The request context of a session. Prunes derived keys from the session and
// stores a token in a logged-in session that lost it. Throws NotAuthenticated.
Context require_context(Session& session);

// The request context of a payload, or nothing when it names no active user
// of an active client. Adds `token` to the payload when it has none.
std::optional<Context> load_profile_context(Session& payload);

// The clients a user is linked to (inactive ones too), ordered by name.
Record load_user_clients(const nlohmann::ordered_json& user_id);

// Removes every key of SESSION_DERIVED_KEYS.
void prune_session_payload(Session& session);

// Switches the session to another client when the form's `new_session` is
// set. The client is taken only from the user's own links: `new_session_alias`
// (else `new_session_id_cliente`) names it, and alias, name, id and base are
// stored from the client's row. A client the user is not linked to, or an
// alias and id that name different clients, raise ClientSwitchRefused and
// leave the session unchanged.
void apply_client_switch(Session& session, const Record& form);

// The context's `nivel_de_acesso` as a whole number (missing, empty or not a
// number: 0).
int access_level(const Record& context);

}  // namespace quorvel::auth
