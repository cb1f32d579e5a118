// Staff login by client alias: the credentials check and the login payload,
// the brand of the login page (and of the panel), the stored password form and
// the two truth tests of stored flags.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/password_hash.hpp"
#include "auth/session_context.hpp"
#include "platform/http_router.hpp"

namespace quorvel::auth {

inline constexpr const char* INFORME_LOGIN_E_SENHA = "Informe login e senha.";
inline constexpr const char* USUARIO_OU_SENHA_INCORRETOS = "Usuario ou senha incorretos.";

// A failed login; the login page shows the message. `checked` tells whether
// a password was checked for it (a wrong password, an inactive account), or
// the try was refused without one (empty fields, too many tries).
class LoginRefused : public http::Refusal {
public:
  explicit LoginRefused(const std::string& message, bool checked = true)
      : http::Refusal(message, 400), checked_(checked) {}
  bool checked() const { return checked_; }

private:
  bool checked_;
};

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

// Checks the credentials and returns the login payload. Only a few password
// checks run at once and only so many tries wait for one (login_lanes), so a
// flood of them never holds up the threads that serve pages; a try that finds
// no place, or whose turn does not come within the lanes' wait, is refused
// with MUITAS_TENTATIVAS. This call waits as a stranger's try; an unknown
// login costs the same check as a known one. Refusals are
// LoginRefused with the texts above, or "Usuario (<login>) inativo." /
// "Cliente (<alias>) inativo." once the password was verified. A stored
// password in an older form is rewritten in the current form. Database
// errors pass through.
Session login_user(std::string_view login, std::string_view senha, std::string_view alias);

// login_user under the failed-login limits of this process (login_guard),
// one admission per try, taken before the user is looked up (nothing of it
// depends on whether the login exists): a blocked address gets
// MUITAS_TENTATIVAS without a password check, and so does a try whose
// address already has as many checks in flight as it has failures left
// before its block (it waits for them first, within the lanes' wait); a
// tripped login waits its delay before it takes a place for its check, one
// try at a time from outside its known places. Wrong credentials count
// against the address, its network ranges, the login and the known place
// the try came from; a success clears the login's failures of its own place
// only (its device token, else its address), and makes the address (an IPv6
// one by its /64) a known place of the login and its network a known
// network of the client (known_places). Every try refused with
// MUITAS_TENTATIVAS counts toward the address's ranges' refusals. The class
// of trust of its check (login_lanes): returning when the `device_cookie`
// (the value of DEVICE_COOKIE_NAME) holds a valid token of exactly this
// alias and login, or the login signed in from this very address before,
// and that token or place has not failed too often lately; else suspect
// when one of the address's ranges was marked; else network when the
// client's staff signed in from the address's network lately; else
// stranger. Any other cookie value is ignored.
Session login_attempt(std::string_view login, std::string_view senha, std::string_view alias,
                      const std::string& address, std::string_view device_cookie = {});

}  // namespace quorvel::auth
