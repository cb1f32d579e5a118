// Route family of the user administration (module `routes`): the user list,
// the client choices of the user editor, the editor's permission fragments,
// user creation, update and deletion, and the storage of page and team
// permissions.
//
// Every state-changing route checks the session's anti-forgery token, hashes
// a new password before its transaction opens, ends every session of a user
// whose password changes or who is deactivated or deleted, and writes an
// audit record of what it changed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "platform/http_router.hpp"

namespace quorvel::web {

using json = nlohmann::ordered_json;

inline constexpr const char* PERFIL_NAO_ATRIBUIVEL_CADASTRO = "Este perfil não pode ser atribuído por quem está cadastrando.";
inline constexpr const char* PERFIL_NAO_ATRIBUIVEL_EDICAO = "Este perfil não pode ser atribuído por quem está editando.";
inline constexpr const char* ADMIN_GLOBAL_PROTEGIDO =
    "O administrador global não pode ser rebaixado, renomeado ou desativado.";
inline constexpr const char* CLIENTE_INVALIDO_PERMISSOES = "Cliente inválido; permissões existentes foram preservadas.";

// A refusal of permission raised while saving (answered 403 by the routes).
class PermissionRefused : public std::runtime_error {
public:
  explicit PermissionRefused(const std::string& message) : std::runtime_error(message) {}
};

// The handlers of the user administration routes by their names in the main
// route table (family "user_admin").
std::map<std::string, http::Handler, std::less<>> user_admin_handlers();

// A user registration as the users page makes it for `context`: the
// profile the caller may give (the global administrator registers municipal
// administrators), the client links, the page grants the form selects among
// the client's menus, and an audit record. `status` is "success",
// "infonull" (a field missing, or the administrative client named), "error"
// (nothing written), or "refused" with the refusal's `message`.
struct NewUser {
  std::string status;
  std::string message;
  long long id = 0;
};
NewUser create_user(const json& context, const http::Params& form, const std::string& ip = "");

// Whether the caller may administer users (level 1 or 3).
bool _can_manage_users(const json& context);
// User 1, or a record whose trimmed lower-cased login is "admin" with profile 1.
bool _is_global_admin_user(long long id_usuario, const json& row = json());
// The profile label of a user row (`id_perfil_padrao`, `responsavel`, `descricao_perfil`).
std::string _perfil_descricao_for_row(const json& row);
// Distinct positive ids of `values` in first-seen order; `fallback` stands in
// only for an empty list.
std::vector<long long> _normalize_client_ids(const std::vector<std::string>& values, const json& fallback = json());
// The non-blank values of `key` then of `key[]`, as posted.
std::vector<std::string> _form_values_list(const http::Params& form, const std::string& key);
// Whether one of `names` holds "1", "true", "yes" or "on" (any case).
bool _form_loaded(const http::Params& form, const std::vector<std::string>& names);
// 303 to the users page with the status and the list filters of the form.
http::Response _redirect_users(const std::string& status, const http::Params* form = nullptr);

// The posted form as a multi-valued map: the URL-encoded fields, or else the
// merged request values (JSON or multipart), one value each.
http::Params _posted_form(http::Request& request);
// common::HttpError 403 unless the form field `csrf_token` or the header
// X-CSRF-Token carries the session's anti-forgery token.
void _require_form_token(http::Request& request, const http::Params& form);

// Pairs encoded as an HTML form query (UTF-8 percent-encoding, a blank as "+").
std::string _form_encode(const std::vector<std::pair<std::string, std::string>>& items);

// Selection of the page check boxes: client id -> [(page key, page name)].
std::map<long long, std::vector<std::pair<std::string, std::string>>> _selected_page_permissions(
    const http::Params& form, const std::vector<long long>& client_ids, bool allow_raas = true);
// Replaces the user's page rows for `client_ids` (PermissionRefused for an
// unknown client, before any change). Without `allow_raas` the user's RAAS
// rows, which the acting user can neither see nor grant, stay.
void _save_page_permissions(db::Cursor& cur, long long id_usuario, const std::vector<long long>& client_ids,
                            const http::Params& form, bool allow_raas = true);
// INE values posted for one client, trimmed, blanks and repeats dropped.
std::vector<std::string> _team_form_values(const http::Params& form, long long client_id);
// Replaces the user's team rows of the clients whose team list was loaded.
void _save_team_permissions(db::Cursor& cur, long long id_usuario, const std::vector<long long>& client_ids,
                            const http::Params& form);

}  // namespace quorvel::web
