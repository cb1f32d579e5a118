/*
 * Rebuilds a request's context from the database, starting from the few identifying keys the
 * stored session carries. require_context cleans the session, secures its token and hands a copy
 * to load_profile_context, which finds the user and client row, checks which optional tables exist
 * and then loads clients, menus, grants and teams in one transaction. The later steps read what
 * earlier ones put in the context, so their order matters. A client switch rewrites only the
 * session's client keys, and the next load finds the new client by its alias.
 */
#include "auth/session_context.hpp"

#include <openssl/rand.h>

#include <climits>
#include <utility>

#include "auth/menus.hpp"
#include "auth/record_fields.hpp"
#include "auth/team_restriction.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "platform/json.hpp"
#include "settings/local_time.hpp"

namespace quorvel::auth {

using nlohmann::ordered_json;

namespace {

// Takes the caller's cursor so that load_profile_context can read the clients inside its own
// transaction. Both uc.* and c.* bring an id_cliente, equal by the join.
ordered_json clients_on(db::Cursor& cur, const ordered_json& user_id) {
  const auto rows = cur.execute(
                           "SELECT uc.*, c.*, p.titulo_site, p.titulo_boas_vindas, p.mensagem_boas_vindas, "
                           "p.logo_in, p.favicon "
                           "FROM public.cd_usuario_clientes uc "
                           "JOIN public.cd_clientes c ON c.id_cliente = uc.id_cliente "
                           "LEFT JOIN public.personalizacao_cliente p ON p.id_cliente = c.id_cliente "
                           "WHERE uc.id_usuario = $1 ORDER BY c.nome",
                           {db::Param::from_json(user_id)})
                        .fetchall();
  // Starts as an array, so a user with no client gives an empty list and not null.
  ordered_json out = ordered_json::array();
  for (const auto& row : rows) out.push_back(row);
  return out;
}

}  // namespace

// The keys login, id_perfil and alias are not listed because load_profile_context looks the user
// up by them, and token is not because it has to outlast the request.
const std::vector<std::string> SESSION_DERIVED_KEYS = {
    "row",          "nome_login",          "info",       "titulo_site",          "titulo_boas_vindas",
    "mensagem_boas_vindas", "logo_in",     "logo_out",   "favicon",              "nivel_de_acesso",
    "tipo_perfil",  "descricao_perfil",    "descricao_perfil_show", "co_ibge",   "populacao_ibge",
    "current_year", "now_br",              "clientes_usuario",      "menus",     "user_access",
    "menus_visiveis", "menus_quorvelamento", "menus_powerbi",       "equipes_permitidas",
};

std::string new_token() {
  unsigned char bytes[32];
  // RAND_bytes answers 1 only on success; on failure the buffer cannot be relied on as random, so
  // no token is made from it. Server session ids come from here too.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw common::UserError("Falha ao gerar o token da sessao.");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // High half first, so the byte 0x3f becomes "3f" and 32 bytes always give 64 digits.
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0x0f]);
  }
  return out;
}

void prune_session_payload(Session& session) {
  // Erasing by key throws on a JSON value that is not an object, while erasing an absent key does
  // nothing.
  if (!session.is_object()) return;
  for (const auto& key : SESSION_DERIVED_KEYS) session.erase(key);
}

int access_level(const Record& context) {
  const auto n = common::whole_number(field_of(context, "nivel_de_acesso"));
  // Checked before the narrowing cast: 3000000000 gives 0 instead of wrapping to some other level.
  if (!n || *n < INT_MIN || *n > INT_MAX) return 0;
  return static_cast<int>(*n);
}

Context require_context(Session& session) {
  prune_session_payload(session);
  if (session.is_object() && json::truthy(field_of(session, "access_true")) &&
      !json::truthy(field_of(session, "token"))) {
    // Written to the caller's session and not left to load_profile_context, which gets a copy
    // here: a token made there would be lost with the copy, and the next request would get a
    // different one.
    session["token"] = new_token();
  }
  // The load may change its payload, and the copy keeps that away from the stored session. A
  // payload that is not an object becomes an empty one, has no login and so ends in
  // NotAuthenticated.
  Session copy = session.is_object() ? session : Session::object();
  auto context = load_profile_context(copy);
  if (!context) throw NotAuthenticated();
  return std::move(*context);
}

std::optional<Context> load_profile_context(Session& payload) {
  // Without a login there is nothing to look up, and the database is not touched.
  if (!payload.is_object() || !json::truthy(field_of(payload, "login"))) return std::nullopt;
  std::optional<Context> out;
  // One transaction for every read of the context.
  db::cursor([&](db::Cursor& cur) {
    // Login, profile and client alias must all match the current rows, so a user moved to another
    // profile no longer gets a context from an old payload. The user's columns are renamed because
    // cliente.* brings its own: `nome` in this row is the client's, `nome_usuario` the user's. The
    // left joins keep a user whose profile or branding row is missing.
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
                              {db::Param::from_json(field_of(payload, "login")),
                               db::Param::from_json(field_of(payload, "id_perfil")),
                               db::Param::from_json(field_of(payload, "alias"))})
                           .fetchone();
    // Leaves `out` empty, which require_context turns into NotAuthenticated.
    if (!found) return;
    const Record& row = *found;

    const ordered_json& tipo = field_of(row, "tipo_perfil");
    // A null or unknown profile type stays at 0, the value access_level also gives for a missing
    // level.
    int level = 0;
    if (tipo.is_string()) {
      const auto& t = tipo.get_ref<const std::string&>();
      level = t == "admin" ? 1 : t == "user" ? 2 : t == "gerente" ? 3 : 0;
    }
    // Has to come before the copy below, so that the payload and the context carry the same token.
    if (!json::truthy(field_of(payload, "token"))) payload["token"] = new_token();

    // Payload keys not overwritten below, the token among them, pass into the context as they are.
    Context ctx = payload;
    const ordered_json base = either(field_of(row, "base"), field_of(payload, "base"));
    const auto now = settings::now_local();
    const ordered_json& responsavel_row = field_of(row, "responsavel");
    // Takes both a "gerente" profile and responsavel "admin". It changes only the label shown:
    // nivel_de_acesso stays 3 and descricao_perfil keeps the profile's own text.
    const bool gestor =
        level == 3 && responsavel_row.is_string() && responsavel_row.get_ref<const std::string&>() == "admin";
    ctx["row"] = row;
    ctx["id"] = either(field_of(row, "id_usuario"), field_of(payload, "id"));
    ctx["login"] = either(field_of(row, "login_usuario"), field_of(payload, "login"));
    ctx["nome_login"] = either(field_of(row, "nome_usuario"), "");
    ctx["id_perfil"] = either(field_of(row, "id_perfil_usuario"), field_of(payload, "id_perfil"));
    ctx["responsavel"] = either(responsavel_row, field_of(payload, "responsavel"));
    ctx["alias"] = either(field_of(row, "alias"), field_of(payload, "alias"));
    ctx["cliente"] = either(field_of(row, "nome"), "");
    ctx["id_cliente"] = either(field_of(row, "id_cliente"), field_of(payload, "id_cliente"));
    ctx["base"] = base;
    ctx["info"] = either(field_of(row, "info"), "");
    ctx["titulo_site"] = either(field_of(row, "titulo_site"), "Inicio");
    ctx["titulo_boas_vindas"] = either(field_of(row, "titulo_boas_vindas"), "Bem-vindo");
    ctx["mensagem_boas_vindas"] =
        either(field_of(row, "mensagem_boas_vindas"), "Acesse os recursos disponiveis no sistema.");
    ctx["logo_in"] = either(field_of(row, "logo_in"), "");
    ctx["favicon"] = either(field_of(row, "favicon"), "quorvel.ico");
    ctx["nivel_de_acesso"] = level;
    ctx["tipo_perfil"] = tipo;
    ctx["descricao_perfil"] = either(field_of(row, "descricao_perfil"), "");
    // The header names a municipal administrator as the users list and the user editor do.
    ctx["descricao_perfil_show"] =
        gestor ? ordered_json(ROTULO_PERFIL_ADMIN_MUNICIPAL) : either(field_of(row, "descricao_perfil"), "");
    ctx["co_ibge"] = either(field_of(row, "co_ibge"), "");
    ctx["populacao_ibge"] = either(field_of(row, "populacao_ibge"), 0);
    // Gives exactly one leading underscore whether or not the base has its own: "sul" and "_sul"
    // both become "_sul". An empty base gives "_".
    ctx["base_suffix"] = "_" + lstrip_underscores(json::truthy(base) ? common::to_text(base) : std::string());
    ctx["current_year"] = now.year;
    ctx["now_br"] = settings::format(now, settings::DEFAULT_FORMAT);

    const std::string suffix = ctx["base_suffix"].get<std::string>();
    // to_regclass answers null for a missing table where a direct read would raise an error, and
    // in PostgreSQL an error aborts the transaction that the reads below still need. The three
    // flags tell the loaders which tables are there.
    const auto probe = cur.execute("SELECT to_regclass($1) IS NOT NULL AS menus, to_regclass($2) IS NOT NULL AS grants, "
                                   "to_regclass($3) IS NOT NULL AS teams",
                                   {powerbi_table(suffix), PAGE_ACCESS_TABLE, TEAMS_TABLE})
                           .fetchone();
    const bool has_menus = probe && field_of(*probe, "menus") == true;
    const bool has_grants = probe && field_of(*probe, "grants") == true;
    const bool has_teams = probe && field_of(*probe, "teams") == true;

    // Uses the id settled above, from the user's row first and the payload second.
    ctx["clientes_usuario"] = clients_on(cur, ctx["id"]);
    ctx["menus"] = load_menus_on(cur, suffix, ctx["info"], has_menus);
    ctx["user_access"] = load_user_access_on(cur, ctx, has_grants);
    // Comes after menus and user_access are in the context, since the context is all it is given
    // to decide from.
    ctx["menus_visiveis"] = visible_quorvel_menus(ctx);
    ordered_json modules = ordered_json::array();
    ordered_json reports = ordered_json::array();
    // Splits the visible entries in their order, each into one list; an entry without the
    // is_powerbi_report flag counts as a module.
    for (const auto& entry : ctx["menus_visiveis"]) {
      (field_of(entry, "is_powerbi_report") == true ? reports : modules).push_back(entry);
    }
    ctx["menus_quorvelamento"] = std::move(modules);
    ctx["menus_powerbi"] = std::move(reports);
    ctx["equipes_permitidas"] = load_team_permissions_on(cur, ctx["id"], ctx["id_cliente"], has_teams);
    out = std::move(ctx);
  });
  return out;
}

Record load_user_clients(const ordered_json& user_id) {
  Record out;
  // The same query as in the context, in a transaction of its own.
  db::cursor([&](db::Cursor& cur) { out = clients_on(cur, user_id); });
  return out;
}

void apply_client_switch(Session& session, const Record& form) {
  // Without the flag the session is not touched, not even pruned.
  if (!json::truthy(field_of(form, "new_session"))) return;
  if (!session.is_object() || !json::truthy(field_of(session, "id"))) throw NotAuthenticated();

  const std::string alias = common::strip(text_of(form, "new_session_alias"));
  const std::string id_text = common::strip(text_of(form, "new_session_id_cliente"));
  std::optional<long long> id_cliente;
  if (!id_text.empty()) {
    id_cliente = common::whole_number(ordered_json(id_text));
    // An id that was sent but is unusable, such as 3000000000, refuses the switch; ignoring it
    // would let the alias alone decide.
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
  // The user's id is always $1, which limits the search to that user's own links whatever the form
  // names.
  db::Params params{db::Param::from_json(field_of(session, "id"))};
  if (!alias.empty()) {
    params.emplace_back(alias);
    // The size after the append is the placeholder's number: with alias and id they are $2 and $3,
    // with the id alone it is $2. The conditions are joined by AND, so an alias and an id of
    // different clients find no row.
    sql += " AND c.alias = $" + std::to_string(params.size());
  }
  if (id_cliente) {
    params.emplace_back(*id_cliente);
    sql += " AND c.id_cliente = $" + std::to_string(params.size());
  }
  const auto row = db::fetch_one(sql + " LIMIT 1", params);
  if (!row) throw ClientSwitchRefused();

  // Every refusal has been thrown by now, so the session changes only for a client that was found.
  // All four keys come from that one row, never from the form, which keeps alias, id and base in
  // agreement.
  prune_session_payload(session);
  session["alias"] = field_of(*row, "alias");
  session["cliente"] = field_of(*row, "nome");
  session["id_cliente"] = field_of(*row, "id_cliente");
  session["base"] = field_of(*row, "base");
}

}  // namespace quorvel::auth
