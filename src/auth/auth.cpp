/*
 * Turns a typed login into a session, rebuilds from that session the context of a user, and
 * decides from the context which pages open. `login_user` checks the password and builds the
 * session. `require_context` strips the derived keys and has `load_profile_context` read level,
 * menus, grants and teams again from the database. The access functions further down run no query:
 * they read only the context, so it must be loaded first. `apply_client_switch` changes the
 * session alone, so a context loaded before it still describes the former client. The address
 * functions at the end work from the peer, a header and one environment variable.
 */
#include "auth/auth.hpp"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "db/db.hpp"
#include "settings/local_time.hpp"
#include "common/text.hpp"
#include "config/version.hpp"
#include "platform/json.hpp"

namespace quorvel::auth {

using nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------- small helpers

const ordered_json& null_json() {
  // One shared null lets `get` answer a reference even for a missing key, and that reference stays
  // valid for the rest of the process.
  static const ordered_json n;
  return n;
}

// The value under `key`, or null when the record lacks it (or is no object).
const ordered_json& get(const ordered_json& record, std::string_view key) {
  if (!record.is_object()) return null_json();
  // The answer points into `record`. An ordered_json object keeps its members in a vector, so
  // adding or erasing a key of the record can leave the reference dangling; copy the value before
  // changing the same record.
  const auto it = record.find(key);
  return it == record.end() ? null_json() : *it;
}

// `value` unless it counts as empty, else `fallback`.
ordered_json either(const ordered_json& value, const ordered_json& fallback) {
  // Both branches are copied into the result, so it stays valid when the record it was read from
  // changes later.
  return json::truthy(value) ? value : fallback;
}

std::string text_of(const ordered_json& record, std::string_view key) { return common::to_text(get(record, key)); }

std::string lstrip_underscores(std::string s) {
  // Only leading underscores go: "__abc" gives "abc", "a_b" stays as it is, and a text made of
  // underscores alone gives "".
  const size_t first = s.find_first_not_of('_');
  return first == std::string::npos ? std::string() : s.substr(first);
}

bool names_analytics(std::string_view config) { return common::strip(config) == "inteligencia_aps"; }

// ---------------------------------------------------------------- table probes

std::string qualified(const std::string& quoted_table) { return "public." + quoted_table; }

bool exists_on(db::Cursor& cur, const std::string& qualified_name) {
  // to_regclass answers NULL for an unknown table instead of raising an error, so the probe does
  // not abort the transaction that the following reads share. Anything but a boolean true counts
  // as missing.
  auto row = cur.execute("SELECT to_regclass($1) IS NOT NULL AS ok", {qualified_name}).fetchone();
  return row && (*row)["ok"].is_boolean() && (*row)["ok"].get<bool>();
}

std::string powerbi_table(std::string_view base_suffix) {
  // A table name cannot be a bound parameter and `menus_on` joins this one into its SQL text, so
  // the suffix has to pass through `db::safe_base_suffix` first.
  return qualified(db::client_table("powerbi_embed", db::safe_base_suffix(base_suffix)));
}

constexpr const char* PAGE_ACCESS_TABLE = "public.cd_usuario_page_access";
constexpr const char* TEAMS_TABLE = "public.cd_usuario_equipes";

// ---------------------------------------------------------------- menus

ordered_json menu(const char* page, const char* config) {
  return ordered_json{{"report_id", ""}, {"dataset_id", ""}, {"name", ""}, {"page", page}, {"config", config}};
}

ordered_json menus_on(db::Cursor& cur, std::string_view base_suffix, const ordered_json& info, bool table_exists) {
  // The fixed entries come before the reports, and `visible_quorvel_menus` keeps the first entry
  // of each page and config pair, so a fixed entry wins over a table row that repeats it.
  ordered_json out = (info.is_string() && info.get_ref<const std::string&>() == "talvane") ? MENU_EXTRAS_TALVANE
                                                                                           : MENU_EXTRAS_COMMON;
  // The caller has already probed the table. Selecting from a missing one would raise an error
  // and, inside `load_profile_context`, end the transaction of all the other reads.
  if (table_exists) {
    const auto rows = cur.execute("SELECT report_id, dataset_id, name, page, config FROM " + powerbi_table(base_suffix) +
                                  " WHERE active_report = 1 AND active = 1 ORDER BY page")
                          .fetchall();
    for (const auto& row : rows) out.push_back(row);
  }
  return out;
}

ordered_json access_on(db::Cursor& cur, const Context& context, bool table_exists) {
  // "*" is no wildcard for `page_access_granted`, which looks up the page's own key. Code that
  // serves level 1 therefore decides by level before it asks for a grant.
  if (access_level(context) == 1) return ordered_json{{"*", true}};
  ordered_json out = ordered_json::object();
  if (!table_exists) return out;
  const auto rows = cur.execute(std::string("SELECT page_key, active FROM ") + PAGE_ACCESS_TABLE +
                                    " WHERE id_usuario = $1 AND id_cliente = $2 AND active IS TRUE",
                                {db::Param::from_json(get(context, "id")), db::Param::from_json(get(context, "id_cliente"))})
                        .fetchall();
  // Only active grants are stored, so a page that is absent from the object is a page without
  // permission.
  for (const auto& row : rows) out[common::to_text(get(row, "page_key"))] = common::bool_access(get(row, "active"));
  return out;
}

ordered_json unrestricted() {
  return ordered_json{{"restricted", false}, {"ines", ordered_json::array()}, {"labels", ordered_json::object()}};
}

ordered_json teams_on(db::Cursor& cur, const ordered_json& user_id, const ordered_json& client_id, bool table_exists) {
  // A missing table, no row, or rows with blank codes only all mean "no restriction". A user is
  // limited to teams only while at least one row with a code exists, so deleting the last one
  // lifts the limit.
  if (!table_exists) return unrestricted();
  const auto rows = cur.execute(std::string("SELECT nu_ine, no_equipe FROM ") + TEAMS_TABLE +
                                    " WHERE id_usuario = $1 AND id_cliente = $2 ORDER BY no_equipe, nu_ine",
                                {db::Param::from_json(user_id), db::Param::from_json(client_id)})
                        .fetchall();
  ordered_json ines = ordered_json::array();
  ordered_json labels = ordered_json::object();
  std::set<std::string> seen;
  for (const auto& row : rows) {
    const std::string ine = common::strip(common::to_text(get(row, "nu_ine")));
    if (ine.empty()) continue;
    const ordered_json& name = get(row, "no_equipe");
    // A code that comes twice is listed once but takes the name of its last row: rows ("A", 10)
    // and ("B", 10) give `ines` ["10"] and the label "B".
    labels[ine] = json::truthy(name) ? common::to_text(name) : std::string();
    if (seen.insert(ine).second) ines.push_back(ine);
  }
  const bool restricted = !ines.empty();
  return ordered_json{{"restricted", restricted}, {"ines", std::move(ines)}, {"labels", std::move(labels)}};
}

ordered_json clients_on(db::Cursor& cur, const ordered_json& user_id) {
  // The query sets no condition on `ativo`, so inactive clients linked to the user are listed too.
  const auto rows = cur.execute(
                           "SELECT uc.*, c.*, p.titulo_site, p.titulo_boas_vindas, p.mensagem_boas_vindas, "
                           "p.logo_in, p.favicon "
                           "FROM public.cd_usuario_clientes uc "
                           "JOIN public.cd_clientes c ON c.id_cliente = uc.id_cliente "
                           "LEFT JOIN public.personalizacao_cliente p ON p.id_cliente = c.id_cliente "
                           "WHERE uc.id_usuario = $1 ORDER BY c.nome",
                           {db::Param::from_json(user_id)})
                        .fetchall();
  ordered_json out = ordered_json::array();
  for (const auto& row : rows) out.push_back(row);
  return out;
}

// ---------------------------------------------------------------- login

// A stored value that verifies nothing a user types, so that an unknown login
// costs the same work as a known one.
const std::string& decoy_hash() {
  // Computed once, on first use, from a random token that is not kept. It is made by
  // `hash_password` like a real stored value, so `verify_password` gets input of the current
  // format.
  static const std::string value = hash_password(new_token());
  return value;
}

void upgrade_stored_password(const ordered_json& row, std::string_view senha, const std::string& stored) {
  try {
    // The old value in the WHERE guards against a password changed between the read and this
    // update: the row then no longer matches and the newer password stays.
    db::execute("UPDATE public.cd_usuarios SET senha = $1 WHERE id_usuario = $2 AND senha = $3",
                {hash_password(senha), db::Param::from_json(get(row, "id_usuario")), stored});
  } catch (const std::exception& e) {
    // The password has already been verified here, so a failed rewrite must not refuse the login.
    // The old value stays stored and the next login tries again.
    spdlog::warn("auth: senha do usuario {} nao foi regravada no formato atual: {}", text_of(row, "id_usuario"),
                 e.what());
  }
}

// ---------------------------------------------------------------- brand

struct Placeholders {
  const char* field;
  // Compared with casefolded text, so each entry has to be written in its folded form or it will
  // not match.
  std::vector<std::string> values;
};

std::string brand_field(const ordered_json& source, const Placeholders& p, std::string_view fallback) {
  const ordered_json& value = get(source, p.field);
  const std::string trimmed = common::strip(json::truthy(value) ? common::to_text(value) : std::string());
  const std::string folded = common::casefold(trimmed);
  // A stored placeholder counts as "not set". For " Quorvel " the trimmed text folds to "quorvel",
  // which is in the title's list, so the fallback is answered. Any other text is returned trimmed
  // but with its own capitals.
  if (std::find(p.values.begin(), p.values.end(), folded) != p.values.end()) return std::string(fallback);
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

// ---------------------------------------------------------------- access helpers

bool entry_granted(const Context& context, const ordered_json& entry) {
  return page_access_granted(get(context, "user_access"), common::page_key(get(entry, "page")));
}

const ordered_json& list_of(const Context& context, std::string_view key) {
  // A shared empty array lets the callers loop over a key that is missing or holds something else
  // without a test of their own.
  static const ordered_json empty = ordered_json::array();
  const ordered_json& v = get(context, key);
  return v.is_array() ? v : empty;
}

bool any_powerbi_granted(const Context& context) {
  for (const auto& entry : list_of(context, "menus_powerbi")) {
    if (entry_granted(context, entry)) return true;
  }
  return false;
}

bool is_internal(std::string_view key) {
  // INTERNAL_SOAP_ADMIN_PAGES is left out on purpose of this test's result, so callers have to
  // check that set themselves before they treat a key as an ordinary page.
  return key == "home" || INTERNAL_COMMON_PAGES.count(key) || INTERNAL_ADMIN_PAGES.count(key) ||
         INTERNAL_MANAGER_PAGES.count(key);
}

bool registered_by_admin(const Context& context) {
  const ordered_json& r = get(context, "responsavel");
  return r.is_string() && r.get_ref<const std::string&>() == "admin";
}

std::string internal_page_text(const std::string& key) {
  return "Página interna '" + key + "' aberta sem o nível de acesso exigido.";
}

std::string permission_text(const std::string& key) {
  return "A página '" + key + "' abriu, mas " + "o usuário não tem permissão para esta página" + ".";
}

// ---------------------------------------------------------------- addresses

// An address in binary form; IPv4-mapped IPv6 addresses compare as IPv4.
std::optional<std::string> address_bytes(std::string_view text_address) {
  std::string s = common::strip(text_address);
  // "[::1]" becomes "::1", the form inet_pton reads. The size test leaves "[]" alone, which then
  // fails to parse.
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  const size_t zone = s.find('%');
  // inet_pton does not accept a zone such as "%eth0", so it is cut off. Two addresses that differ
  // only in their zone therefore compare equal.
  if (zone != std::string::npos) s.resize(zone);
  unsigned char buf[16];
  // The result is raw bytes that may include NUL, so the length is passed explicitly. Four bytes
  // stand for IPv4 and sixteen for IPv6, hence the two kinds never compare equal unless the IPv6
  // one is IPv4-mapped.
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, mapped, 12) == 0) return std::string(reinterpret_cast<char*>(buf + 12), 4);
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return std::nullopt;
}

std::vector<std::string> split_commas(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  // The `<=` lets a trailing comma yield its last empty item: for "a," the second round starts at
  // 2, the size, and adds "". An empty list also yields one empty item, so callers have to skip
  // empties.
  while (start <= list.size()) {
    const size_t comma = list.find(',', start);
    const size_t end = comma == std::string_view::npos ? list.size() : comma;
    out.push_back(common::strip(list.substr(start, end - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// ================================================================ login and brand

bool is_true(const ordered_json& value) {
  // Not the opposite of `is_false`: a number counts only when it is exactly 1, so 2, like the text
  // "yes", is neither true nor false.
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
    // Null counts as false, so `login_user` treats an account or client whose flag is NULL as
    // inactive. That agrees with the IS TRUE conditions in `load_profile_context`.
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

Record brand_from(const Record& source) {
  static const Placeholders site{"titulo_site", {"", "quorvel", "início", "inicio"}};
  static const Placeholders welcome{"titulo_boas_vindas", {"", "bem vindo", "bemvindo", "bem-vindo"}};
  // With a null source `get` finds no field, so both texts fall back to their defaults.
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
  // An unknown alias is no error: the page gets a small record with the alias as typed, the
  // default logo and, below, the default brand texts.
  Record out = row ? *row : Record{{"logo_out", "quorvel.ico"}, {"alias", std::string(alias)}};
  const Record brand = brand_from(out);
  out["brand_title"] = brand["title"];
  out["brand_subtitle"] = brand["subtitle"];
  // A key that holds null still counts as present, so this fills in only a record that lacks the
  // key altogether.
  if (!out.contains("titulo_site")) out["titulo_site"] = out["brand_title"];
  return out;
}

Session login_user(std::string_view login_typed, std::string_view senha, std::string_view alias_typed) {
  const std::string login = common::strip(login_typed);
  std::string alias = common::strip(alias_typed);
  if (alias.empty()) alias = "admin";
  // Login and alias were trimmed above, but the password is taken exactly as typed, since spaces
  // may belong to it. Empty input is refused before any query runs.
  if (login.empty() || senha.empty()) throw LoginRefused(INFORME_LOGIN_E_SENHA);

  // The row is chosen by login and alias only; the password is checked here,
  // never inside the query.
  const auto row = db::fetch_one(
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

  if (!row) {
    (void)auth::verify_password(senha, decoy_hash());
    // The same words as for a wrong password, so the answer does not tell whether the login
    // exists. A login that is not linked to the typed client ends here as well.
    throw LoginRefused(USUARIO_OU_SENHA_INCORRETOS);
  }
  const std::string stored = text_of(*row, "senha");
  if (!auth::verify_password(senha, stored)) throw LoginRefused(USUARIO_OU_SENHA_INCORRETOS);

  // Only a caller who knows the password learns that the account is inactive.
  if (is_false(get(*row, "usuario_ativo"))) throw LoginRefused("Usuario (" + login + ") inativo.");
  if (is_false(get(*row, "cliente_ativo"))) throw LoginRefused("Cliente (" + alias + ") inativo.");

  // Done only after every refusal has been ruled out. The typed password is at hand only during a
  // login, so this is where an old stored format can be replaced.
  if (auth::needs_rehash(stored)) upgrade_stored_password(*row, senha, stored);

  const Record& r = *row;
  // Only part of this lasts. `prune_session_payload` later removes the name, titles, logos and
  // `info`; the ids, `login`, `responsavel`, `alias`, `cliente`, `base` and `access_true` stay and
  // identify the user at the next load.
  return Session{
      {"id", get(r, "id_usuario")},
      {"login", login},
      {"nome_login", get(r, "nome")},
      {"id_perfil", get(r, "id_perfil")},
      {"responsavel", get(r, "responsavel")},
      {"info", get(r, "info")},
      {"alias", get(r, "alias")},
      {"cliente", get(r, "nome_cliente")},
      {"id_cliente", get(r, "id_cliente")},
      {"base", get(r, "base")},
      {"titulo_site", either(get(r, "titulo_site"), "Início")},
      {"titulo_boas_vindas", either(get(r, "titulo_boas_vindas"), "Bem-vindo")},
      {"mensagem_boas_vindas", either(get(r, "mensagem_boas_vindas"), "Acesse os recursos disponiveis no sistema.")},
      {"logo_in", either(get(r, "logo_in"), "")},
      {"favicon", either(get(r, "favicon"), "quorvel.ico")},
      {"access_true", true},
  };
}

// ================================================================ session and context

const std::vector<std::string> SESSION_DERIVED_KEYS = {
    "row",          "nome_login",          "info",       "titulo_site",          "titulo_boas_vindas",
    "mensagem_boas_vindas", "logo_in",     "logo_out",   "favicon",              "nivel_de_acesso",
    "tipo_perfil",  "descricao_perfil",    "descricao_perfil_show", "co_ibge",   "populacao_ibge",
    "current_year", "now_br",              "clientes_usuario",      "menus",     "user_access",
    "menus_visiveis", "menus_quorvelamento", "menus_powerbi",       "equipes_permitidas",
};

std::string new_token() {
  unsigned char bytes[32];
  // A failure has to stop here, because the buffer would otherwise be turned into a token without
  // random content.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("Falha ao gerar o token da sessao.");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 adds "a7", so 32 bytes give the 64 digits reserved above.
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0x0f]);
  }
  return out;
}

void prune_session_payload(Session& session) {
  if (!session.is_object()) return;
  // Erasing a key that is not there does nothing, so pruning can be repeated freely. A level or
  // grant stored in the session by mistake is dropped here and cannot outlive a change in the
  // database.
  for (const auto& key : SESSION_DERIVED_KEYS) session.erase(key);
}

int access_level(const Record& context) {
  const auto n = common::whole_number(get(context, "nivel_de_acesso"));
  // The range test has to come before the cast: 4294967297 narrowed to a 32-bit int would become
  // 1, the administrator's level. Missing, unreadable and oversized values give 0, which belongs
  // to no known profile.
  if (!n || *n < INT_MIN || *n > INT_MAX) return 0;
  return static_cast<int>(*n);
}

Context require_context(Session& session) {
  prune_session_payload(session);
  // The token has to be set on the session itself. The load below works on a copy, so a token
  // first made there would reach the context but not the caller's session.
  if (session.is_object() && json::truthy(get(session, "access_true")) && !json::truthy(get(session, "token"))) {
    session["token"] = new_token();
  }
  // A session that is no object becomes an empty one, for which the load answers nothing, so the
  // caller gets `NotAuthenticated`.
  Session copy = session.is_object() ? session : Session::object();
  auto context = load_profile_context(copy);
  if (!context) throw NotAuthenticated();
  return std::move(*context);
}

std::optional<Context> load_profile_context(Session& payload) {
  // Without a login there is nobody to look up, so no connection is used.
  if (!payload.is_object() || !json::truthy(get(payload, "login"))) return std::nullopt;
  std::optional<Context> out;
  // One transaction for every read of the context.
  db::cursor([&](db::Cursor& cur) {
    // The profile id of the session must match the stored one, so a user whose profile was
    // changed, or who was deactivated, gets no context and has to log in again. The LEFT JOIN on
    // the profile keeps a user without a profile row, who then ends at level 0. User columns are
    // renamed because `cliente.*` brings names of its own.
    const auto found = cur.execute(
                              "SELECT perfil.id_perfil, perfil.tipo AS tipo_perfil, perfil.descricao AS descricao_perfil, "
                              "usuario.id_usuario, usuario.login AS login_usuario, "
                              "usuario.id_perfil AS id_perfil_usuario, usuario.nome AS nome_usuario, "
                              "usuario.cpf AS cpf_usuario, usuario.ativo AS usuario_ativo, usuario.responsavel, "
                              "cliente.*, "
                              "pers.titulo_site, pers.titulo_boas_vindas, pers.mensagem_boas_vindas, "
                              "pers.logo_in, pers.favicon "
                              "FROM public.cd_usuarios usuario "
                              "LEFT JOIN public.lt_perfil perfil ON perfil.id_perfil = usuario.id_perfil "
                              "JOIN public.cd_usuario_clientes uc ON uc.id_usuario = usuario.id_usuario "
                              "JOIN public.cd_clientes cliente ON cliente.id_cliente = uc.id_cliente "
                              "LEFT JOIN public.personalizacao_cliente pers ON pers.id_cliente = cliente.id_cliente "
                              "WHERE usuario.login = $1 AND usuario.id_perfil = $2 AND cliente.alias = $3 "
                              "AND usuario.ativo IS TRUE AND cliente.ativo IS TRUE LIMIT 1",
                              {db::Param::from_json(get(payload, "login")), db::Param::from_json(get(payload, "id_perfil")),
                               db::Param::from_json(get(payload, "alias"))})
                           .fetchone();
    // Leaves only the lambda; `out` is still empty, and the function answers nothing.
    if (!found) return;
    const Record& row = *found;

    const ordered_json& tipo = get(row, "tipo_perfil");
    int level = 0;
    if (tipo.is_string()) {
      const auto& t = tipo.get_ref<const std::string&>();
      // The comparison is exact: any other text, and a profile that is null, stays at level 0.
      level = t == "admin" ? 1 : t == "user" ? 2 : t == "gerente" ? 3 : 0;
    }
    if (!json::truthy(get(payload, "token"))) payload["token"] = new_token();

    // Copied after the token was set, so both carry the same one. Keys of the payload that are not
    // assigned below stay in the context.
    Context ctx = payload;
    const ordered_json base = either(get(row, "base"), get(payload, "base"));
    const auto now = settings::now_local();
    const ordered_json& responsavel_row = get(row, "responsavel");
    // Only the label depends on this: a manager registered by "admin" is shown as "Gestor
    // municipal", while the level remains 3.
    const bool gestor = level == 3 && responsavel_row.is_string() && responsavel_row.get_ref<const std::string&>() == "admin";
    ctx["row"] = row;
    ctx["id"] = either(get(row, "id_usuario"), get(payload, "id"));
    ctx["login"] = either(get(row, "login_usuario"), get(payload, "login"));
    ctx["nome_login"] = either(get(row, "nome_usuario"), "");
    ctx["id_perfil"] = either(get(row, "id_perfil_usuario"), get(payload, "id_perfil"));
    ctx["responsavel"] = either(responsavel_row, get(payload, "responsavel"));
    ctx["alias"] = either(get(row, "alias"), get(payload, "alias"));
    // `nome` is the client's name, from `cliente.*`; the user's was selected as `nome_usuario`.
    ctx["cliente"] = either(get(row, "nome"), "");
    ctx["id_cliente"] = either(get(row, "id_cliente"), get(payload, "id_cliente"));
    ctx["base"] = base;
    ctx["info"] = either(get(row, "info"), "");
    ctx["titulo_site"] = either(get(row, "titulo_site"), "Inicio");
    ctx["titulo_boas_vindas"] = either(get(row, "titulo_boas_vindas"), "Bem-vindo");
    ctx["mensagem_boas_vindas"] = either(get(row, "mensagem_boas_vindas"), "Acesse os recursos disponiveis no sistema.");
    ctx["logo_in"] = either(get(row, "logo_in"), "");
    ctx["favicon"] = either(get(row, "favicon"), "quorvel.ico");
    ctx["nivel_de_acesso"] = level;
    ctx["tipo_perfil"] = tipo;
    ctx["descricao_perfil"] = either(get(row, "descricao_perfil"), "");
    ctx["descricao_perfil_show"] = gestor ? ordered_json("Gestor municipal") : either(get(row, "descricao_perfil"), "");
    ctx["co_ibge"] = either(get(row, "co_ibge"), "");
    ctx["populacao_ibge"] = either(get(row, "populacao_ibge"), 0);
    // One leading underscore whatever the stored form: "abc", "_abc" and "__abc" all give "_abc",
    // and an empty base gives "_".
    ctx["base_suffix"] = "_" + lstrip_underscores(json::truthy(base) ? common::to_text(base) : std::string());
    ctx["current_year"] = now.year;
    ctx["now_br"] = settings::format(now, settings::DEFAULT_FORMAT);

    // A copy, not a reference, because the keys added to `ctx` below can move its values in
    // memory.
    const std::string suffix = ctx["base_suffix"].get<std::string>();
    // The three tables are probed in one statement, where `exists_on` would need a round trip for
    // each.
    const auto probe = cur.execute("SELECT to_regclass($1) IS NOT NULL AS menus, to_regclass($2) IS NOT NULL AS grants, "
                                   "to_regclass($3) IS NOT NULL AS teams",
                                   {powerbi_table(suffix), PAGE_ACCESS_TABLE, TEAMS_TABLE})
                           .fetchone();
    const bool has_menus = probe && get(*probe, "menus") == true;
    const bool has_grants = probe && get(*probe, "grants") == true;
    const bool has_teams = probe && get(*probe, "teams") == true;

    ctx["clientes_usuario"] = clients_on(cur, ctx["id"]);
    ctx["menus"] = menus_on(cur, suffix, ctx["info"], has_menus);
    // The order of these steps matters. `access_on` reads the level and the ids set above, and
    // `visible_quorvel_menus` needs both `menus` and `user_access`. Called earlier, they would
    // find null and quietly answer too little.
    ctx["user_access"] = access_on(cur, ctx, has_grants);
    ctx["menus_visiveis"] = visible_quorvel_menus(ctx);
    ordered_json modules = ordered_json::array();
    ordered_json reports = ordered_json::array();
    // Each visible entry goes to exactly one of the two lists, and both keep the menu's order.
    for (const auto& entry : ctx["menus_visiveis"]) {
      (get(entry, "is_powerbi_report") == true ? reports : modules).push_back(entry);
    }
    ctx["menus_quorvelamento"] = std::move(modules);
    ctx["menus_powerbi"] = std::move(reports);
    ctx["equipes_permitidas"] = teams_on(cur, ctx["id"], ctx["id_cliente"], has_teams);
    out = std::move(ctx);
  });
  return out;
}

Record load_user_clients(const ordered_json& user_id) {
  Record out;
  db::cursor([&](db::Cursor& cur) { out = clients_on(cur, user_id); });
  return out;
}

void apply_client_switch(Session& session, const Record& form) {
  if (!json::truthy(get(form, "new_session"))) return;
  // The `id` is what ties the query below to this user's own clients, so without one no switch is
  // tried.
  if (!session.is_object() || !json::truthy(get(session, "id"))) throw NotAuthenticated();

  const std::string alias = common::strip(text_of(form, "new_session_alias"));
  const std::string id_text = common::strip(text_of(form, "new_session_id_cliente"));
  std::optional<long long> id_cliente;
  if (!id_text.empty()) {
    id_cliente = common::whole_number(ordered_json(id_text));
    // A given id that cannot be used refuses the switch instead of being ignored; otherwise a form
    // with a valid alias and a broken id would switch by the alias alone.
    if (!id_cliente || *id_cliente < INT_MIN || *id_cliente > INT_MAX) throw ClientSwitchRefused();
  }
  if (alias.empty() && !id_cliente) {
    // Nothing names another client: the session keeps its own.
    prune_session_payload(session);
    return;
  }

  std::string sql =
      "SELECT c.id_cliente, c.nome, c.alias, c.base FROM public.cd_usuario_clientes uc "
      "JOIN public.cd_clientes c ON c.id_cliente = uc.id_cliente WHERE uc.id_usuario = $1";
  db::Params params{db::Param::from_json(get(session, "id"))};
  if (!alias.empty()) {
    params.emplace_back(alias);
    // The number is taken after the value was added: the alias becomes $2 and the id $3, or $2
    // when it comes alone. Given both, one and the same client has to match them.
    sql += " AND c.alias = $" + std::to_string(params.size());
  }
  if (id_cliente) {
    params.emplace_back(*id_cliente);
    sql += " AND c.id_cliente = $" + std::to_string(params.size());
  }
  const auto row = db::fetch_one(sql + " LIMIT 1", params);
  if (!row) throw ClientSwitchRefused();

  // The session is touched only once the client is confirmed, so a refused switch leaves it as it
  // was. Pruning drops the titles and logos of the former client, while the user's id, login,
  // profile and token stay.
  prune_session_payload(session);
  session["alias"] = get(*row, "alias");
  session["cliente"] = get(*row, "nome");
  session["id_cliente"] = get(*row, "id_cliente");
  session["base"] = get(*row, "base");
}

// ================================================================ menus and grants

const Record MENU_EXTRAS_COMMON = Record::array({menu("Pesquisa de Satisfação", "pesquisa_satisfacao")});

// This list replaces MENU_EXTRAS_COMMON and does not add to it, so an entry meant for everybody
// has to stand in both, as `pesquisa_satisfacao` does.
const Record MENU_EXTRAS_TALVANE = Record::array({
    menu("Financiamento APS", "financiamento_aps"),
    menu("Orvalis 360", "orvalis_360"),
    menu("Tarnel 360", "tarnel_360"),
    menu("VUR id Ovave", "pbf_saude"),
    menu("Inteligência APS", "inteligencia_aps"),
    menu("Agenda+", "agenda"),
    menu("Real Time", "real_time"),
    menu("Agenda e-SUS SISREG", "esus_sisreg"),
    menu("Pesquisa de Satisfação", "pesquisa_satisfacao"),
    menu("BPA-I", "bpai"),
    menu("RAAS", "raas"),
});

const std::map<std::string, std::string, std::less<>> QUORVEL_MENU_ICON_BY_CONFIG = {
    {"financiamento_aps", "fa fa-sack-dollar fa-fw"},  {"inteligencia_aps", "fa fa-chart-line fa-fw"},
    {"orvalis_360", "fa fa-heartbeat fa-fw"},          {"tarnel_360", "fa fa-chart-pie fa-fw"},
    {"pbf_saude", "fa fa-hands-helping fa-fw"},        {"real_time", "fa fa-bolt fa-fw"},
    {"esus_sisreg", "fa fa-calendar-check fa-fw"},     {"pesquisa_satisfacao", "fa fa-smile-beam fa-fw"},
    {"bpai", "fa fa-file-medical-alt fa-fw"},          {"raas", "fa fa-notes-medical fa-fw"},
    {"agenda", "fa fa-calendar-days fa-fw"},
};

const std::map<std::string, std::string, std::less<>> ADMIN_MENU_ICON_BY_PAGE = {
    {"home", "fa fa-th-large fa-fw"},
    {"clientes", "fa fa-address-book fa-fw"},
    {"quorvel_cargas", "fa fa-gauge-high fa-fw"},
    {"whatsapp_api", "fa-brands fa-whatsapp"},
    {"users", "fa fa-users-cog fa-fw"},
    {"log_users", "fa fa-terminal fa-fw"},
    {"connections", "fa fa-plug fa-fw"},
    {"personalizar", "fa fa-sliders-h fa-fw"},
    {"assistente_soap", "fa fa-comment-medical fa-fw"},
    {"atualizacoes", "fa fa-cloud-arrow-down fa-fw"},
};

// Key: a page; value: other page keys whose grant opens it too. While the map is empty, a page's
// own grant alone decides. The transparent comparison allows a lookup by string_view.
const std::map<std::string, std::vector<std::string>, std::less<>> PAGE_ACCESS_ALIASES = {};

Record load_menus(std::string_view base_suffix, const ordered_json& info) {
  Record out;
  db::cursor([&](db::Cursor& cur) {
    // Probe and read share one cursor. The context load uses the same `menus_on` helper, so both
    // build their menus alike.
    const bool exists = exists_on(cur, powerbi_table(base_suffix));
    out = menus_on(cur, base_suffix, info, exists);
  });
  return out;
}

bool is_powerbi_menu(const Record& menu) {
  const std::string config = common::strip(text_of(menu, "config"));
  // `rfind` from position 0 tests for a prefix, so "powerbi_embed2" matches as well. Entries built
  // by `menu` have empty ids, so their config alone decides.
  return config.rfind("powerbi_embed", 0) == 0 || json::truthy(get(menu, "report_id")) ||
         json::truthy(get(menu, "dataset_id"));
}

std::string quorvel_menu_icon(const Record& menu) {
  // Tested first, so a report never takes the icon of a module; a config without an icon of its
  // own gets the default one.
  if (is_powerbi_menu(menu)) return POWERBI_MENU_ICON;
  const auto it = QUORVEL_MENU_ICON_BY_CONFIG.find(common::strip(text_of(menu, "config")));
  return it == QUORVEL_MENU_ICON_BY_CONFIG.end() ? DEFAULT_MENU_ICON : it->second;
}

Record load_user_access(const Context& context) {
  if (access_level(context) == 1) return Record{{"*", true}};
  Record out;
  db::cursor([&](db::Cursor& cur) { out = access_on(cur, context, exists_on(cur, PAGE_ACCESS_TABLE)); });
  return out;
}

bool page_access_granted(const Record& access, std::string_view key) {
  // Nothing is granted by default: an absent key, or an `access` that is no object, reads as null
  // and ends in a refusal unless an alias is granted.
  if (common::bool_access(get(access, key))) return true;
  const auto it = PAGE_ACCESS_ALIASES.find(key);
  if (it == PAGE_ACCESS_ALIASES.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const std::string& alias) { return common::bool_access(get(access, alias)); });
}

Record visible_quorvel_menus(const Context& context) {
  Record out = Record::array();
  // An empty list does not mean that level 1 may open nothing: `can_access` and
  // `can_render_module` decide for it by level, without looking at the menus.
  if (access_level(context) == 1) return out;
  const ordered_json& access = get(context, "user_access");
  std::set<std::pair<std::string, std::string>> taken;
  for (const auto& entry : list_of(context, "menus")) {
    const std::string key = common::page_key(get(entry, "page"));
    const std::string config = text_of(entry, "config");
    // Page and config count together: one page with two configs appears twice, while the same pair
    // again is skipped.
    if (key.empty() || taken.count({key, config})) continue;
    if (!page_access_granted(access, key)) continue;
    taken.insert({key, config});
    Record visible = entry.is_object() ? entry : Record::object();
    // Assigning to an existing key would keep its old place in the object, so the three keys are
    // removed first and always end up last, in this order, with values computed here and not taken
    // from the row.
    visible.erase("page_for_id");
    visible.erase("icon");
    visible.erase("is_powerbi_report");
    visible["page_for_id"] = key;
    visible["icon"] = quorvel_menu_icon(entry);
    visible["is_powerbi_report"] = is_powerbi_menu(entry);
    out.push_back(std::move(visible));
  }
  return out;
}

// ================================================================ teams and profiles

Record load_team_permissions(const ordered_json& user_id, const ordered_json& client_id) {
  Record out;
  db::cursor([&](db::Cursor& cur) { out = teams_on(cur, user_id, client_id, exists_on(cur, TEAMS_TABLE)); });
  return out;
}

std::optional<std::vector<std::string>> allowed_team_ines(const Context& context) {
  const ordered_json& teams = get(context, "equipes_permitidas");
  // No value means no restriction, whereas an empty list means restricted to no team; callers must
  // keep the two apart. Only a boolean true restricts.
  if (get(teams, "restricted") != true) return std::nullopt;
  std::vector<std::string> out;
  const ordered_json& ines = get(teams, "ines");
  // The restriction stands even when the list is unusable, so the answer is an empty list and not
  // "no restriction".
  if (!ines.is_array()) return out;
  for (const auto& value : ines) {
    std::string ine = common::strip(common::to_text(value));
    if (ine.empty() || std::find(out.begin(), out.end(), ine) != out.end()) continue;
    out.push_back(std::move(ine));
  }
  return out;
}

std::vector<ProfileOption> perfis_que_pode_cadastrar(int nivel) {
  // The labels depend on who is looking: the same PERFIL_GESTAO_MUNICIPAL is offered under one
  // label to level 1 and under another to level 3.
  if (nivel == 1) return {{PERFIL_GESTAO_MUNICIPAL, ROTULO_PERFIL_ADMIN_MUNICIPAL}};
  if (nivel == 3) return {{PERFIL_USUARIO_COMUM, ROTULO_PERFIL_USUARIO}, {PERFIL_GESTAO_MUNICIPAL, ROTULO_PERFIL_GERENCIADOR}};
  return {};
}

std::vector<ProfileOption> perfis_que_pode_editar(int nivel) {
  // Level 1 may edit common users although `perfis_que_pode_cadastrar` does not let it register
  // them.
  if (nivel == 1) {
    return {{PERFIL_USUARIO_COMUM, ROTULO_PERFIL_USUARIO}, {PERFIL_GESTAO_MUNICIPAL, ROTULO_PERFIL_ADMIN_MUNICIPAL}};
  }
  if (nivel == 3) return {{PERFIL_USUARIO_COMUM, ROTULO_PERFIL_USUARIO}, {PERFIL_GESTAO_MUNICIPAL, ROTULO_PERFIL_GERENCIADOR}};
  return {};
}

// ================================================================ access decision

const PageSet INTERNAL_ADMIN_PAGES = {"clientes",    "quorvel_cargas", "whatsapp_api", "users",
                                      "log_users",   "connections",    "personalizar", "atualizacoes"};
const PageSet INTERNAL_MANAGER_PAGES = {"users", "log_users"};
// Kept apart from the other internal sets because its pages are refused even to level 1; they need
// a manager registered by "admin".
const PageSet INTERNAL_SOAP_ADMIN_PAGES = {"assistente_soap"};
const PageSet INTERNAL_COMMON_PAGES = {"sobre"};
const PageSet SUPPORTED_MODULE_CONFIGS = {"financiamento_aps", "inteligencia_aps", "orvalis_360", "tarnel_360",
                                          "pbf_saude",         "real_time",        "esus_sisreg", "pesquisa_satisfacao",
                                          "bpai",              "raas",             "agenda"};
const PageSet SUPPORTED_PAGE_MODULES = {"home",         "sobre",           "powerbi_catalog",  "powerbi_embed",
                                        "powerbi_embed2", "users",         "clientes",         "quorvel_cargas",
                                        "log_users",    "connections",     "personalizar",     "assistente_soap",
                                        "whatsapp_api", "atualizacoes",    "pesquisa_satisfacao", "inteligencia_aps",
                                        "agenda"};

bool internal_page_allowed(const Context& context, std::string_view page) {
  const std::string key = common::page_key(page);
  const int level = access_level(context);
  // Home opens at any level, 0 included, while the common pages need a known profile, level 1 to
  // 3.
  if (key == "home") return true;
  if (INTERNAL_COMMON_PAGES.count(key)) return level >= 1 && level <= 3;
  if (INTERNAL_SOAP_ADMIN_PAGES.count(key)) return level == 3 && registered_by_admin(context);
  if (level == 1) return INTERNAL_ADMIN_PAGES.count(key) > 0;
  if (level == 3) {
    // A copy, because the extra page applies to this user only and the shared set must not change.
    PageSet allowed = INTERNAL_MANAGER_PAGES;
    if (registered_by_admin(context)) allowed.insert("personalizar");
    return allowed.count(key) > 0;
  }
  return false;
}

std::string resolve_page_module(std::string_view page, std::string_view config) {
  if (common::casefold(common::page_key(page)) == "inteligencia_aps") return "inteligencia_aps";
  // A known config wins over the page: page "home" with config "agenda" resolves to "agenda".
  // `can_access` relies on this when it compares the module with the page key.
  if (SUPPORTED_MODULE_CONFIGS.count(config)) return std::string(config);
  if (SUPPORTED_PAGE_MODULES.count(page)) return std::string(page);
  return "report";
}

bool can_access(const Context& context, std::string_view page, std::string_view config) {
  const std::string key = common::page_key(page);
  const int level = access_level(context);
  if (key == POWERBI_CATALOG_PAGE) return config.empty() && any_powerbi_granted(context);
  if (INTERNAL_SOAP_ADMIN_PAGES.count(key)) return config.empty() && internal_page_allowed(context, page);
  // An internal page opens only as itself. "home" with config "agenda" resolves to another module,
  // so it is refused even though "home" alone would open.
  if (is_internal(key)) return resolve_page_module(page, config) == key && internal_page_allowed(context, page);

  if (common::casefold(key) == "inteligencia_aps" || names_analytics(config)) {
    if (level == 1) {
      // Level 1 needs a client with a base of its own. The suffix "_admin" is reduced to "admin"
      // and "_" to "", and both are refused, as is client id 1. An unreadable id counts as 0 and
      // does not refuse by itself.
      const ordered_json base_value = either(get(context, "base_suffix"), either(get(context, "base"), ""));
      const std::string base = common::casefold(lstrip_underscores(common::strip(common::to_text(base_value))));
      const long long id = common::whole_number(get(context, "id_cliente")).value_or(0);
      return !(id == 1 || base.empty() || base == "admin");
    }
    for (const auto& entry : list_of(context, "menus_visiveis")) {
      // The visible entries have already passed the grant check in `visible_quorvel_menus`, so
      // finding one is enough.
      if (names_analytics(text_of(entry, "config"))) return true;
    }
    return false;
  }

  if (level == 1) {
    // Level 1 has no visible menus to search, so the request only has to name a module. Page
    // "agenda" without a config names one itself; a page that is neither a module nor a
    // "powerbi_embed" one is refused unless a config comes with it.
    std::string module = common::strip(config);
    if (module.empty() && SUPPORTED_MODULE_CONFIGS.count(key)) module = key;
    if (module.empty() && key.rfind("powerbi_embed", 0) == 0) module = "powerbi_embed";
    return !module.empty();
  }

  // Here the page is really the name of a module, so entries are matched by config, and the grant
  // is checked on the page that the entry itself belongs to.
  if (config.empty() && SUPPORTED_MODULE_CONFIGS.count(key)) {
    for (const auto& entry : list_of(context, "menus_visiveis")) {
      if (text_of(entry, "config") == key && entry_granted(context, entry)) return true;
    }
    return false;
  }

  for (const auto& entry : list_of(context, "menus_visiveis")) {
    const ordered_json& id = get(entry, "page_for_id");
    if (!id.is_string() || id.get_ref<const std::string&>() != key) continue;
    // Without a config any visible entry of the page is enough; with one, the pair has to match.
    // If a page has entries "a" and "b", an empty config opens it and "c" does not.
    if (config.empty()) return true;
    if (text_of(entry, "config") == config) return true;
  }
  return false;
}

bool can_render_module(const Context& context, std::string_view module) {
  if (INTERNAL_SOAP_ADMIN_PAGES.count(module)) return internal_page_allowed(context, module);
  if (is_internal(module)) return internal_page_allowed(context, module);
  if (module == POWERBI_CATALOG_PAGE) return can_access(context, POWERBI_CATALOG_PAGE, "");
  if (module == "powerbi_embed" || module == "powerbi_embed2" || module == "report") {
    // These module names do not tell which report is meant, so the decision is made again for the
    // page and config that were requested.
    const ordered_json& query = get(context, "query_params");
    return can_access(context, text_of(query, "page"), text_of(query, "config"));
  }
  // From here on only known modules remain; an unknown name is refused even to level 1.
  if (!SUPPORTED_MODULE_CONFIGS.count(module)) return false;
  if (module == "inteligencia_aps") return can_access(context, "inteligencia_aps", "");
  if (access_level(context) == 1) return true;
  for (const auto& entry : list_of(context, "menus_visiveis")) {
    if (text_of(entry, "config") == module && entry_granted(context, entry)) return true;
  }
  return false;
}

std::string access_incident(const Context& context, std::string_view page, std::string_view config) {
  const std::string key = common::page_key(page);
  // An empty answer means there is nothing to report, and home never gives an incident.
  if (key.empty() || key == "home") return "";
  if (key == POWERBI_CATALOG_PAGE) return any_powerbi_granted(context) ? "" : CATALOGO_SEM_RELATORIO;
  if (INTERNAL_SOAP_ADMIN_PAGES.count(key)) {
    return (!config.empty() || !internal_page_allowed(context, page)) ? internal_page_text(key) : "";
  }
  if (INTERNAL_COMMON_PAGES.count(key) || INTERNAL_ADMIN_PAGES.count(key) || INTERNAL_MANAGER_PAGES.count(key)) {
    return internal_page_allowed(context, page) ? "" : internal_page_text(key);
  }
  if (access_level(context) == 1) return "";
  // Looks at the grants and not at the menus, so a granted page that is missing from the menu
  // gives no incident.
  return page_access_granted(get(context, "user_access"), key) ? "" : permission_text(key);
}

// ================================================================ client address

bool trusted_proxy(std::string_view peer) {
  const auto mine = address_bytes(peer);
  // A peer that is no plain address, for example one with a port, is never trusted.
  if (!mine) return false;
  const char* setting = std::getenv(TRUSTED_PROXIES_ENV);
  // The default applies only when the variable is not set. Set but empty, it yields a single empty
  // item, and no proxy is trusted.
  const std::string list = setting ? setting : "127.0.0.1,::1";
  for (const auto& item : split_commas(list)) {
    if (item.empty()) continue;
    const auto theirs = address_bytes(item);
    // Addresses are compared in binary form, so different spellings of one address match. Items
    // that do not parse, such as network ranges, match nothing.
    if (theirs && *theirs == *mine) return true;
  }
  return false;
}

std::string client_address(std::string_view peer, std::optional<std::string_view> x_forwarded_for) {
  const std::string host = common::strip(peer);
  if (host.empty()) return "";
  // The header counts only when the connection itself comes from a listed proxy; from any other
  // peer it is ignored and the peer's own address is the answer.
  if (!x_forwarded_for || common::strip(*x_forwarded_for).empty() || !trusted_proxy(host)) return host;
  std::vector<std::string> hops;
  for (auto& item : split_commas(*x_forwarded_for)) {
    if (!item.empty()) hops.push_back(std::move(item));
  }
  if (hops.empty()) return host;
  // Each proxy adds the address it saw at the right end, so the walk starts there. With "A, B, P",
  // where only P is listed, P is skipped and B is answered; A is only what B claimed.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    // A hop that is no valid address is not trusted either, so it is returned as written; callers
    // cannot assume that the result parses.
    if (!trusted_proxy(*it)) return *it;
  }
  // Every hop is a listed proxy, so the leftmost, the farthest from this server, is taken as the
  // client.
  return hops.front();
}

}  // namespace quorvel::auth
