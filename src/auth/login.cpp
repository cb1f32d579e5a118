#include "auth/login.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "auth/device_token.hpp"
#include "auth/known_places.hpp"
#include "auth/login_guard.hpp"
#include "auth/login_lanes.hpp"
#include "auth/record_fields.hpp"
#include "common/text.hpp"
#include "config/session_secret.hpp"
#include "config/version.hpp"
#include "db/db.hpp"
#include "platform/json.hpp"

namespace quorvel::auth {

using nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------- login

// A stored value that verifies nothing a user types, so that an unknown login
// costs the same work as a known one.
const std::string& decoy_hash() {
  static const std::string value = hash_password(new_token());
  return value;
}

void upgrade_stored_password(const ordered_json& row, std::string_view senha, const std::string& stored) {
  try {
    db::execute("UPDATE public.cd_usuarios SET senha = $1 WHERE id_usuario = $2 AND senha = $3",
                {hash_password(senha), db::Param::from_json(field_of(row, "id_usuario")), stored});
  } catch (const std::exception& e) {
    spdlog::warn("auth: senha do usuario {} nao foi regravada no formato atual: {}", text_of(row, "id_usuario"),
                 e.what());
  }
}

// ---------------------------------------------------------------- brand

struct Placeholders {
  const char* field;
  std::vector<std::string> values;
};

std::string brand_field(const ordered_json& source, const Placeholders& p, std::string_view fallback) {
  const ordered_json& value = field_of(source, p.field);
  const std::string trimmed = common::strip(json::truthy(value) ? common::to_text(value) : std::string());
  const std::string folded = common::casefold(trimmed);
  if (std::find(p.values.begin(), p.values.end(), folded) != p.values.end()) return std::string(fallback);
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

}  // namespace

// ================================================================ truth tests

bool is_true(const ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>() == 1;
    case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>() == 1;
    case nlohmann::json::value_t::number_float: return value.get<double>() == 1.0;
    case nlohmann::json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      return s == "1" || s == "t" || s == "true" || s == "TRUE";
    }
    default: return false;
  }
}

bool is_false(const ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return true;
    case nlohmann::json::value_t::boolean: return !value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    case nlohmann::json::value_t::number_float: return value.get<double>() == 0.0;
    case nlohmann::json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      return s == "0" || s == "f" || s == "false" || s == "FALSE";
    }
    default: return false;
  }
}

// ================================================================ brand

Record brand_from(const Record& source) {
  static const Placeholders site{"titulo_site", {"", "quorvel", "início", "inicio"}};
  static const Placeholders welcome{"titulo_boas_vindas", {"", "bem vindo", "bemvindo", "bem-vindo"}};
  const Record& src = json::truthy(source) ? source : null_json();
  return Record{{"title", brand_field(src, site, config::BRAND_TITLE_DEFAULT)},
                {"subtitle", brand_field(src, welcome, config::BRAND_SUBTITLE_DEFAULT)}};
}

Record login_brand(std::string_view alias) {
  auto row = db::fetch_one(
      "SELECT c.*, p.titulo_site, p.titulo_boas_vindas, p.logo_out, p.favicon "
      "FROM public.cd_clientes c LEFT JOIN public.personalizacao_cliente p ON p.id_cliente = c.id_cliente "
      "WHERE c.alias = $1 LIMIT 1",
      {std::string(alias)});
  Record out = row ? *row : Record{{"logo_out", "quorvel.ico"}, {"alias", std::string(alias)}};
  const Record brand = brand_from(out);
  out["brand_title"] = brand["title"];
  out["brand_subtitle"] = brand["subtitle"];
  if (!out.contains("titulo_site")) out["titulo_site"] = out["brand_title"];
  return out;
}

// ================================================================ login

namespace {

struct Typed {
  std::string login;
  std::string alias;
};

// The login and alias as they are looked up; refuses an empty login or password.
Typed typed_credentials(std::string_view login_typed, std::string_view senha, std::string_view alias_typed) {
  Typed t{common::strip(login_typed), common::strip(alias_typed)};
  if (t.alias.empty()) t.alias = "admin";
  if (t.login.empty() || senha.empty()) throw LoginRefused(INFORME_LOGIN_E_SENHA, false);
  return t;
}

// Refuses a try without a check; the refusal counts toward the address's ranges.
[[noreturn]] void refuse_busy(LoginGuard::Admission& admission) {
  admission.settle(Outcome::refused);
  throw LoginRefused(MUITAS_TENTATIVAS, false);
}

// What the try carries of its login's trust: the device token of its cookie
// for exactly the typed alias and login, and the address it comes from when
// that login signed in from there before. Their failures are counted under
// these keys.
KnownKeys known_keys_of(const Typed& typed, const TrySource& source, std::string_view device_cookie) {
  KnownKeys known;
  if (!device_cookie.empty()) {
    if (auto token = device_cookie_token(device_cookie, config::session_secret(), typed.alias, typed.login,
                                         device_clock_now())) {
      known.token = "aparelho " + *token;
    }
  }
  std::string place = known_places().known_key(typed.alias, typed.login, source.address);
  if (!place.empty()) known.place = "lugar " + place;
  return known;
}

// The class of an admitted try and the keys of its source there: returning
// (shared out by login) for a try whose known place or token holds a share,
// else suspect when one of the address's ranges is marked, else network when
// logins of the client vouch for the address's network (shared out from that
// network down to the address), else stranger. The networks fewer than
// STAFF_VOUCHERS logins vouch for are one source of the class together, above
// their own networks, beside each network the client's staff vouch for: so
// a flood from the networks one login (or a few) made known takes no more of
// the class's turns, places and waiting places than one staff network does,
// and is the first to give its places up to the staff's networks.
struct LaneChoice {
  Lane lane;
  std::vector<std::string> keys;
};

LaneChoice lane_of(const Typed& typed, const TrySource& source, const LoginGuard::Admission& admission) {
  if (admission.place_trusted()) {
    std::string key = "login ";
    key += typed.alias;
    key += '\n';
    key += typed.login;
    return {Lane::returning, {std::move(key)}};
  }
  if (admission.suspect()) return {Lane::suspect, source.share_keys};
  if (const std::size_t vouchers = known_places().network_vouchers(typed.alias, source.address); vouchers > 0) {
    const std::string network = client_network(source.address);
    auto from = std::find(source.share_keys.begin(), source.share_keys.end(), network);
    if (from == source.share_keys.end()) from = source.share_keys.begin();
    std::vector<std::string> keys(from, source.share_keys.end());
    if (vouchers < STAFF_VOUCHERS) keys.insert(keys.begin(), "redes de poucos logins\n" + typed.alias);
    return {Lane::network, std::move(keys)};
  }
  return {Lane::stranger, source.share_keys};
}

Session checked_login(const Typed& typed, std::string_view senha, CheckLanes::Place& place) {
  const std::string& login = typed.login;
  const std::string& alias = typed.alias;
  // The row is read and the password checked in the try's turn, so no more
  // tries read the database at once than are checked. The row is chosen by
  // login and alias only; the password is checked here, never inside the
  // query. An unknown login runs the same check on a decoy.
  std::optional<Record> row;
  const bool matches = place.run([&] {
    row = db::fetch_one(
        "SELECT u.id_usuario, u.id_perfil, u.nome, u.senha, u.responsavel, "
        "u.ativo AS usuario_ativo, c.ativo AS cliente_ativo, "
        "c.base, c.nome AS nome_cliente, c.alias, c.info, c.co_ibge, c.id_cliente, "
        "p.titulo_site, p.titulo_boas_vindas, p.mensagem_boas_vindas, p.logo_in, p.favicon "
        "FROM public.cd_usuarios u "
        "JOIN public.cd_usuario_clientes uc ON uc.id_usuario = u.id_usuario "
        "JOIN public.cd_clientes c ON c.id_cliente = uc.id_cliente "
        "LEFT JOIN public.personalizacao_cliente p ON p.id_cliente = c.id_cliente "
        "WHERE u.login = $1 AND c.alias = $2 LIMIT 1",
        {login, alias});
    return auth::verify_password(senha, row ? text_of(*row, "senha") : decoy_hash());
  });
  if (!row || !matches) throw LoginRefused(USUARIO_OU_SENHA_INCORRETOS);
  const std::string stored = text_of(*row, "senha");

  // Only a caller who knows the password learns that the account is inactive.
  if (is_false(field_of(*row, "usuario_ativo"))) throw LoginRefused("Usuario (" + login + ") inativo.");
  if (is_false(field_of(*row, "cliente_ativo"))) throw LoginRefused("Cliente (" + alias + ") inativo.");

  if (auth::needs_rehash(stored)) upgrade_stored_password(*row, senha, stored);

  const Record& r = *row;
  return Session{
      {"id", field_of(r, "id_usuario")},
      {"login", login},
      {"nome_login", field_of(r, "nome")},
      {"id_perfil", field_of(r, "id_perfil")},
      {"responsavel", field_of(r, "responsavel")},
      {"info", field_of(r, "info")},
      {"alias", field_of(r, "alias")},
      {"cliente", field_of(r, "nome_cliente")},
      {"id_cliente", field_of(r, "id_cliente")},
      {"base", field_of(r, "base")},
      {"titulo_site", either(field_of(r, "titulo_site"), "Início")},
      {"titulo_boas_vindas", either(field_of(r, "titulo_boas_vindas"), "Bem-vindo")},
      {"mensagem_boas_vindas",
       either(field_of(r, "mensagem_boas_vindas"), "Acesse os recursos disponiveis no sistema.")},
      {"logo_in", either(field_of(r, "logo_in"), "")},
      {"favicon", either(field_of(r, "favicon"), "quorvel.ico")},
      {"access_true", true},
  };
}

}  // namespace

Session login_user(std::string_view login_typed, std::string_view senha, std::string_view alias_typed) {
  const Typed typed = typed_credentials(login_typed, senha, alias_typed);
  auto place = check_lanes().enter(Lane::stranger, {""});
  if (!place) throw LoginRefused(MUITAS_TENTATIVAS, false);
  try {
    return checked_login(typed, senha, *place);
  } catch (const NoTurn&) {
    throw LoginRefused(MUITAS_TENTATIVAS, false);
  }
}

Session login_attempt(std::string_view login_typed, std::string_view senha, std::string_view alias,
                      const std::string& address, std::string_view device_cookie) {
  const Typed typed = typed_credentials(login_typed, senha, alias);
  // The admission, the lane and the place come before the user is looked
  // up: none depends on whether the login exists (a device token or a known
  // place comes only from a sign-in that succeeded). One deadline for the
  // try's wait for its budget, its place and its turn.
  const auto deadline = std::chrono::steady_clock::now() + check_lanes().limits().turn_wait;
  const TrySource source = try_source(address, login_guard().limits().ranges);
  const KnownKeys known = known_keys_of(typed, source, device_cookie);
  LoginGuard::Admission admission = login_guard().admit(source, typed.login, known);
  if (admission.blocked()) refuse_busy(admission);
  LaneChoice choice = lane_of(typed, source, admission);
  const auto wait = admission.claim(choice.lane, choice.keys, deadline);
  if (!wait) refuse_busy(admission);
  // A tripped login waits out its delay before it takes a place, so its
  // waiting holds none of the places others need; the delayed tries are
  // bounded by the login's own turn and the guard's.
  if (wait->count() > 0) std::this_thread::sleep_for(*wait);
  std::optional<CheckLanes::Place> place = check_lanes().enter(choice.lane, std::move(choice.keys), deadline);
  if (!place) refuse_busy(admission);
  try {
    Session payload = checked_login(typed, senha, *place);
    admission.settle(Outcome::succeeded);
    known_places().remember(typed.alias, typed.login, source.address);
    return payload;
  } catch (const NoTurn&) {
    refuse_busy(admission);
  } catch (const LoginRefused& e) {
    admission.settle(std::string_view(e.what()) == USUARIO_OU_SENHA_INCORRETOS ? Outcome::failed : Outcome::other);
    throw;
  }
}

}  // namespace quorvel::auth
