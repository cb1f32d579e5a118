// Staff authentication and access control: login by client alias, the login
// brand, the session payload and the request context rebuilt on every
// request, menus and page grants, the team restriction, the profile rules,
// the access decision for pages and modules, and the client address rule.
//
// A session is the web shell's signed session payload, a JSON object that the
// caller owns and writes back when it changed. Nothing derived (menus, grants,
// branding, teams) is kept in it: every request reads those again.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/password_hash.hpp"
#include "platform/http_router.hpp"

namespace quorvel::auth {

using Record = nlohmann::ordered_json;
using Session = nlohmann::ordered_json;  // the session payload (an object)
using Context = nlohmann::ordered_json;  // the request context (an object)

// ------------------------------------------------------------------ texts

inline constexpr const char* INFORME_LOGIN_E_SENHA = "Informe login e senha.";
inline constexpr const char* USUARIO_OU_SENHA_INCORRETOS = "Usuario ou senha incorretos.";
inline constexpr const char* SESSAO_NAO_AUTENTICADA = "Sessao nao autenticada.";
inline constexpr const char* ACESSO_NAO_AUTORIZADO = "Acesso não autorizado.";
inline constexpr const char* MODULO_NAO_AUTORIZADO = "Acesso não autorizado a este módulo.";
inline constexpr const char* CLIENTE_NAO_VINCULADO = "Cliente nao vinculado a este usuario.";
inline constexpr const char* CATALOGO_SEM_RELATORIO = "Catálogo Power BI aberto sem relatório autorizado.";

// ------------------------------------------------------------------ refusals

// A failed login; the login page shows the message.
class LoginRefused : public http::Refusal {
public:
  explicit LoginRefused(const std::string& message) : http::Refusal(message, 400) {}
};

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

// ------------------------------------------------------------------ login and brand

// The stored password form (salted, slow); every writer of cd_usuarios.senha
// uses it.
using auth::hash_password;

// True for true, 1, "1", "t", "true", "TRUE" (texts compared exactly).
bool is_true(const nlohmann::ordered_json& value);
// True for false, 0, "0", "f", "false", "FALSE" and null.
bool is_false(const nlohmann::ordered_json& value);

// Displayed brand of a client record, brand record or request context:
// {"title", "subtitle"}; placeholder titles give way to the defaults.
Record brand_from(const Record& source);

// Brand of the login page for a client alias (the alias exactly as given).
Record login_brand(std::string_view alias);

// Checks the credentials and returns the login payload. Refusals are
// LoginRefused with the texts above, or "Usuario (<login>) inativo." /
// "Cliente (<alias>) inativo." once the password was verified. A stored
// password in an older form is rewritten in the current form. Database
// errors pass through.
Session login_user(std::string_view login, std::string_view senha, std::string_view alias);

// ------------------------------------------------------------------ session and context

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

// ------------------------------------------------------------------ menus and grants

extern const Record MENU_EXTRAS_COMMON;   // array of one menu entry
extern const Record MENU_EXTRAS_TALVANE;  // array of eleven menu entries
extern const std::map<std::string, std::string, std::less<>> QUORVEL_MENU_ICON_BY_CONFIG;
extern const std::map<std::string, std::string, std::less<>> ADMIN_MENU_ICON_BY_PAGE;
extern const std::map<std::string, std::vector<std::string>, std::less<>> PAGE_ACCESS_ALIASES;
inline constexpr const char* POWERBI_MENU_ICON = "fa fa-chart-area fa-fw";
inline constexpr const char* DEFAULT_MENU_ICON = "fa fa-file-alt fa-fw";

// Fixed module menus (by the client's `info` marker) then the client's active
// Power BI report rows ordered by page.
Record load_menus(std::string_view base_suffix, const nlohmann::ordered_json& info);
bool is_powerbi_menu(const Record& menu);
std::string quorvel_menu_icon(const Record& menu);
// Page key -> grant. The global administrator gets {"*": true}.
Record load_user_access(const Context& context);
bool page_access_granted(const Record& access, std::string_view key);
// The menus of the context that the user may see, each with `page_for_id`,
// `icon` and `is_powerbi_report`.
Record visible_quorvel_menus(const Context& context);

// ------------------------------------------------------------------ teams and profiles

inline constexpr int PERFIL_USUARIO_COMUM = 2;
inline constexpr int PERFIL_GESTAO_MUNICIPAL = 3;
inline constexpr const char* ROTULO_PERFIL_ADMIN_MUNICIPAL = "Administrador Municipal";
inline constexpr const char* ROTULO_PERFIL_GERENCIADOR = "Gerenciador de contas";
inline constexpr const char* ROTULO_PERFIL_USUARIO = "Usuário comum";

using ProfileOption = std::pair<int, std::string>;

// {"restricted", "ines", "labels"} of a user within a client.
Record load_team_permissions(const nlohmann::ordered_json& user_id, const nlohmann::ordered_json& client_id);
// The INEs a restricted user may see, or nothing (every team).
std::optional<std::vector<std::string>> allowed_team_ines(const Context& context);
std::vector<ProfileOption> perfis_que_pode_cadastrar(int nivel);
std::vector<ProfileOption> perfis_que_pode_editar(int nivel);

// ------------------------------------------------------------------ access decision

using PageSet = std::set<std::string, std::less<>>;
extern const PageSet INTERNAL_ADMIN_PAGES;
extern const PageSet INTERNAL_MANAGER_PAGES;
extern const PageSet INTERNAL_SOAP_ADMIN_PAGES;
extern const PageSet INTERNAL_COMMON_PAGES;
extern const PageSet SUPPORTED_MODULE_CONFIGS;
extern const PageSet SUPPORTED_PAGE_MODULES;
inline constexpr const char* POWERBI_CATALOG_PAGE = "powerbi_catalog";

bool internal_page_allowed(const Context& context, std::string_view page);
std::string resolve_page_module(std::string_view page, std::string_view config = {});
bool can_access(const Context& context, std::string_view page, std::string_view config = {});
bool can_render_module(const Context& context, std::string_view module);
// For a page that opened: the text of what does not add up, or "".
std::string access_incident(const Context& context, std::string_view page, std::string_view config = {});

// ------------------------------------------------------------------ client address

// Setting with the trusted proxies: a comma list of addresses (default
// loopback "127.0.0.1,::1"; set but empty: none).
inline constexpr const char* TRUSTED_PROXIES_ENV = "QUORVEL_V2_TRUSTED_PROXIES";
bool trusted_proxy(std::string_view peer);
// The client's address: the peer, unless the peer is a trusted proxy and an
// X-Forwarded-For header is present; then the nearest address of the header
// that is not itself a trusted proxy (walking from the right). "" without a
// peer.
std::string client_address(std::string_view peer, std::optional<std::string_view> x_forwarded_for);

}  // namespace quorvel::auth
