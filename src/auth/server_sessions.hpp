// The server side of a staff session. The signed cookie carries a random
// session id (`sid`) that the own database knows; the table
// quorvel_sessao_usuario keeps only its digest, the user and when it was last
// used. Logging out deletes the row, a password change, a deactivation or an
// administrator's reset deletes every row of that user, and a session left
// unused for QUORVEL_V2_SESSION_IDLE_H hours (default 12) ends. A cookie
// whose id the table no longer knows counts as not logged in, even though its
// signature is still good.
#pragma once

#include <chrono>

#include <nlohmann/json.hpp>

#include "auth/session_context.hpp"

namespace quorvel::auth {

inline constexpr const char* SESSION_ID_KEY = "sid";
inline constexpr const char* SESSIONS_TABLE = "public.quorvel_sessao_usuario";
inline constexpr const char* SESSION_IDLE_ENV = "QUORVEL_V2_SESSION_IDLE_H";
inline constexpr double SESSION_IDLE_DEFAULT_H = 12.0;

// The idle limit in hours: QUORVEL_V2_SESSION_IDLE_H when it is a positive
// number, else 12. Read at every call.
double session_idle_hours();

// Creates the table and its indexes (idempotent; a step of the migrations).
void ensure_server_sessions_schema();

// Whether a session payload claims a logged-in user (a login or access_true).
bool claims_login(const Session& session);

// Registers a new session for the payload's user (`id`) and stores its id in
// the payload under `sid`.
void open_server_session(Session& session);
// Whether the payload's session id is known for its user and was used within
// the idle limit; marks it as used (at most once a minute). A payload without
// an id is not alive.
bool server_session_alive(const Session& session);
// Forgets the payload's session (logout); nothing when it has no id. When
// the own database cannot be written (away, or refusing the configuration's
// login) the close is kept (kept_closes.hpp: in the process's memory and in
// the table shared by the program's processes and in the installation's
// runtime folder): the session is refused at once by every process of the web
// program and by its next start (server_session_alive), and its row deleted
// as soon as the database answers again, by this process's background
// writer of kept closes (start_writing_kept_closes), or by any session
// check or purge that reaches it first; the failure is passed on, for the
// caller to tell. When nothing can keep the close (the shared table full and
// the runtime folder's file unusable) the session goes on, and the logout is
// refused in LOGOUT_NOT_KEPT's words (common::HttpError, 503).
inline constexpr const char* LOGOUT_NOT_KEPT =
    "Não foi possível encerrar a sessão agora: o banco de dados do Quorvel APS não pode ser gravado neste momento. "
    "Você continua conectado; tente sair de novo em instantes.";
void close_server_session(const Session& session);
// The background writer of the closes kept: while any is kept (by this
// process, by another of the program, in the runtime folder), a thread of
// this process deletes their rows, at once and then again every
// KEPT_CLOSES_RETRY until none is left or it is stopped. Nothing when none
// is kept or it runs already. A failure other than the own database away is
// logged once, until a pass succeeds.
inline constexpr std::chrono::seconds KEPT_CLOSES_RETRY{1};
void start_writing_kept_closes();
// Stops the writer and waits for it (its pass in progress ends first).
void stop_writing_kept_closes();
// Ends every session of a user: call it when the user's password changes,
// when the user is deactivated or removed, and when an administrator resets
// the password. Returns how many sessions ended.
long long end_user_sessions(const nlohmann::ordered_json& user_id);
// Deletes the sessions unused for longer than the idle limit (and writes the
// closes kept first); returns how many. A background pass: its waits on the
// own database end within PURGE_WAITS (the server ends its statements a
// second before, so that none is left waiting on a lock there), well inside
// the web program's stop.
inline constexpr std::chrono::seconds PURGE_WAITS{5};
long long purge_expired_sessions();

}  // namespace quorvel::auth
