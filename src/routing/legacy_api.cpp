/*
 * Answers the panel's administration and report pages with a client's grantable menus, its Power
 * BI settings and the embed data of one report. The two administration routes check page
 * permission first, then resolve the requested base against the caller's context, and only then
 * read the client's tables. The report route takes its table from the request values and relies on
 * a token already in the cache. A client without a Power BI table is an ordinary case, answered
 * with empty data or a refusal message.
 */
#include "routing/legacy_api.hpp"

#include "auth/access.hpp"
#include "auth/menus.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "platform/ascii.hpp"
#include "routing/powerbi_embed.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"

namespace quorvel::routing {

namespace {

// With no character other than underscores, find_first_not_of gives npos, and min turns it into
// the size so that substr returns "" and does not throw. "__acme" gives "acme".
std::string strip_underscores(const std::string& s) { return s.substr(std::min(s.find_first_not_of('_'), s.size())); }

bool empty_text(const json& v) { return v.is_null() || (v.is_string() && v.get<std::string>().empty()); }

}  // namespace

json _client_identity_by_base(const json& base) {
  const std::string suffix = db::safe_base_suffix(common::to_text(base));
  // A base may be stored with or without its leading underscores, so both forms are matched. For
  // "_acme" a row with "acme" wins over one with "_acme", since true sorts first in descending
  // order, and the lowest id_cliente settles ties.
  auto row = db::fetch_one(
      "SELECT * FROM public.cd_clientes WHERE base = $1 OR base = $2 ORDER BY (base = $1) DESC, id_cliente LIMIT 1",
      {strip_underscores(suffix), suffix});
  if (!row) throw common::HttpError(404, CLIENTE_NAO_ENCONTRADO);
  return *row;
}

json _client_menus_for_permissions(const json& client, bool allow_raas) {
  const std::string base = common::strip(common::to_text(client.value("base", json(""))));
  json out = json::array();
  // The fixed module menus first, in their table order...
  const json& info = client.value("info", json());
  const json& modules = info.is_string() && info.get<std::string>() == "talvane" ? auth::MENU_EXTRAS_TALVANE
                                                                                 : auth::MENU_EXTRAS_COMMON;
  for (const auto& menu : modules) {
    if (!allow_raas && menu.value("config", "") == "raas") continue;
    // Module entries carry only page and config, while the Power BI rows added below also have
    // report_id, dataset_id and name.
    out.push_back({{"page", menu["page"]}, {"config", menu["config"]}});
  }
  // ...then the client's active Power BI pages, one entry per page, in page order.
  if (base.empty()) return out;
  const std::string table = auth::powerbi_table(db::safe_base_suffix(base));
  // The table name comes with its "public." prefix, which the queries use, but the existence check
  // takes the bare name, so the prefix is cut off by its length.
  if (db::table_exists(table.substr(std::string("public.").size()))) {
    // DISTINCT ON keeps the first row of each page in sort order, here the one with the lowest
    // id_embed. PostgreSQL requires the ORDER BY to begin with the DISTINCT ON column, so `page`
    // must stay first.
    for (auto& row : db::fetch_all("SELECT DISTINCT ON (page) report_id, dataset_id, name, page, config FROM " +
                                   table + " WHERE active_report = 1 ORDER BY page, id_embed")) {
      out.push_back(std::move(row));
    }
  }
  return out;
}

// Both conditions must hold: another global administrator is refused, and so is a login "admin"
// without level 1. Blanks and case are ignored, so " Admin " matches.
bool _can_grant_raas(const json& context) {
  return auth::access_level(context) == 1 &&
         ascii::lower(common::strip(common::to_text(context.value("login", json(""))))) == "admin";
}

http::Response api_get_pages(http::Request& request) {
  const json context = _api_context(request);
  if (!auth::internal_page_allowed(context, "users")) throw common::HttpError(403, SEM_ACESSO_USUARIOS);
  const std::string suffix = _require_context_base(context, request.query.value("base"));
  // The administration base is answered with an empty list before the client lookup, which would
  // raise a 404 if no row existed for it.
  if (detail::_is_admin_client_base(suffix)) return _json(json::array());
  return _json(_client_menus_for_permissions(_client_identity_by_base(suffix), _can_grant_raas(context)));
}

http::Response api_get_reports(http::Request& request) {
  const json context = _api_context(request);
  if (!auth::internal_page_allowed(context, "clientes")) throw common::HttpError(403, SEM_ACESSO_CLIENTES);
  const std::string suffix = _require_context_base(context, request.query.value("base"));
  detail::_assert_not_admin_client_config(suffix);
  const std::string table = db::client_table_name("powerbi_embed", suffix);
  // These defaults are the whole answer when the table is missing or has no active report, so the
  // page receives the same keys either way.
  json answer = {{"active", false},          {"locatario_id", nullptr}, {"client_id", nullptr},
                 {"client_secret", nullptr}, {"client_secret_definido", false},
                 {"group_id", nullptr},      {"relatorios", json::array()}};
  if (db::table_exists(table)) {
    for (const auto& row : db::fetch_all("SELECT * FROM public." + db::client_table(table, "") +
                                         " WHERE active_report = 1 ORDER BY locatario_id, group_id")) {
      // The settings come from the first row, in query order, that has a group_id. Until one is
      // found each row overwrites the last, and the fields are copied together so that they belong
      // to the same row.
      if (empty_text(answer["group_id"])) {
        for (const char* k : {"active", "locatario_id", "client_id", "group_id"}) answer[k] = row.value(k, json());
        answer["client_secret"] = "";
        answer["client_secret_definido"] = !powerbi_client_secret(row.value("client_secret", json())).empty();
      }
      // Every active row is listed, including those whose workspace differs from the one shown in
      // the settings.
      answer["relatorios"].push_back({{"id_embed", row["id_embed"]},
                                      {"report_id", row["report_id"]},
                                      {"dataset_id", row["dataset_id"]},
                                      {"name", row["name"]},
                                      {"page", row["page"]},
                                      {"config", row["config"]}});
    }
  }
  http::Response r = _json(answer);
  // Keeps browsers and proxies from storing the client's settings.
  r.headers.set("cache-control", "no-store");
  return r;
}

http::Response api_get_data_report(http::Request& request) {
  const json context = _api_context(request);
  const json values = _request_values(request);
  auto refusal = [](const char* tipo, const std::string& message) {
    return _json(json{{"status", false}, {"tipo", tipo}, {"message", message}});
  };
  std::string table;
  try {
    table = std::get<2>(_powerbi_table_from_values(values, context));
  } catch (const common::InvalidValue&) {
    return refusal("metodo", "Acesso suspeito detectado.");
  }
  if (!db::table_exists(table)) return refusal("file", "O administrador não inseriu nenhum relatório para esta página.");
  json row;
  std::string scope_hash;
  try {
    // The row and its authorization share one try block, so a failure in either is answered as
    // "data" with the exception's own message.
    row = _powerbi_report_row(context, table, values.value("id_embed", json()));
    scope_hash = _powerbi_authorized_token_scope(context, table, row).first;
  } catch (const common::InvalidValue& e) {
    return refusal("data", e.what());
  }
  const json cached = _powerbi_cached_token(table, scope_hash);
  // No token is requested here: an absent one, or one that does not cover the report, is answered
  // with "token", which tells the page that a renewal is needed first.
  if (cached.empty() || !_powerbi_token_covers(cached, row.value("report_id", json()))) {
    return refusal("token", "O token dos relatórios precisa ser renovado.");
  }
  // Fields are picked by name because the row comes from the table that also holds the client's
  // credentials.
  return _json(json{{"status", true}, {"group_id", row["group_id"]}, {"report_id", row["report_id"]}, {"token", cached["token"]}});
}

}  // namespace quorvel::routing
