/*
 * Answers two paged table requests, the client register and the users of one client, with JSON
 * rows that carry stored values beside ready-made HTML cells. Each handler turns the query string
 * into a Table, refuses callers whose access level is not 1, checks the search length, and then
 * runs a total count, a filtered count and the page query. Search text, ids and page bounds reach
 * SQL as bound parameters, while ORDER BY is put together from fixed maps keyed by the requested
 * column number. The badge, CPF and pill helpers keep no state and escape the database text they
 * place in markup.
 */
#include "web/admin/client_lists.hpp"

#include <algorithm>
#include <map>

#include <spdlog/spdlog.h>

#include "auth/person_keys.hpp"
#include "auth/session_context.hpp"
#include "common/search_text.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "db/reader_order.hpp"
#include "platform/json.hpp"
#include "platform/templates.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "web/admin/user_admin.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

// The markup is the same in every row and carries no client id; data-client-action only names the
// action, so the client has to come from the row's own data.
constexpr const char* CLIENT_ACTIONS =
    "<div class='clients-row-actions'><button type='button' class='btn btn-sm btn-outline-primary' "
    "data-client-action='edit' aria-label='Editar cliente' title='Editar cliente'><span data-feather='edit-3'></span>"
    "<span class='registry-action-label d-none d-lg-inline'>Editar</span></button><button type='button' class='btn "
    "btn-sm btn-outline-secondary' data-client-action='users' aria-label='Ver usuários do cliente' title='Ver usuários "
    "do cliente'><span data-feather='users'></span><span class='registry-action-label d-none "
    "d-lg-inline'>Usuários</span></button></div>";

// A missing key and a SQL NULL both give "", so callers need only one empty() test.
std::string text(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  return common::to_text(*it);
}

// Gives the fallback for a missing, blank or malformed value, so a bad query string never raises
// an error. "-5" gives -5, while "12a", "+" and "--5" give the fallback.
long long query_int(const http::Request& request, const char* name, long long fallback) {
  const std::string raw = common::strip(request.query_param(name).value_or(""));
  if (raw.empty()) return fallback;
  std::string d = raw;
  if (d[0] == '-' || d[0] == '+') d.erase(0, 1);
  // At most 18 digits pass, which always fits a long long (its maximum has 19), so std::stoll
  // cannot throw on the next line.
  if (d.empty() || d.size() > 18 || d.find_first_not_of("0123456789") != std::string::npos) return fallback;
  // Parses raw rather than d, because d has lost the sign.
  return std::stoll(raw);
}

// The paging request after checking. `dir` holds only "ASC" or "DESC" and may be joined into SQL;
// `column` is still the caller's number and must be looked up in a handler's order map first.
struct Table {
  long long draw, start, length, column;
  std::string search, dir;
};

// The default column applies when the request names none: -1 matches no entry of the register's
// map, 0 is the name column of the user table.
Table table_params(const http::Request& request, long long default_column) {
  Table t;
  t.draw = query_int(request, "draw", 0);
  // PostgreSQL rejects a negative OFFSET, so a negative start becomes 0.
  t.start = std::max(0LL, query_int(request, "start", 0));
  // Bounds the page size from both sides: a length of -1 or 0 becomes 1 and 5000 becomes 100, so
  // no request can ask for the whole table at once.
  t.length = std::clamp(query_int(request, "length", 10), 1LL, 100LL);
  t.column = query_int(request, "order[0][column]", default_column);
  // Lower case as the database's LOWER() gives it, accented capitals included.
  t.search = common::lower(common::strip(request.query_param("search[value]").value_or("")));
  // The direction is compared in lower case and replaced by a literal, so "Desc" sorts descending
  // and any other text sorts ascending. The lambda takes unsigned char because std::tolower is
  // undefined for negative values.
  std::string dir = request.query_param("order[0][dir]").value_or("");
  std::transform(dir.begin(), dir.end(), dir.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  t.dir = dir == "desc" ? "DESC" : "ASC";
  return t;
}

// Keeps the shape of a normal answer, with zero counts and an empty data list, so the page can
// handle a refusal like an empty table. `debug` is present only when there is text for it.
http::Response failure(long long draw, const std::string& error, int status, const std::string& debug = "") {
  json body = {{"draw", draw}, {"recordsTotal", 0}, {"recordsFiltered", 0}, {"data", json::array()}, {"error", error}};
  if (!debug.empty()) body["debug"] = debug;
  return routing::_json(body, status);
}

// No row, a null total or one that whole_number cannot read counts as 0.
long long count_of(const std::optional<db::Row>& row) {
  return row ? common::whole_number(row->value("total", json())).value_or(0) : 0;
}

}  // namespace

std::string _h(const json& value) { return value.is_null() ? "" : templates::html_escape(common::to_text(value)); }

// The comparison is exact: 2, "True" and " 1" give false, as do null, lists and objects.
bool _dt_bool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() == 1.0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return s == "1" || s == "t" || s == "true" || s == "TRUE";
  }
  return false;
}

std::string _user_status_badge(const json& ativo) {
  return _dt_bool(ativo) ? "<span class='user-status-badge user-status-active'><span data-feather='check-circle'></span> Ativo</span>"
                         : "<span class='user-status-badge user-status-inactive'><span data-feather='x-circle'></span> Inativo</span>";
}

std::string _client_status_badge(const json& ativo) {
  return _dt_bool(ativo)
             ? "<span class='client-status-badge client-status-active'><span data-feather='check-circle'></span> Ativo</span>"
             : "<span class='client-status-badge client-status-inactive'><span data-feather='x-circle'></span> Inativo</span>";
}

// Matches the exact spelling, so "web" gets the "-" badge. The stored text itself is never placed
// in the markup, which is why it needs no escaping here.
std::string _client_tipo_badge(const json& tipo) {
  const std::string t = tipo.is_null() ? "" : common::to_text(tipo);
  if (t == "Web") return "<span class='client-type-badge client-type-web' title='Web'><span data-feather='globe'></span> Web</span>";
  if (t == "Offline") {
    return "<span class='client-type-badge client-type-offline' title='Offline'><span data-feather='monitor'></span> Offline</span>";
  }
  return "<span class='client-type-badge client-type-unknown' title='Não informado'><span "
         "data-feather='more-horizontal'></span> -</span>";
}

// Padding restores leading zeros that a numeric value has lost: 1234567890 becomes "01234567890"
// and then "012.345.678-90". The check digits are not verified.
std::string _format_cpf(const json& value) {
  std::string d;
  for (char c : value.is_null() ? std::string() : common::to_text(value)) {
    if (c >= '0' && c <= '9') d += c;
  }
  if (d.empty()) return "";
  if (d.size() < 11) d = std::string(11 - d.size(), '0') + d;
  // The padding above guarantees at least eleven digits, so the subtraction cannot wrap around;
  // with thirteen digits the first two are dropped.
  d = d.substr(d.size() - 11);
  return d.substr(0, 3) + "." + d.substr(3, 3) + "." + d.substr(6, 3) + "-" + d.substr(9, 2);
}

// The mask is applied to the punctuated form, and a value without digits skips it.
std::string _list_cpf(const json& value) {
  const std::string full = _format_cpf(value);
  return full.empty() ? "" : auth::cpf_mascara(full);
}

// Takes either a list or its JSON text; anything that does not end up as a non-empty array shows a
// dash. Entries that are not objects, or have neither "nome_cliente" nor "nome", are skipped.
std::string _user_clients_html(const json& clients) {
  json list = clients;
  if (clients.is_string()) list = quorvel::json::parse_or_discarded(clients.get<std::string>());
  if (!list.is_array() || list.empty()) return "<span class=\"text-muted\">-</span>";
  std::string out = "<div class=\"users-client-list\">";
  for (const auto& c : list) {
    if (!c.is_object()) continue;
    std::string name = text(c, "nome_cliente");
    if (name.empty()) name = text(c, "nome");
    if (!name.empty()) out += "<span class=\"users-client-pill\">" + _h(name) + "</span>";
  }
  return out + "</div>";
}

http::Response clientes_list(http::Request& request) {
  const json context = routing::_api_context(request);
  // Read before the access check because the refusals echo `draw` too.
  const Table t = table_params(request, -1);
  if (auth::access_level(context) != 1) return failure(t.draw, routing::ACESSO_NAO_AUTORIZADO, 403);
  if (common::search_too_long(t.search)) return failure(t.draw, common::BUSCA_LONGA, 400);
  // Maps the page's column numbers to fixed SQL expressions, so a number from the request selects
  // a column but never becomes SQL text. Column 9 has no entry.
  static const std::map<long long, std::string> order = {{1, "base"},           {2, "info"},  {3, db::reader_order("nome")},
                                                         {4, "co_ibge"},        {5, "populacao_ibge"},
                                                         {6, "alias"},          {7, "tipo_cliente"},
                                                         {8, "data"},           {10, "ativo"}};
  const auto found = order.find(t.column);
  // id_cliente breaks ties; without it rows with equal values could change places between queries
  // and be repeated or lost from one page to the next. Column 1 with "desc" gives "base DESC,
  // id_cliente ASC", an unmapped column just "id_cliente ASC".
  const std::string order_by =
      (found == order.end() ? std::string() : found->second + " " + t.dir + ", ") + "id_cliente ASC";
  std::string where;
  db::Params params;
  // All the compared columns share $1, so a search adds exactly one parameter.
  if (!t.search.empty()) {
    where = " WHERE (LOWER(COALESCE(nome, '')) LIKE $1 OR LOWER(COALESCE(base, '')) LIKE $1 OR LOWER(COALESCE(info, ''))"
            " LIKE $1 OR LOWER(COALESCE(alias, '')) LIKE $1 OR LOWER(COALESCE(tipo_cliente, '')) LIKE $1 OR"
            " COALESCE(co_ibge::text, '') LIKE $1 OR COALESCE(populacao_ibge::text, '') LIKE $1)";
    const std::string pattern = "%" + t.search + "%";
    params.emplace_back(pattern);
  }
  json data = json::array();
  long long total = 0, filtered = 0;
  try {
    // The total ignores the search; only the filtered count below uses it.
    total = count_of(db::fetch_one("SELECT COUNT(*) AS total FROM public.cd_clientes"));
    filtered = count_of(db::fetch_one("SELECT COUNT(*) AS total FROM public.cd_clientes" + where, params));
    // A copy, because `params` must keep just the search value: its size numbers the placeholders.
    // Without a search the page query uses LIMIT $1 OFFSET $2, with one LIMIT $2 OFFSET $3.
    db::Params page = params;
    page.emplace_back(t.length);
    page.emplace_back(t.start);
    for (const auto& r : db::fetch_all(
             "SELECT id_cliente, nome, base, info, co_ibge, populacao_ibge, alias, tipo_cliente, data, ativo,"
             " to_char(data, 'DD/MM/YYYY') AS data_cadastro FROM public.cd_clientes" + where + " ORDER BY " + order_by +
                 " LIMIT $" + std::to_string(params.size() + 1) + " OFFSET $" + std::to_string(params.size() + 2),
             page)) {
      const std::string base = text(r, "base");
      std::string suffix;
      // A base that safe_base_suffix rejects leaves base_param empty; the client is still listed
      // instead of failing the whole page.
      try {
        suffix = db::safe_base_suffix(base);
      } catch (const std::exception&) {
      }
      const long long pop = common::whole_number(r.value("populacao_ibge", json())).value_or(0);
      // A missing or zero population is sent as empty text, so the cell stays blank rather than
      // showing 0.
      const json populacao = pop == 0 ? json("") : json(pop);
      const std::string info = text(r, "info");
      // The plain fields hold the stored text unescaped; the _html fields are the ones prepared
      // for use as markup.
      data.push_back(json{
          {"id_cliente", common::whole_number(r.value("id_cliente", json())).value_or(0)},
          {"nome", text(r, "nome")},
          {"base", base},
          {"base_param", suffix},
          {"info", info},
          {"co_ibge", text(r, "co_ibge")},
          {"populacao_ibge", populacao},
          {"alias", text(r, "alias")},
          {"tipo_cliente", text(r, "tipo_cliente")},
          {"data", r.value("data", json())},
          {"ativo", _dt_bool(r.value("ativo", json()))},
          {"data_cadastro", text(r, "data_cadastro")},
          {"acoes", CLIENT_ACTIONS},
          {"base_html", "<span class='client-base-badge'>" + _h(base) + "</span>"},
          {"info_html", "<span class='client-info-badge'>" + _h(info.empty() ? "-" : info) + "</span>"},
          {"nome_html", "<b>" + _h(text(r, "nome")) + "</b>"},
          {"populacao_html", "<span data-feather='users'></span> " + (pop == 0 ? std::string() : _h(pop))},
          {"tipo_html", _client_tipo_badge(r.value("tipo_cliente", json()))},
          {"ativo_html", _client_status_badge(r.value("ativo", json()))},
      });
    }
  } catch (const std::exception& e) {
    // An error in any query or row drops the rows gathered so far and answers with an empty table
    // and status 500.
    return failure(t.draw, "Erro ao carregar clientes.", 500,
                   db::user_error_text(e, *spdlog::default_logger(), "Erro ao carregar clientes"));
  }
  return routing::_json(json{{"draw", t.draw}, {"recordsTotal", total}, {"recordsFiltered", filtered}, {"data", data}});
}

http::Response clientes_client_users(http::Request& request) {
  const json context = routing::_api_context(request);
  const Table t = table_params(request, 0);
  if (auth::access_level(context) != 1) return failure(t.draw, routing::ACESSO_NAO_AUTORIZADO, 403);
  // The fallback of 0 sends a missing or malformed id into the same refusal as a negative one.
  const long long id_cliente = query_int(request, "id_cliente", 0);
  if (id_cliente <= 0) return failure(t.draw, "Cliente inválido.", 400);
  if (common::search_too_long(t.search)) return failure(t.draw, common::BUSCA_LONGA, 400);
  // Date sorting uses the stored column, not the DD/MM/YYYY text of the answer, which would sort
  // by day first.
  static const std::map<long long, std::string> order = {{0, db::reader_order("usuario.nome")},      {1, "usuario.cpf"},
                                                         {2, "perfil.descricao"},  {3, "usuario.login"},
                                                         {4, "usuario.data"},      {5, "usuario.ativo"},
                                                         {6, "usuario.responsavel"}};
  const auto found = order.find(t.column);
  // Unlike in the register, an unmapped column falls back to the user's name, still in the
  // requested direction.
  const std::string order_by = (found == order.end() ? order.at(0) : found->second) + " " + t.dir + ", usuario.id_usuario ASC";
  // The client id is always $1, so the search is $2 and the page bounds follow: LIMIT $3 OFFSET $4
  // with a search, LIMIT $2 OFFSET $3 without.
  db::Params params{id_cliente};
  std::string search;
  if (!t.search.empty()) {
    search = " AND (LOWER(COALESCE(usuario.nome, '')) LIKE $2 OR LOWER(COALESCE(usuario.login, '')) LIKE $2 OR"
             " LOWER(COALESCE(usuario.responsavel, '')) LIKE $2 OR LOWER(COALESCE(perfil.descricao, '')) LIKE $2 OR"
             " COALESCE(usuario.cpf::text, '') LIKE $2)";
    const std::string pattern = "%" + t.search + "%";
    params.emplace_back(pattern);
  }
  // The LEFT JOIN keeps users without a profile, the INNER JOIN restricts the list to users linked
  // to this client. The text ends in a WHERE clause, which is why `search` starts with AND.
  const std::string joins = " FROM public.cd_usuarios AS usuario LEFT JOIN public.lt_perfil AS perfil ON"
                            " usuario.id_perfil = perfil.id_perfil INNER JOIN public.cd_usuario_clientes AS uc ON"
                            " usuario.id_usuario = uc.id_usuario WHERE uc.id_cliente = $1";
  json data = json::array();
  long long total = 0, filtered = 0;
  try {
    // The profile join is left out here because a LEFT JOIN cannot remove users from the count.
    total = count_of(db::fetch_one("SELECT COUNT(DISTINCT usuario.id_usuario) AS total FROM public.cd_usuarios AS usuario"
                                   " INNER JOIN public.cd_usuario_clientes AS uc ON usuario.id_usuario = uc.id_usuario"
                                   " WHERE uc.id_cliente = $1",
                                   {id_cliente}));
    filtered = count_of(db::fetch_one("SELECT COUNT(DISTINCT usuario.id_usuario) AS total" + joins + search, params));
    db::Params page = params;
    page.emplace_back(t.length);
    page.emplace_back(t.start);
    for (const auto& r : db::fetch_all(
             "SELECT perfil.id_perfil AS id_perfil_padrao, perfil.descricao AS descricao_perfil, usuario.id_usuario,"
             " usuario.login AS login_usuario, usuario.nome AS nome_usuario, usuario.cpf AS cpf_usuario_raw,"
             " to_char(usuario.data::date, 'DD/MM/YYYY') AS data_usuario, usuario.ativo AS usuario_ativo,"
             " usuario.responsavel" + joins + search + " ORDER BY " + order_by + " LIMIT $" +
                 std::to_string(params.size() + 1) + " OFFSET $" + std::to_string(params.size() + 2),
             page)) {
      // Only the masked CPF goes into the answer; the raw column stays on the server.
      data.push_back(json{
          {"id_usuario", common::whole_number(r.value("id_usuario", json())).value_or(0)},
          {"nome_usuario", text(r, "nome_usuario")},
          {"nome_html", "<b>" + _h(text(r, "nome_usuario")) + "</b>"},
          {"cpf_usuario", _list_cpf(r.value("cpf_usuario_raw", json()))},
          {"perfil", _perfil_descricao_for_row(r)},
          {"login_usuario", text(r, "login_usuario")},
          {"data_usuario", text(r, "data_usuario")},
          {"usuario_ativo", _dt_bool(r.value("usuario_ativo", json()))},
          {"ativo_html", _user_status_badge(r.value("usuario_ativo", json()))},
          {"responsavel", text(r, "responsavel")},
      });
    }
  } catch (const std::exception& e) {
    return failure(t.draw, "Erro ao carregar usuários do cliente.", 500,
                   db::user_error_text(e, *spdlog::default_logger(), "Erro ao carregar usuarios do cliente"));
  }
  return routing::_json(json{{"draw", t.draw}, {"recordsTotal", total}, {"recordsFiltered", filtered}, {"data", data}});
}

}  // namespace quorvel::web
