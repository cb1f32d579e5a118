/*
 * Serves the panel's user registry: a paged list, a client picker, and routes that create, change
 * and delete users. Access level 1 works across clients and level 3 within its own; the list puts
 * that scope into its SQL, and update and delete check it on the loaded target. A posting route
 * checks permission, form token and input before its database work; ending sessions, forgetting
 * sign-in places and audit lines wait until that work has succeeded. A user's clients, pages and
 * teams lie in separate tables, which a save brings into line with the form.
 */
#include "web/admin/user_admin.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include <spdlog/spdlog.h>

#include "auth/access.hpp"
#include "auth/audit.hpp"
#include "auth/known_places.hpp"
#include "auth/password_hash.hpp"
#include "auth/server_sessions.hpp"
#include "auth/session_context.hpp"
#include "common/http_error.hpp"
#include "common/search_text.hpp"
#include "common/text.hpp"
#include "db/error_text.hpp"
#include "db/reader_order.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/templates.hpp"
#include "routing/cross_site.hpp"
#include "routing/legacy_api.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "routing/team_lists.hpp"
#include "web/admin/client_lists.hpp"
#include "web/admin/user_editor.hpp"
#include "web/admin/user_tables.hpp"

namespace quorvel::web {

namespace {

// The user routes write their lines to the route module's logger.
std::shared_ptr<spdlog::logger> routes_log() { return log::channel("app.routes"); }

constexpr const char* ACESSO_NAO_AUTORIZADO = "Acesso não autorizado.";
constexpr const char* ERRO_CARREGAR_USUARIOS = "Erro ao carregar usuários.";

// Names that _selected_page_permissions must not take for page ticks. It reads other fields ending
// in "_" and a client id as a page of that client, so a new form field of that shape belongs in
// this set.
const std::set<std::string, std::less<>> RESERVED_FIELDS = {
    "active", "cpf", "id_cliente", "id_cliente[]", "id_perfil", "id_usuario", "login", "nome",
    "page_permissions_loaded", "permissions_pages_loaded", "permissions_teams_loaded", "return_cliente_base",
    "return_id_cliente", "return_responsavel", "senha", "team_clients_loaded[]", "team_permissions_loaded",
    "csrf_token"};

std::string text(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  return common::to_text(*it);
}

long long integer_or(const json& value, long long fallback) {
  if (auto n = common::whole_number(value)) return *n;
  return fallback;
}

long long context_int(const json& context, const char* key) {
  return integer_or(context.value(key, json()), 0);
}

// Fits short plain words such as "on" and "DESC": it works byte by byte, while the searches use
// common::lower for accented letters. The unsigned char is needed because tolower is undefined for
// negative values other than EOF.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A strictly decimal integer (surrounding blanks and a sign allowed).
std::optional<long long> parse_int(const std::string& raw) {
  std::string t = common::strip(raw);
  std::string digits = t;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.erase(0, 1);
  // Eighteen digits always fit a long long, whose largest value has nineteen, so stoll below
  // cannot go out of range. A sign followed by a blank, as in "- 5", fails the digit test.
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(t);
}

std::string ascii_digits(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

}  // namespace

// Encodes for a query string the way a form does: a blank becomes "+", and a byte outside letters,
// digits and "-_.*" becomes "%" with two capital hex digits. UTF-8 text is taken byte by byte, so
// "ã" gives "%C3%A3". The inner loop writes key and value in turn and adds "=" after the key only.
std::string _form_encode(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out;
  for (const auto& [k, v] : items) {
    if (!out.empty()) out += '&';
    for (const std::string* part : {&k, &v}) {
      for (unsigned char c : *part) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*') {
          out += static_cast<char>(c);
        } else if (c == ' ') {
          out += '+';
        } else {
          char buf[4];
          std::snprintf(buf, sizeof buf, "%%%02X", c);
          out += buf;
        }
      }
      if (part == &k) out += '=';
    }
  }
  return out;
}

namespace {

// Refusals for lack of rights are JSON with 403, while the other outcomes of the posting routes
// are redirects back to the users page.
http::Response refusal(const std::string& message) {
  return routing::_json(json{{"status", false}, {"message", message}}, 403);
}

// A deleted or renamed login's sign-in places go with it; a failure leaves
// them to age out and is logged.
void forget_sign_in_places(const std::string& login) {
  if (login.empty()) return;
  try {
    auth::known_places().forget_login(login);
  } catch (const std::exception& e) {
    log::error_with_trace(*routes_log(), e, "Falha ao esquecer os lugares de acesso de um login");
  }
}

std::string ids_text(const std::vector<long long>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

// The PostgreSQL array literal for the bigint[] casts: 4 and 7 give "{4,7}". An empty list gives
// "{}", and since no id equals ANY of nothing, the deletes with NOT (id_cliente = ANY(...)) would
// then match all of the user's rows. Code that deletes must therefore hold at least one client,
// which the empty checks in create_user and api_update_user see to.
std::string pg_array(const std::vector<long long>& ids) {
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "}";
}

// Whether one of the ids names the administrative client.
bool names_admin_client(const std::vector<long long>& ids) {
  if (ids.empty()) return false;
  return db::fetch_one("SELECT 1 FROM public.cd_clientes WHERE id_cliente = ANY($1::bigint[]) AND"
                       " (id_cliente = 1 OR base = 'admin') LIMIT 1",
                       {pg_array(ids)})
      .has_value();
}

// Whether a login is still the creator of some user other than `except`.
bool login_is_someones_creator(db::Cursor& cur, const std::string& login, long long except) {
  // The stored creator is trimmed here and the given login is not, so callers pass a login already
  // stripped. Letter case counts in the comparison.
  return cur.execute("SELECT 1 FROM public.cd_usuarios WHERE BTRIM(responsavel) = $1 AND id_usuario <> $2 LIMIT 1",
                     {login, except})
      .fetchone()
      .has_value();
}

// create_user knows only an address and not the request, hence this form; the overload for routes
// takes the address from the request. The changed user's id goes into the `config` field as text.
void audit(std::string_view acao, const json& context, long long target, const std::string& login,
           const std::string& detalhe, const std::string& ip) {
  auth::Fields f;
  f.pagina = "users";
  f.config = std::to_string(target);
  f.ip = ip;
  f.detalhe = (login.empty() ? "" : "usuario " + login + "; ") + detalhe;
  auth::record(acao, context, f);
}

void audit(std::string_view acao, const json& context, long long target, const std::string& login,
           const std::string& detalhe, http::Request& request) {
  audit(acao, context, target, login, detalhe, auth::client_ip(request));
}

constexpr const char* EDIT_BUTTON =
    "<button type='button' class='btn btn-sm btn-outline-primary' data-user-action='edit' aria-label='Editar usuário' "
    "title='Editar usuário'><span data-feather='edit-3'></span><span class='registry-action-label d-none "
    "d-lg-inline'>Editar</span></button>";
constexpr const char* CREATOR_BUTTON =
    "<button type='button' class='btn btn-sm btn-outline-secondary' data-user-action='responsavel' aria-label='Ver "
    "usuários criados por este responsável' title='Ver usuários criados por este responsável'><span "
    "data-feather='key'></span><span class='registry-action-label d-none d-lg-inline'>Criados por</span></button>";
constexpr const char* DELETE_BUTTON =
    "<button type='button' class='btn btn-sm btn-outline-danger' data-user-action='delete' aria-label='Excluir "
    "usuário' title='Excluir usuário'><span data-feather='trash-2'></span><span class='registry-action-label d-none "
    "d-lg-inline'>Excluir</span></button>";

constexpr const char* READ_ONLY_ACTIONS =
    "<div class='users-row-actions'><span class='text-muted small' title='Conta administrada por quem a cadastrou'>"
    "Somente leitura</span></div>";

// The blanks trimmed around a creator's login, on both sides of the scope rule.
constexpr const char* SQL_BLANKS = "E' \\t\\n\\r\\f\\v'";

// Whether a listed row is an account the level-3 caller administers: the
// rule of the editor, update and delete routes (created by her, of profile 2
// or 3, linked to her client alone; the list already keeps her client only).
// `login` is the placeholder of her trimmed login.
std::string manager_scope_sql(const std::string& login) {
  // The clients are counted in a query of their own because the list's join keeps the caller's
  // client alone: a user linked to clients 4 and 9 shows up there with one link, yet counts 2 here
  // and is read-only. The id above 1 leaves out the global administrator.
  return std::string("(usuario.id_usuario > 1 AND usuario.id_perfil IN (2, 3) AND (SELECT COUNT(*) FROM "
                     "public.cd_usuario_clientes AS uc_scope WHERE uc_scope.id_usuario = usuario.id_usuario) = 1 AND "
                     "BTRIM(COALESCE(usuario.responsavel, ''), ") +
         SQL_BLANKS + ") = " + login + ")";
}

// The digits of a CPF that the list shows (the middle six of its eleven, as
// the mask leaves them), empty for a user without a CPF.
std::string shown_cpf_digits_sql() {
  // The CPF is padded before cutting, as a value kept without its leading zero would otherwise
  // shift: 1122233344 becomes 01122233344, and six characters from the fourth give 222333.
  const std::string digits = "REGEXP_REPLACE(COALESCE(usuario.cpf::text, ''), '[^0-9]', '', 'g')";
  return "(CASE WHEN " + digits + " = '' THEN '' ELSE SUBSTRING(RIGHT(REPEAT('0', 11) || " + digits +
         ", 11) FROM 4 FOR 6) END)";
}

std::string query_or(const http::Request& request, const char* name) {
  return request.query_param(name).value_or("");
}

// Blank, missing and unreadable numbers all give the fallback, so a malformed paging value does
// not fail the list.
long long query_int_or(const http::Request& request, const char* name, long long fallback) {
  const std::string raw = query_or(request, name);
  if (common::strip(raw).empty()) return fallback;
  return parse_int(raw).value_or(fallback);
}

// All callers share one base query; the conditions and the scope and CPF expressions differ.
// `placeholder` appends a value to `params` and returns its number, so text and values stay in
// step only while each placeholder asked for ends up in the query. Error answers keep the
// DataTables shape too, with an `error` text.
http::Response users_list(http::Request& request) {
  const json context = routing::_api_context(request);
  const int level = auth::access_level(context);
  if (level != 1 && level != 3) {
    return routing::_json(json{{"draw", 0}, {"recordsTotal", 0}, {"recordsFiltered", 0}, {"data", json::array()},
                               {"error", ACESSO_NAO_AUTORIZADO}},
                          403);
  }
  const long long draw = query_int_or(request, "draw", 0);
  const long long start = std::max(0LL, query_int_or(request, "start", 0));
  // A length of 500 becomes 100, and one of 0 or less becomes 1.
  const long long length = std::clamp(query_int_or(request, "length", 10), 1LL, 100LL);
  // Lower case as the database's LOWER() gives it, accented capitals included.
  const std::string search = common::lower(common::strip(query_or(request, "search[value]")));
  if (common::search_too_long(search))
    return routing::_json(json{{"draw", draw}, {"recordsTotal", 0}, {"recordsFiltered", 0}, {"data", json::array()},
                               {"error", common::BUSCA_LONGA}},
                          400);
  // ORDER BY takes no bound column name, so the request gives a number and this map the name. A
  // number not listed, such as 7, falls back to the user's name.
  static const std::map<long long, std::string> order_map = {
      {1, "nome_usuario"}, {2, "cpf_usuario"}, {3, "descricao_perfil"}, {4, "login_usuario"},
      {5, "data_usuario_raw"}, {6, "usuario_ativo"}, {8, "responsavel"}};
  const auto found = order_map.find(query_int_or(request, "order[0][column]", 1));
  std::string sort = found == order_map.end() ? "nome_usuario" : found->second;
  const std::string dir = lower(query_or(request, "order[0][dir]")) == "desc" ? "DESC" : "ASC";

  db::Params params;
  std::vector<std::string> conditions;
  auto placeholder = [&](db::Param p) {
    params.push_back(std::move(p));
    return "$" + std::to_string(params.size());
  };
  const bool municipal = auth::is_municipal_admin(context);
  // What the search and the CPF column's order may look at of a user's CPF:
  // all of it, but for the rows that the municipal administrator reads only,
  // just the digits that the list shows her (else a search adding one digit
  // at a time, or the order among CPFs she chose, would tell the hidden ones).
  std::string editable = "TRUE";
  std::string cpf_searched = "COALESCE(usuario.cpf::text, '')";
  if (municipal) {
    // The municipal administrator reads every account of her client (her own
    // included); the rows she may not administer come without actions.
    conditions.push_back("usuario.id_perfil IN (2, 3)");
    conditions.push_back("cliente.id_cliente = " + placeholder(context_int(context, "id_cliente")));
    // Her login is bound once and the returned text, placeholder number included, is used several
    // times. It sits in the select list too, so even the count without search uses that value.
    editable = manager_scope_sql(placeholder(common::strip(text(context, "login"))));
    cpf_searched = "(CASE WHEN " + editable + " THEN " + cpf_searched + " ELSE " + shown_cpf_digits_sql() + " END)";
    if (sort == "cpf_usuario") sort = "cpf_busca";
  } else if (level == 3) {
    // An account manager is left out of her own list. The conditions here already keep to accounts
    // she administers, so `editable` can stay TRUE for each row.
    conditions.push_back("usuario.id_usuario <> " + placeholder(context_int(context, "id")));
    conditions.push_back("usuario.id_perfil IN (2, 3)");
    conditions.push_back("BTRIM(COALESCE(usuario.responsavel, '')) = " +
                         placeholder(common::strip(text(context, "login"))));
    conditions.push_back("cliente.id_cliente = " + placeholder(context_int(context, "id_cliente")));
    conditions.push_back(
        "(SELECT COUNT(*) FROM public.cd_usuario_clientes AS uc_scope WHERE uc_scope.id_usuario = "
        "usuario.id_usuario) = 1");
  } else {
    const std::string responsavel = common::strip(query_or(request, "responsavel"));
    std::string base = common::strip(query_or(request, "cliente_base"));
    const long long id_cliente = query_int_or(request, "id_cliente", 0);
    // With no filter at all, level 1 sees the users it created itself; a client filter alone opens
    // the list to users of any creator, and a creator given along with a client narrows by both.
    if (!responsavel.empty()) {
      conditions.push_back("BTRIM(COALESCE(usuario.responsavel, '')) = " + placeholder(responsavel));
    } else if (base.empty() && id_cliente <= 0) {
      conditions.push_back("BTRIM(COALESCE(usuario.responsavel, '')) = " +
                           placeholder(common::strip(text(context, "login"))));
    }
    if (!base.empty()) {
      // The client picker hands out bases with an added leading "_", which has to go before the
      // comparison: "_abc" is looked up as "abc".
      base.erase(0, base.find_first_not_of('_') == std::string::npos ? base.size() : base.find_first_not_of('_'));
      conditions.push_back("cliente.base = " + placeholder(base));
    }
    if (id_cliente > 0) conditions.push_back("cliente.id_cliente = " + placeholder(id_cliente));
  }
  std::string where;
  for (std::size_t i = 0; i < conditions.size(); ++i) where += (i ? " AND " : "WHERE ") + conditions[i];
  // Taken before the search value is added, because the total runs without the search clause and a
  // bound value that no placeholder uses would make the statement fail.
  const db::Params scope_params = params;
  std::string search_clause;
  if (!search.empty()) {
    const std::string p = placeholder("%" + search + "%");
    search_clause = std::string(where.empty() ? " WHERE " : " AND ") + "(LOWER(COALESCE(usuario.nome, '')) LIKE " +
                    p + " OR LOWER(COALESCE(usuario.login, '')) LIKE " + p +
                    " OR LOWER(COALESCE(usuario.responsavel, '')) LIKE " + p +
                    " OR LOWER(COALESCE(perfil.descricao, '')) LIKE " + p +
                    " OR LOWER(COALESCE(cliente.nome, '')) LIKE " + p +
                    " OR LOWER(COALESCE(cliente.alias, '')) LIKE " + p + " OR " + cpf_searched + " LIKE " + p + ")";
  }
  auto base_query = [&](const std::string& search_part) {
    // The inner joins drop a user with no client link, and WHERE works before the grouping, so
    // under a client filter clientes_agregados holds the matching client alone. One group is one
    // user. The CPF and scope expressions may stand in the select list because the user columns
    // they read are all grouped.
    return "SELECT perfil.id_perfil AS id_perfil_padrao, perfil.tipo AS tipo_perfil, perfil.descricao AS "
           "descricao_perfil, usuario.id_usuario, usuario.login AS login_usuario, usuario.id_perfil AS "
           "id_perfil_usuario, usuario.nome AS nome_usuario, COALESCE(usuario.cpf::text, '') AS cpf_usuario, "
           "usuario.data AS data_usuario_raw, to_char(usuario.data, 'DD/MM/YYYY') AS data_usuario, usuario.ativo AS "
           "usuario_ativo, usuario.responsavel, jsonb_agg(DISTINCT jsonb_build_object('id_cliente', "
           "cliente.id_cliente, 'nome_cliente', cliente.nome, 'alias', cliente.alias, 'base', cliente.base, 'info', "
           "cliente.info))::text AS clientes_agregados, " + editable + " AS editavel, " + cpf_searched +
           " AS cpf_busca FROM public.cd_usuarios AS usuario LEFT JOIN "
           "public.lt_perfil "
           "AS perfil ON usuario.id_perfil = perfil.id_perfil INNER JOIN public.cd_usuario_clientes AS uc ON "
           "usuario.id_usuario = uc.id_usuario INNER JOIN public.cd_clientes AS cliente ON uc.id_cliente = "
           "cliente.id_cliente " +
           where + search_part +
           " GROUP BY usuario.id_usuario, perfil.id_perfil, perfil.tipo, perfil.descricao, usuario.login, "
           "usuario.id_perfil, usuario.nome, usuario.cpf, usuario.data, usuario.ativo, usuario.responsavel";
  };
  json out = {{"draw", draw}, {"recordsTotal", 0}, {"recordsFiltered", 0}, {"data", json::array()}};
  try {
    db::cursor([&](db::Cursor& cur) {
      // Counting over the grouped query counts users: one linked to three clients counts once.
      auto total = cur.execute("SELECT COUNT(*) AS total FROM (" + base_query("") + ") q", scope_params).fetchone();
      auto filtered =
          cur.execute("SELECT COUNT(*) AS total FROM (" + base_query(search_clause) + ") q", params).fetchone();
      db::Params page_params = params;
      // Added after the two counts have run with `params`, as their statements have no LIMIT or
      // OFFSET. The id closes the order below so that users with equal sort values keep one order
      // across pages.
      const std::string limit = placeholder(length);
      const std::string offset = placeholder(start);
      page_params = params;
      const db::Rows rows = cur.execute("SELECT * FROM (" + base_query(search_clause) + ") q ORDER BY " +
                                            (sort == "nome_usuario" ? db::reader_order(sort) : sort) + " " +
                                            dir + ", id_usuario ASC LIMIT " + limit + " OFFSET " + offset,
                                        page_params)
                                .fetchall();
      out["recordsTotal"] = total ? integer_or((*total)["total"], 0) : 0;
      out["recordsFiltered"] = filtered ? integer_or((*filtered)["total"], 0) : 0;
      const long long own_id = context_int(context, "id");
      for (const auto& row : rows) {
        const long long id = integer_or(row.value("id_usuario", json()), 0);
        json clients = quorvel::json::parse_or_discarded(text(row, "clientes_agregados"));
        if (clients.is_discarded()) clients = json::array();
        const std::string nome = text(row, "nome_usuario");
        // The profile number comes from the user's own row, since the left join leaves the
        // lt_perfil columns null when that profile is missing there.
        const json label_row = {{"id_perfil_padrao", row.value("id_perfil_usuario", json())},
                                {"responsavel", text(row, "responsavel")},
                                {"descricao_perfil", text(row, "descricao_perfil")}};
        const json ativo = row.value("usuario_ativo", json(false));
        out["data"].push_back(json{
            {"id_usuario", id},
            {"nome_usuario", nome},
            {"nome_html", "<b>" + templates::html_escape(nome) + "</b>"},
            {"cpf_usuario", _list_cpf(row.value("cpf_usuario", json()))},
            {"perfil", _perfil_descricao_for_row(label_row)},
            {"login_usuario", text(row, "login_usuario")},
            {"data_usuario", text(row, "data_usuario")},
            {"usuario_ativo", _dt_bool(ativo)},
            {"ativo_html", _user_status_badge(ativo)},
            {"clientes_html", _user_clients_html(clients)},
            {"responsavel", text(row, "responsavel")},
            {"acoes", row.value("editavel", json(false)) == json(true)
                          ? std::string("<div class='users-row-actions'>") + EDIT_BUTTON + CREATOR_BUTTON +
                                (id == own_id ? "" : DELETE_BUTTON) + "</div>"
                          : std::string(READ_ONLY_ACTIONS)},
        });
      }
    });
  } catch (const std::exception& e) {
    return routing::_json(json{{"draw", draw}, {"recordsTotal", 0}, {"recordsFiltered", 0}, {"data", json::array()},
                               {"error", ERRO_CARREGAR_USUARIOS},
                               {"debug", db::user_error_text(e, *spdlog::default_logger(), ERRO_CARREGAR_USUARIOS)}},
                          500);
  }
  return routing::_json(out);
}

http::Response users_client_options(http::Request& request) {
  const json context = routing::_api_context(request);
  if (auth::access_level(context) != 1) {
    return routing::_json(json{{"results", json::array()}, {"pagination", {{"more", false}}}}, 403);
  }
  std::string q = query_or(request, "q");
  if (q.empty()) q = query_or(request, "term");
  const std::string search = common::lower(common::strip(q));
  if (common::search_too_long(search))
    return routing::_json(json{{"results", json::array()}, {"pagination", {{"more", false}}}}, 400);
  const long long page = std::max(1LL, query_int_or(request, "page", 1));
  std::string sql = "SELECT id_cliente, nome, alias, base, info FROM public.cd_clientes WHERE base <> 'admin' AND"
                    " ativo IS TRUE";
  db::Params params;
  if (!search.empty()) {
    sql += " AND (LOWER(COALESCE(nome, '')) LIKE $1 OR LOWER(COALESCE(alias, '')) LIKE $1 OR"
           " LOWER(COALESCE(base, '')) LIKE $1)";
    const std::string pattern = "%" + search + "%";
    params.emplace_back(pattern);
  }
  // Clients of one name keep one order across pages.
  sql += " ORDER BY nome ASC, id_cliente ASC LIMIT 21 OFFSET " + std::to_string((page - 1) * 20);
  db::Rows rows = db::fetch_all(sql, params);
  // The query asks for 21 rows to show 20: the extra row tells that another page exists and is
  // then dropped. Page 3 starts at offset 40.
  const bool more = rows.size() > 20;
  if (more) rows.resize(20);
  json results = json::array();
  for (const auto& r : rows) {
    results.push_back(json{{"id", text(r, "id_cliente")},
                           {"text", text(r, "nome")},
                           {"base", "_" + text(r, "base")},
                           {"clienteSelected", text(r, "nome")},
                           {"idCliente", text(r, "id_cliente")},
                           {"alias", text(r, "alias")},
                           {"info", text(r, "info")}});
  }
  return routing::_json(json{{"results", results}, {"pagination", {{"more", more}}}});
}

http::Response new_user_redirect(const std::string& status) {
  return http::Response::redirect("../home?" + _form_encode({{"page", "users"}, {"new", status}}), 303);
}

http::Response api_new_user(http::Request& request) {
  const json context = routing::_api_context(request);
  if (!_can_manage_users(context)) return refusal(ACESSO_NAO_AUTORIZADO);
  const http::Params form = _posted_form(request);
  _require_form_token(request, form);
  const NewUser created = create_user(context, form, auth::client_ip(request));
  if (created.status == "refused") return refusal(created.message);
  return new_user_redirect(created.status);
}

// Checks that need only the form and the caller run first; those that need the stored user run
// inside the cursor block and leave it by exception, which the catches below turn into an answer.
http::Response api_update_user(http::Request& request) {
  const json context = routing::_api_context(request);
  if (!_can_manage_users(context)) return refusal(ACESSO_NAO_AUTORIZADO);
  const http::Params form = _posted_form(request);
  _require_form_token(request, form);
  const std::string raw_id = form.value("id_usuario");
  const std::string raw_perfil = form.value("id_perfil");
  const auto id_opt = common::strip(raw_id).empty() ? std::optional<long long>(0) : parse_int(raw_id);
  const auto perfil_opt = common::strip(raw_perfil).empty() ? std::optional<long long>(0) : parse_int(raw_perfil);
  if (!id_opt || !perfil_opt) return _redirect_users("infonull", &form);
  const long long id = *id_opt;
  const long long perfil = *perfil_opt;
  const std::string nome = common::strip(form.value("nome"));
  const std::string posted_login = common::strip(form.value("login"));
  const std::string senha = form.value("senha");
  std::vector<long long> client_ids =
      _normalize_client_ids(_form_values_list(form, "id_cliente"), context.value("id_cliente", json()));
  if (id <= 0 || perfil <= 0 || nome.empty() || posted_login.empty() || client_ids.empty()) {
    return _redirect_users("infonull", &form);
  }
  if (perfil == 1 && id != 1) return _redirect_users("infonull", &form);
  const int level = auth::access_level(context);
  if (level == 3 && perfil != 2 && perfil != 3) return refusal(PERFIL_NAO_ATRIBUIVEL_EDICAO);
  // A caller below level 1 cannot choose clients: whatever was posted is replaced by her own one.
  // A new rule on client_ids has to come after this line.
  if (level != 1) client_ids = {context_int(context, "id_cliente")};
  // Profile 1 is active whatever the form says. For others a missing `active` means inactive, as a
  // browser sends no field for an unticked box.
  bool ativo = perfil == 1;
  if (!ativo) {
    const std::string a = lower(form.value("active"));
    ativo = a == "1" || a == "on" || a == "true" || a == "yes";
  }
  std::string login = (perfil == 1 && id == 1) ? "admin" : posted_login;
  if (id != 1 && names_admin_client(client_ids)) return _redirect_users("infonull", &form);
  // An empty password field keeps the stored hash: nullopt selects the UPDATE without the senha
  // column.
  const std::optional<std::string> stored = senha.empty() ? std::nullopt : std::optional(auth::hash_password(senha));
  // An unticked box sends nothing, so a form whose page or team section was not loaded looks like
  // one with everything removed. The loaded markers tell the two apart; without them the stored
  // permissions stay.
  const bool pages_loaded = _form_loaded(form, {"permissions_pages_loaded", "page_permissions_loaded"});
  const bool teams_loaded = _form_loaded(form, {"permissions_teams_loaded", "team_permissions_loaded"}) ||
                            !_form_values_list(form, "team_clients_loaded").empty();
  bool was_active = false;
  std::string old_login;
  try {
    db::cursor(true, [&](db::Cursor& cur) {
      // Loaded through the cursor that also writes, and ahead of the first write, so that a target
      // refused as OutsideAdministration is left unchanged.
      const json target = routing::_load_user_management_target(cur, context, id, true);
      was_active = target.value("ativo", json(false)).is_boolean() && target["ativo"].get<bool>();
      // User 1 may be changed by level 1 alone, with profile 1 and the login "admin" in any letter
      // case, and stays active.
      if (id == 1) {
        if (!(level == 1 && perfil == 1 && lower(posted_login) == "admin")) throw PermissionRefused(ADMIN_GLOBAL_PROTEGIDO);
        login = "admin";
        ativo = true;
      }
      old_login = common::strip(text(target, "login"));
      // Users are tied to their creator by login text. Taking a login that others still name as
      // creator would hand those users to this account, so it is refused with a plain exception
      // and ends as "error".
      if (login != old_login && login_is_someones_creator(cur, login, id)) {
        throw std::runtime_error("login ainda é responsável por usuários");
      }
      _ensure_user_permission_tables(cur);
      if (stored) {
        cur.execute("UPDATE public.cd_usuarios SET id_perfil = $1, nome = $2, login = $3, data = NOW(), ativo = $4,"
                    " senha = $5 WHERE id_usuario = $6",
                    {perfil, nome, login, ativo, *stored, id});
      } else {
        cur.execute("UPDATE public.cd_usuarios SET id_perfil = $1, nome = $2, login = $3, data = NOW(), ativo = $4"
                    " WHERE id_usuario = $5",
                    {perfil, nome, login, ativo, id});
      }
      // The users this one created follow the new login.
      if (login != old_login && !old_login.empty()) {
        cur.execute("UPDATE public.cd_usuarios SET responsavel = $1 WHERE BTRIM(responsavel) = $2 AND id_usuario <> $3",
                    {login, old_login, id});
      }
      if (id != 1) {
        // Only links not posted are removed, and existing ones survive the insert through ON
        // CONFLICT. With links 4 and 7 stored and 7 and 9 posted, 4 goes, 7 is untouched and 9 is
        // added. The links of user 1 are left alone.
        cur.execute("DELETE FROM public.cd_usuario_clientes WHERE id_usuario = $1 AND NOT (id_cliente = ANY($2::bigint[]))",
                    {id, pg_array(client_ids)});
        for (long long c : client_ids) {
          cur.execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) VALUES ($1, $2)"
                      " ON CONFLICT DO NOTHING",
                      {id, c});
        }
      }
      // The global administrator is kept without page or team rows, so any left over are cleared
      // rather than saved.
      if (_is_global_admin_user(id, json{{"login", login}, {"id_perfil", perfil}})) {
        cur.execute("DELETE FROM public.cd_usuario_page_access WHERE id_usuario = $1", {id});
        cur.execute("DELETE FROM public.cd_usuario_equipes WHERE id_usuario = $1", {id});
      } else {
        if (pages_loaded) _save_page_permissions(cur, id, client_ids, form, routing::_can_grant_raas(context));
        if (teams_loaded) _save_team_permissions(cur, id, client_ids, form);
      }
    });
  } catch (const routing::OutsideAdministration& e) {
    routes_log()->warn("Atualizacao do usuario {} recusada (clientes={}): {}", id, ids_text(client_ids), e.what());
    return refusal(e.what());
  } catch (const PermissionRefused& e) {
    routes_log()->warn("Atualizacao do usuario {} recusada (clientes={}): {}", id, ids_text(client_ids), e.what());
    return refusal(e.what());
  } catch (const std::exception& e) {
    log::error_with_trace(*routes_log(), e, "Falha ao atualizar o usuario {} (clientes={})", id, ids_text(client_ids));
    return _redirect_users("error", &form);
  }
  // A changed password or a switch to inactive ends the user's open sessions, once the save has
  // succeeded. A user who was inactive already, with the password unchanged, gives no reason to
  // end any.
  if (stored || (was_active && !ativo)) auth::end_user_sessions(json(id));
  if (login != old_login) forget_sign_in_places(old_login);
  routes_log()->info("Usuario {} atualizado: clientes={} perfil={}", id, ids_text(client_ids), perfil);
  std::string detalhe = "perfil " + std::to_string(perfil) + "; clientes " + ids_text(client_ids) +
                        (stored ? "; senha alterada" : "") + (ativo ? "" : "; inativo");
  if (pages_loaded) detalhe += "; paginas";
  if (teams_loaded) detalhe += "; equipes";
  audit("usuario_alterado", context, id, login, detalhe, request);
  return _redirect_users("success", &form);
}

http::Response api_delete_user(http::Request& request) {
  const json context = routing::_api_context(request);
  if (!_can_manage_users(context)) return refusal(ACESSO_NAO_AUTORIZADO);
  const http::Params form = _posted_form(request);
  _require_form_token(request, form);
  const std::string raw_id = form.value("id_usuario");
  const auto id_opt = common::strip(raw_id).empty() ? std::optional<long long>(0) : parse_int(raw_id);
  if (!id_opt) return _redirect_users("infonull", &form);
  const long long id = *id_opt;
  const int level = auth::access_level(context);
  // User 1 cannot be deleted, and the SQL below repeats the condition. Level 1 is told that
  // nothing changed, level 3 that the user is outside her scope.
  if (id <= 1) return level == 1 ? _redirect_users("noupdate", &form) : refusal(routing::FORA_DO_ESCOPO);
  if (id == context_int(context, "id")) return _redirect_users("noupdate", &form);
  long long removed = 0;
  std::string login;
  try {
    db::cursor(true, [&](db::Cursor& cur) {
      const json target = routing::_load_user_management_target(cur, context, id, true);
      login = text(target, "login");
      cur.execute("DELETE FROM public.cd_usuario_clientes WHERE id_usuario = $1", {id});
      cur.execute("DELETE FROM public.cd_usuarios WHERE id_usuario = $1 AND id_usuario <> 1", {id});
      // Must directly follow the delete from cd_usuarios, as rowcount speaks of the last
      // statement; 0 means that no user was removed, and then no session is ended and nothing is
      // audited.
      removed = cur.rowcount();
    });
  } catch (const routing::OutsideAdministration& e) {
    return refusal(e.what());
  } catch (const PermissionRefused& e) {
    return refusal(e.what());
  } catch (const std::exception&) {
    return _redirect_users("error", &form);
  }
  if (removed == 0) return _redirect_users("noupdate", &form);
  auth::end_user_sessions(json(id));
  forget_sign_in_places(login);
  audit("usuario_excluido", context, id, login, "usuario excluido", request);
  return _redirect_users("success", &form);
}

}  // namespace

// Has its own permission check besides the one in api_new_user, since it can be called without
// that route. The outcome comes back in `status`: "refused" with a message, "infonull" for input
// that cannot be used, "error", or "success" with the new id.
NewUser create_user(const json& context, const http::Params& form, const std::string& ip) {
  NewUser out;
  if (!_can_manage_users(context)) {
    out.status = "refused";
    out.message = ACESSO_NAO_AUTORIZADO;
    return out;
  }
  std::vector<long long> client_ids =
      _normalize_client_ids(_form_values_list(form, "id_cliente"), context.value("id_cliente", json()));
  const std::string login = common::strip(form.value("login"));
  const std::string senha = form.value("senha");
  const std::string nome = common::strip(form.value("nome"));
  const std::string cpf = ascii_digits(form.value("cpf"));
  long long perfil = parse_int(form.value("id_perfil")).value_or(0);
  const int level = auth::access_level(context);
  // Level 1 creates profile 3 alone, whatever the form says; level 3 creates 2 or 3. Profile 1
  // cannot be created here.
  const std::set<long long> permitted = level == 1 ? std::set<long long>{3} : level == 3 ? std::set<long long>{2, 3}
                                                                                         : std::set<long long>{};
  if (level == 1) perfil = 3;
  // Set ahead, so that each plain `return out` up to the insert reports "infonull".
  out.status = "infonull";
  if (login.empty() || senha.empty() || nome.empty() || cpf.empty() || perfil == 0 || client_ids.empty()) return out;
  if (!permitted.count(perfil)) {
    out.status = "refused";
    out.message = PERFIL_NAO_ATRIBUIVEL_CADASTRO;
    return out;
  }
  if (level != 1) client_ids = {context_int(context, "id_cliente")};
  if (names_admin_client(client_ids)) return out;
  const std::string stored = auth::hash_password(senha);
  // The creator's login becomes `responsavel`, the text by which the list later decides who
  // administers the new user.
  const std::string creator = common::strip(text(context, "login"));
  long long new_id = 0;
  try {
    db::cursor(true, [&](db::Cursor& cur) {
      _ensure_user_permission_tables(cur);
      // There is no id to except yet, so 0 is passed. The reason is that of the update: a new
      // account must not inherit users that name its login as their creator.
      if (login_is_someones_creator(cur, login, 0)) throw std::runtime_error("login ainda é responsável por usuários");
      auto row = cur.execute("INSERT INTO public.cd_usuarios (id_perfil, nome, cpf, login, senha, data, responsavel,"
                             " ativo) VALUES ($1, $2, $3, $4, $5, NOW(), $6, TRUE) RETURNING id_usuario",
                             {perfil, nome, cpf, login, stored, creator})
                     .fetchone();
      new_id = integer_or((*row)["id_usuario"], 0);
      for (long long c : client_ids) {
        cur.execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) VALUES ($1, $2)"
                    " ON CONFLICT DO NOTHING",
                    {new_id, c});
      }
      // Pages are saved without looking at the loaded markers: a new user has no stored
      // permissions that an unloaded section could wipe out.
      _save_page_permissions(cur, new_id, client_ids, form, routing::_can_grant_raas(context));
    });
  } catch (const std::exception& e) {
    log::error_with_trace(*routes_log(), e, "Falha ao cadastrar usuario (clientes={} perfil={})", ids_text(client_ids),
                          perfil);
    out.status = "error";
    return out;
  }
  audit("usuario_criado", context, new_id, login, "perfil " + std::to_string(perfil) + "; clientes " + ids_text(client_ids),
        ip);
  out.status = "success";
  out.id = new_id;
  return out;
}

// The posted form as a multi-valued map: the URL-encoded fields, or else the
// merged request values (JSON or multipart), one value each.
http::Params _posted_form(http::Request& request) {
  http::Params form = request.form();
  if (!form.empty()) return form;
  // Reached when there are no URL-encoded fields. Each element of a list is added as a value of
  // its own under the same name, so form.all() sees what repeated form fields would give; nulls
  // are left out as if not sent.
  const json values = routing::_request_values(request);
  for (const auto& [k, v] : values.items()) {
    if (v.is_array()) {
      for (const auto& e : v) form.add(k, common::to_text(e));
    } else if (!v.is_null()) {
      form.add(k, common::to_text(v));
    }
  }
  return form;
}

// Returns nothing, so a refusal can only leave as an exception; the routes call it before any
// change. A form without the token passes an empty object on.
void _require_form_token(http::Request& request, const http::Params& form) {
  json values = json::object();
  if (auto t = form.get("csrf_token")) values["csrf_token"] = *t;
  routing::require_csrf_token(request, values);
}

bool _can_manage_users(const json& context) {
  const int level = auth::access_level(context);
  return level == 1 || level == 3;
}

// User 1 counts whatever the row says. The save helpers pass the id alone, so for them the second
// rule, login "admin" with profile 1, does not come into play.
bool _is_global_admin_user(long long id_usuario, const json& row) {
  if (id_usuario == 1) return true;
  if (!row.is_object() || row.empty()) return false;
  return lower(common::strip(text(row, "login"))) == "admin" && integer_or(row.value("id_perfil", json()), 0) == 1;
}

// Profile 3 has two names, told apart by its creator: made by "admin" it is "Administrador
// Municipal", by another login "Gerenciador de contas". The stored description serves profiles
// other than 2 and 3.
std::string _perfil_descricao_for_row(const json& row) {
  const long long perfil = integer_or(row.value("id_perfil_padrao", json()), 0);
  if (perfil == 3) return text(row, "responsavel") == "admin" ? "Administrador Municipal" : "Gerenciador de contas";
  if (perfil == 2) return "Usuário comum";
  return text(row, "descricao_perfil");
}

// Drops unreadable, non-positive and repeated ids and keeps the order of first appearance: "7",
// "x", "7", "0", "3" give 7 and 3. The fallback serves an empty list alone; a lone "x" gives no
// ids, which callers treat as incomplete input.
std::vector<long long> _normalize_client_ids(const std::vector<std::string>& values, const json& fallback) {
  std::vector<std::string> work = values;
  if (work.empty() && !fallback.is_null()) work.push_back(common::to_text(fallback));
  std::vector<long long> out;
  for (const auto& v : work) {
    auto n = parse_int(v);
    if (!n || *n <= 0 || std::find(out.begin(), out.end(), *n) != out.end()) continue;
    out.push_back(*n);
  }
  return out;
}

std::vector<std::string> _form_values_list(const http::Params& form, const std::string& key) {
  std::vector<std::string> out;
  for (const std::string& name : {key, key + "[]"}) {
    for (const auto& v : form.all(name)) {
      if (!common::strip(v).empty()) out.push_back(v);
    }
  }
  return out;
}

bool _form_loaded(const http::Params& form, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto v = form.get(name);
    if (!v) continue;
    const std::string l = lower(*v);
    if (l == "1" || l == "true" || l == "yes" || l == "on") return true;
  }
  return false;
}

// Sends the browser back to the list with the outcome and the filter it came from. A 303 makes the
// follow-up a GET, so reloading does not post again. The creator filter is passed on only when no
// client filter is, and a null form gives no filter.
http::Response _redirect_users(const std::string& status, const http::Params* form) {
  std::vector<std::pair<std::string, std::string>> q = {{"page", "users"}, {"update", status}};
  // A filter to return to too long to be one is left out (the list comes back unfiltered by it).
  auto returned = [form](const char* name) {
    std::string value = form ? common::strip(form->value(name)) : "";
    return routing::echoable_in_location(value) ? value : std::string();
  };
  const std::string responsavel = returned("return_responsavel");
  const std::string base = returned("return_cliente_base");
  const long long id_cliente = form ? parse_int(form->value("return_id_cliente")).value_or(0) : 0;
  if (!base.empty()) q.emplace_back("cliente_base", base);
  if (id_cliente > 0) q.emplace_back("id_cliente", std::to_string(id_cliente));
  if (base.empty() && id_cliente <= 0 && !responsavel.empty()) q.emplace_back("responsavel", responsavel);
  return http::Response::redirect("../home?" + _form_encode(q), 303);
}

// Turns fields named page plus "_" plus client id into a list of pages per client. For client 12,
// "Agenda_Geral_12" gives the part "Agenda_Geral", the name "Agenda Geral" and the key that
// common::page_key makes of the part. The underscore in the suffix keeps client 12 from taking a
// field of client 112. The field's value is not read: its presence is the tick.
std::map<long long, std::vector<std::pair<std::string, std::string>>> _selected_page_permissions(
    const http::Params& form, const std::vector<long long>& client_ids, bool allow_raas) {
  std::map<long long, std::vector<std::pair<std::string, std::string>>> out;
  // Gives each client an entry even without pages, since _save_page_permissions reads with at(),
  // which throws on a missing key.
  for (long long c : client_ids) out[c];
  std::set<std::string> seen;
  for (const auto& [name, value] : form) {
    if (!seen.insert(name).second) continue;
    if (RESERVED_FIELDS.count(name) || name.rfind("equipes_cliente[", 0) == 0) continue;
    for (long long c : client_ids) {
      const std::string suffix = "_" + std::to_string(c);
      if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      std::string part = name.substr(0, name.size() - suffix.size());
      const auto first = part.find_first_not_of('_');
      part = first == std::string::npos ? "" : part.substr(first, part.find_last_not_of('_') - first + 1);
      const std::string key = common::page_key(part);
      if (key.empty()) break;
      if (!allow_raas && common::casefold(key) == "raas") break;
      std::string page_name = part;
      std::replace(page_name.begin(), page_name.end(), '_', ' ');
      auto& list = out[c];
      // Two fields may lead to one key; the later name then replaces the earlier instead of adding
      // a second entry.
      auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == key; });
      if (it != list.end()) {
        it->second = page_name;
      } else {
        list.emplace_back(key, page_name);
      }
      break;
    }
  }
  return out;
}

// Replaces the user's page rows with the posted selection, cut down to pages that the client's
// menu offers, so a field for a page outside the menu is ignored. The menus are read before the
// first of the replacing deletes.
void _save_page_permissions(db::Cursor& cur, long long id_usuario, const std::vector<long long>& client_ids,
                            const http::Params& form, bool allow_raas) {
  if (_is_global_admin_user(id_usuario)) {
    cur.execute("DELETE FROM public.cd_usuario_page_access WHERE id_usuario = $1", {id_usuario});
    return;
  }
  const auto selection = _selected_page_permissions(form, client_ids, allow_raas);
  std::map<long long, std::set<std::string>> allowed;
  for (long long c : client_ids) {
    auto client = cur.execute("SELECT * FROM public.cd_clientes WHERE id_cliente = $1 LIMIT 1", {c}).fetchone();
    if (!client) throw PermissionRefused(CLIENTE_INVALIDO_PERMISSOES);
    for (const auto& entry : routing::_client_menus_for_permissions(*client, allow_raas)) {
      const std::string key = common::page_key(text(entry, "page"));
      if (!key.empty()) allowed[c].insert(key);
    }
  }
  // Rows the acting user may not grant (RAAS) stay as they are.
  const std::string keep = allow_raas ? "" : " AND LOWER(page_key) <> 'raas'";
  // First go the rows of clients no longer linked, then per client the old rows make way for the
  // new ones. With `keep` a RAAS row survives both deletes, and the selection then holds no such
  // key, so the row is neither removed nor rewritten.
  cur.execute("DELETE FROM public.cd_usuario_page_access WHERE id_usuario = $1 AND NOT (id_cliente = ANY($2::bigint[]))" +
                  keep,
              {id_usuario, pg_array(client_ids)});
  for (long long c : client_ids) {
    cur.execute("DELETE FROM public.cd_usuario_page_access WHERE id_usuario = $1 AND id_cliente = $2" + keep,
                {id_usuario, c});
    for (const auto& [key, page_name] : selection.at(c)) {
      if (!allowed[c].count(key)) continue;
      cur.execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, page_name, active,"
                  " updated_at) VALUES ($1, $2, $3, $4, TRUE, NOW()) ON CONFLICT (id_usuario, id_cliente, page_key)"
                  " DO UPDATE SET page_name = EXCLUDED.page_name, active = TRUE, updated_at = NOW()",
                  {id_usuario, c, key, page_name});
    }
  }
}

// Accepts three spellings of the field; for client 12 the last is "equipes_cliente_12". Values are
// trimmed and each code is kept once, in the order found.
std::vector<std::string> _team_form_values(const http::Params& form, long long client_id) {
  const std::string id = std::to_string(client_id);
  std::vector<std::string> out;
  for (const std::string& name :
       {"equipes_cliente[" + id + "][]", "equipes_cliente[" + id + "]", "equipes_cliente_" + id}) {
    for (const auto& v : form.all(name)) {
      std::string t = common::strip(v);
      if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
  }
  return out;
}

void _save_team_permissions(db::Cursor& cur, long long id_usuario, const std::vector<long long>& client_ids,
                            const http::Params& form) {
  if (_is_global_admin_user(id_usuario)) {
    cur.execute("DELETE FROM public.cd_usuario_equipes WHERE id_usuario = $1", {id_usuario});
    return;
  }
  // Only clients whose team section was loaded are rewritten: those named in team_clients_loaded[]
  // and those with at least one team posted. A loaded client without teams loses its team rows,
  // while a linked one not loaded keeps them.
  std::set<long long> loaded;
  for (const auto& v : form.all("team_clients_loaded[]")) {
    if (!v.empty() && v.size() < 18 && v.find_first_not_of("0123456789") == std::string::npos) loaded.insert(std::stoll(v));
  }
  for (long long c : client_ids) {
    if (!_team_form_values(form, c).empty()) loaded.insert(c);
  }
  cur.execute("DELETE FROM public.cd_usuario_equipes WHERE id_usuario = $1 AND NOT (id_cliente = ANY($2::bigint[]))",
              {id_usuario, pg_array(client_ids)});
  for (long long c : loaded) {
    // A client outside client_ids is ignored even if the form marks it as loaded.
    if (std::find(client_ids.begin(), client_ids.end(), c) == client_ids.end()) continue;
    const auto values = _team_form_values(form, c);
    std::map<std::string, std::string> names;
    if (!values.empty()) {
      // The team names come from the client's own list and not from the form; a code the list does
      // not know is stored with an empty name.
      for (const auto& t : routing::_available_teams(c, "", false)) names[text(t, "nu_ine")] = text(t, "no_equipe");
    }
    cur.execute("DELETE FROM public.cd_usuario_equipes WHERE id_usuario = $1 AND id_cliente = $2", {id_usuario, c});
    for (const auto& v : values) {
      const auto it = names.find(v);
      cur.execute("INSERT INTO public.cd_usuario_equipes (id_usuario, id_cliente, nu_ine, no_equipe, updated_at)"
                  " VALUES ($1, $2, $3, $4, NOW()) ON CONFLICT (id_usuario, id_cliente, nu_ine)"
                  " DO UPDATE SET no_equipe = EXCLUDED.no_equipe, updated_at = NOW()",
                  {id_usuario, c, v, it == names.end() ? std::string() : it->second});
    }
  }
}

std::map<std::string, http::Handler, std::less<>> user_admin_handlers() {
  return {
      {"users_list", users_list},
      {"users_client_options", users_client_options},
      {"api_new_user", api_new_user},
      {"api_update_user", api_update_user},
      {"api_delete_user", api_delete_user},
      {"users_modal", users_modal},
  };
}

}  // namespace quorvel::web
