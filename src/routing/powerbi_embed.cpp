/*
 * Decides which Power BI reports a user may see and obtains one embed token for a whole group of
 * them. A request is first resolved to a client's embed table, then to a report row whose secret
 * is opened, and from that row to the scope: the permitted reports with the same credentials. The
 * hash of the scope is the key of the cache table, so reports in the same scope can share a token.
 * Generation works the scope out again, asks the API for the current datasets, requests the token
 * and stores it. It also writes the dataset ids back to the report rows, because they are part of
 * the hash that later lookups compute.
 */
#include "routing/powerbi_embed.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <spdlog/spdlog.h>

#include "auth/menus.hpp"
#include "auth/session_context.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "pec/secrets.hpp"
#include "platform/digest.hpp"
#include "platform/json.hpp"
#include "platform/secret_box.hpp"
#include "routing/powerbi_rest.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"

namespace quorvel::routing {

namespace {

constexpr std::string_view EMBED_PREFIX = "powerbi_embed";

// A record that is not an object, a missing key and a null all give "", so callers need only one
// test for empty.
std::string text_of(const json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  return common::to_text(*it);
}

std::string trimmed(const json& record, const char* key) { return common::strip(text_of(record, key)); }

// The key of a report row as a request names it: the trimmed text read as a
// base-10 integer; anything else (a decimal, text, beyond 64 bits) is 0.
long long embed_key(const json& value) {
  if (value.is_null() || value.is_boolean() || value.is_number_float() || value.is_structured()) return 0;
  auto n = common::whole_number(json(common::strip(common::to_text(value))));
  // 0 doubles as "no key", which is why callers that query by key must refuse anything not above
  // zero.
  return n ? *n : 0;
}

// "powerbi_embed" and "powerbi_embed12" pass, "powerbi_embedx" does not. The prefix test has to
// come first: it returns for shorter text before the iterator is moved past the prefix.
bool valid_page(const std::string& page) {
  if (page.compare(0, EMBED_PREFIX.size(), EMBED_PREFIX) != 0) return false;
  return std::all_of(page.begin() + static_cast<long>(EMBED_PREFIX.size()), page.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The name becomes part of the SQL text and cannot be a bound parameter, so callers pass a table
// built by _powerbi_table_from_values or derived from one.
std::string sql_table(const std::string& table) { return "public." + db::client_table(table, ""); }

// Without a usable access record the result is an empty object, so the page check still runs, with
// no entries to grant anything.
json user_access_of(const json& context) {
  if (context.is_object() && context.contains("user_access") && context["user_access"].is_object()) {
    return context["user_access"];
  }
  return json::object();
}

bool page_visible(const json& access, const json& row) {
  return auth::page_access_granted(access, common::page_key(text_of(row, "page")));
}

json answer_with_detail(const std::string& tipo, const std::string& message, const std::string& detalhe) {
  json a = powerbi_answer(false, tipo, message);
  a["detalhe"] = detalhe;
  return a;
}

}  // namespace

json powerbi_answer(bool status, const std::string& tipo, const std::string& message) {
  return json{{"status", status}, {"tipo", tipo}, {"message", message}};
}

std::string powerbi_client_secret(const json& stored) {
  const std::string value = stored.is_string() ? stored.get<std::string>() : "";
  // Values that are not sealed are returned before the key is needed. A sealed value that cannot
  // be opened ends as "", which the scope step later reports as incomplete credentials instead of
  // sending a wrong secret.
  if (!secret_box::is_sealed(value)) return value;
  try {
    return secret_box::open(value, pec::chave_secret_box());
  } catch (const std::exception&) {
    spdlog::warn("O segredo guardado de uma aplicacao Power BI nao pode ser aberto.");
    return "";
  }
}

std::string seal_powerbi_client_secret(const std::string& plain) {
  return secret_box::seal(plain, pec::chave_secret_box());
}

std::tuple<std::string, std::string, std::string> _powerbi_table_from_values(const json& data, const json& context) {
  const std::string requested = quorvel::json::is_missing(data, "page") ? std::string(EMBED_PREFIX)
                                                                        : common::to_text(data["page"]);
  const std::string page = db::safe_identifier(requested);
  // The check runs on the identifier after safe_identifier, the same text that goes into the table
  // name. Page "powerbi_embed2" with a suffix "_x" gives the table "powerbi_embed2_x".
  if (!valid_page(page)) throw common::InvalidValue(PAGINA_POWERBI_INVALIDA);
  const json& base = quorvel::json::member(data, "base");  // not copied: it may be large
  const std::string suffix = _require_context_base(context, base);
  return {page, suffix, page + suffix};
}

json _powerbi_report_row(const json& context, const std::string& table, const json& id_embed_value) {
  const long long key = embed_key(id_embed_value);
  if (key <= 0) throw common::HttpError(403, RELATORIO_NAO_AUTORIZADO);
  auto row = db::fetch_one(
      "SELECT * FROM " + sql_table(table) + " WHERE id_embed = $1 AND active_report = 1 AND active = 1 LIMIT 1", {key});
  // A missing or inactive row gets the same 403 as a forbidden one, so the answer does not tell a
  // user whether the report exists.
  if (!row) throw common::HttpError(403, RELATORIO_NAO_AUTORIZADO);
  // Access level 1 skips the page check. Everyone else needs a row with a usable page key as well
  // as access to that page; an empty key is refused without consulting the access record.
  if (auth::access_level(context) != 1) {
    if (common::page_key(text_of(*row, "page")).empty() || !page_visible(user_access_of(context), *row)) {
      throw common::HttpError(403, RELATORIO_NAO_AUTORIZADO);
    }
  }
  (*row)["client_secret"] = powerbi_client_secret((*row)["client_secret"]);
  return *row;
}

// The rows are hashed in the order given, so callers must pass them in the sorted order of the
// scope; the same reports in another order would give another hash and miss the cache.
std::string _powerbi_token_scope_hash(const std::string& table, const json& selected, const json& rows,
                                      const json& datasets) {
  json reports = json::array();
  for (const auto& r : rows) {
    const std::string report_id = trimmed(r, "report_id");
    std::string dataset;
    if (datasets.is_object() && datasets.contains(report_id) && quorvel::json::truthy(datasets[report_id])) {
      dataset = common::to_text(datasets[report_id]);
    } else {
      dataset = text_of(r, "dataset_id");
    }
    reports.push_back(json::array({report_id, common::strip(dataset)}));
  }
  // The secret enters only as a digest, yet changing it still changes the hash, so tokens cached
  // under the old secret are no longer found. A new SCOPE_VERSION has the same effect on all
  // cached tokens.
  const json identity = json::array({SCOPE_VERSION, table, trimmed(selected, "locatario_id"),
                                     trimmed(selected, "client_id"),
                                     digest::sha256_hex(trimmed(selected, "client_secret")),
                                     trimmed(selected, "group_id"), reports});
  return digest::sha256_hex(quorvel::json::dumps(identity, ",", ":"));
}

// Collects the active rows with the same group, tenant, client and secret, keeps those the user
// may see, reduces them to one row per report and cuts out the batch containing the selected
// report.
std::pair<std::string, json> _powerbi_authorized_token_scope(const json& context, const std::string& table,
                                                             const json& selected) {
  const std::string group = trimmed(selected, "group_id");
  const std::string tenant = trimmed(selected, "locatario_id");
  const std::string client = trimmed(selected, "client_id");
  const std::string secret = trimmed(selected, "client_secret");
  if (group.empty() || tenant.empty() || client.empty() || secret.empty()) {
    throw common::InvalidValue(CREDENCIAIS_INCOMPLETAS);
  }
  // The secret is sealed at rest, so it is compared here and not in SQL.
  const db::Rows candidates = db::fetch_all(
      "SELECT id_embed, report_id, page, dataset_id, client_secret FROM " + sql_table(table) +
          " WHERE active_report = 1 AND active = 1 AND group_id = $1 AND locatario_id = $2 AND client_id = $3"
          " ORDER BY report_id, id_embed",
      {group, tenant, client});
  const bool admin = auth::access_level(context) == 1;
  const json access = user_access_of(context);
  const long long own_key = embed_key(selected.value("id_embed", json()));
  bool own_permitted = false;
  std::map<std::string, json> by_report;
  for (auto row : candidates) {
    // Each candidate's secret is opened for the comparison, since the stored text of a sealed
    // value is not the secret itself.
    if (powerbi_client_secret(row["client_secret"]) != secret) continue;
    if (!admin && !page_visible(access, row)) continue;
    // Removed before the row is kept, so the scope handed to callers carries no secret.
    row.erase("client_secret");
    // Must be noted before duplicates are dropped: the selected row may share its report id with a
    // row of lower id_embed, and then only the other one stays in the map.
    if (embed_key(row["id_embed"]) == own_key) own_permitted = true;
    const std::string report_id = trimmed(row, "report_id");
    // The query sorts by id_embed within a report, so the first row seen, with the lowest key,
    // represents the report.
    if (!report_id.empty() && !by_report.count(report_id)) by_report.emplace(report_id, std::move(row));
  }
  if (!own_permitted) throw common::HttpError(403, RELATORIO_NAO_AUTORIZADO);
  std::vector<std::string> ids;
  for (const auto& [id, row] : by_report) ids.push_back(id);  // std::map: byte order, i.e. code point order
  const std::string own_report = trimmed(selected, "report_id");
  const auto at = std::find(ids.begin(), ids.end(), own_report);
  if (own_report.empty() || at == ids.end()) throw common::InvalidValue(RELATORIO_INCOMPLETO);
  // Integer division rounds down to the start of a batch: position 73 gives 73 / 50 * 50 = 50, so
  // the scope is positions 50 to 99. Selecting any report of that batch yields the same rows,
  // which is what lets them share one token.
  const std::size_t start = static_cast<std::size_t>(at - ids.begin()) / SCOPE_BATCH * SCOPE_BATCH;
  json scope = json::array();
  for (std::size_t i = start; i < ids.size() && i < start + SCOPE_BATCH; ++i) scope.push_back(by_report[ids[i]]);
  // No dataset map is passed, so this hash rests on the dataset ids stored in the rows. It matches
  // a cached token only if generation has written the ids it used back to them.
  return {_powerbi_token_scope_hash(table, selected, scope), scope};
}

// Only the first occurrence of the prefix is replaced, and the number and client suffix stay:
// "powerbi_embed2_x" becomes "powerbi_cache2_x".
std::string powerbi_cache_table(const std::string& table) {
  std::string out = table;
  const auto at = out.find(EMBED_PREFIX);
  if (at != std::string::npos) out.replace(at, EMBED_PREFIX.size(), "powerbi_cache");
  return out;
}

// Expiry is judged by the database clock, and a row with a blank token counts as absent.
json _powerbi_cached_token(const std::string& table, const std::string& scope_hash) {
  auto row = db::fetch_one("SELECT token, token_id, expiration, report_ids FROM " +
                               sql_table(powerbi_cache_table(table)) +
                               " WHERE scope_hash = $1 AND BTRIM(token, ' ') <> '' AND expiration > CURRENT_TIMESTAMP",
                           {scope_hash});
  return row ? *row : json::object();
}

bool _powerbi_token_covers(const json& cached, const json& report_id) {
  json ids = cached.is_object() && cached.contains("report_ids") ? cached["report_ids"] : json();
  if (!quorvel::json::truthy(ids)) return false;
  // The list may arrive as JSON text or as an array already parsed; text that cannot be parsed
  // counts as covering nothing.
  if (ids.is_string()) {
    auto parsed = quorvel::json::parse_bounded(ids.get<std::string>());
    if (!parsed) return false;
    ids = *parsed;
  }
  if (!ids.is_array()) return false;
  const std::string wanted = common::strip(report_id.is_null() ? "" : common::to_text(report_id));
  return std::any_of(ids.begin(), ids.end(), [&](const json& id) { return id.is_string() && id == wanted; });
}

// Runs in a fixed order: scope, report listing, dataset selection, token request, storage.
// Failures of the API or the database become answer records, while the 403 of the scope step
// leaves as an exception.
http::Response _generate_powerbi_embed_token(const json& context, const std::string& table, const json& row,
                                             const std::string& access_token, const std::string& success_type,
                                             std::optional<bool> renewed) {
  const json key_value = row.value("id_embed", json());
  auto key = key_value.is_null() ? std::nullopt : common::whole_number(key_value);
  const std::string workspace = trimmed(row, "group_id");
  const std::string report = trimmed(row, "report_id");
  if (!key || *key <= 0 || workspace.empty() || report.empty()) {
    return _json(powerbi_answer(false, "data", std::string(FAIL_MARK) + "Relatório PowerBI incompleto."));
  }
  json scope;
  try {
    // Only the rows are used. The hash returned with them is dropped because the API may report
    // other dataset ids than the stored ones.
    scope = _powerbi_authorized_token_scope(context, table, row).second;
  } catch (const common::InvalidValue& e) {
    return _json(powerbi_answer(false, "data", std::string(FAIL_MARK) + e.what()));
  }

  const http_client::HeaderList headers = {{"Authorization", "Bearer " + access_token},
                                           {"Content-Type", "application/json"}};
  auto [status, listing] = _powerbi_http_json(
      powerbi_api_url() + "/v1.0/myorg/groups/" + path_segment(workspace, false) + "/reports", "GET", headers);
  if (status != 200 || !listing.is_object()) {
    return _json(answer_with_detail("api", std::string(FAIL_MARK) + "Erro ao buscar datasets para o grupo " + workspace + "!",
                                    std::to_string(status) + " " + _powerbi_detail(listing)));
  }
  json datasets = json::object();
  if (listing.contains("value") && listing["value"].is_array()) {
    for (const auto& item : listing["value"]) {
      if (!item.is_object()) continue;
      const std::string id = trimmed(item, "id");
      if (!id.empty()) datasets[id] = trimmed(item, "datasetId");
    }
  }
  // Fills in the stored dataset id where the API listed the report without one. A report absent
  // from the listing is not added, so it drops out below.
  for (const auto& r : scope) {
    const std::string id = trimmed(r, "report_id");
    if (datasets.contains(id) && datasets[id].get<std::string>().empty()) datasets[id] = trimmed(r, "dataset_id");
  }
  json included = json::array();
  std::set<std::string> dataset_ids;
  bool own_included = false;
  for (const auto& r : scope) {
    const std::string id = trimmed(r, "report_id");
    // A report without a dataset is left out rather than failing the whole batch; only the absence
    // of the requested report ends the call.
    if (!datasets.contains(id) || datasets[id].get<std::string>().empty()) continue;
    included.push_back(r);
    dataset_ids.insert(datasets[id].get<std::string>());
    if (id == report) own_included = true;
  }
  if (!own_included) {
    return _json(answer_with_detail(
        "api", std::string(FAIL_MARK) + "O relatório/dataset configurado não foi retornado pela API PowerBI.", report));
  }
  // Covers the whole scope, including reports just left out, because a later lookup hashes the
  // whole scope too. Those absent from the listing fall back to their stored dataset id.
  const std::string scope_hash = _powerbi_token_scope_hash(table, row, scope, datasets);

  json payload = {{"datasets", json::array()}, {"reports", json::array()}};
  json report_ids = json::array();
  // The set has merged equal ids, so a dataset used by several reports is sent once.
  for (const auto& d : dataset_ids) payload["datasets"].push_back({{"id", d}});
  for (const auto& r : included) {
    payload["reports"].push_back({{"id", trimmed(r, "report_id")}});
    // Records what the token really covers. The hash may stand for more reports than the token
    // includes, and _powerbi_token_covers uses this list to tell the difference.
    report_ids.push_back(trimmed(r, "report_id"));
  }
  auto [token_status, generated] =
      _powerbi_http_json(powerbi_api_url() + "/v1.0/myorg/GenerateToken", "POST", headers, payload);
  if (token_status != 200 || !generated.is_object()) {
    return _json(answer_with_detail("token", std::string(FAIL_MARK) + "Erro ao gerar token!",
                                    std::to_string(token_status) + " " + _powerbi_detail(generated)));
  }
  auto member = [&](const char* name) {
    return quorvel::json::is_missing(generated, name) ? std::string() : common::to_text(generated[name]);
  };
  const std::string token = member("token");
  const std::string token_id = member("tokenId");
  const std::string expiration = member("expiration");
  if (token.empty()) {
    return _json(answer_with_detail("token", std::string(FAIL_MARK) + "Erro ao gerar token!", _powerbi_detail(generated)));
  }
  try {
    // Generating again for the same scope overwrites its cache row. If storing fails, the answer
    // is a failure even though a token was issued, and that token is not handed out.
    db::cursor(true, [&](db::Cursor& cur) {
      cur.execute("INSERT INTO " + sql_table(powerbi_cache_table(table)) +
                      " (scope_hash, token, token_id, expiration, report_ids, updated_at)"
                      " VALUES ($1, $2, $3, $4::timestamptz, $5::jsonb, CURRENT_TIMESTAMP)"
                      " ON CONFLICT (scope_hash) DO UPDATE SET token = EXCLUDED.token, token_id = EXCLUDED.token_id,"
                      " expiration = EXCLUDED.expiration, report_ids = EXCLUDED.report_ids,"
                      " updated_at = EXCLUDED.updated_at",
                  {scope_hash, token, token_id, expiration, quorvel::json::dumps(report_ids)});
      // Brings the stored dataset ids in line with those hashed above; without this, a changed id
      // would make the next lookup compute another hash and miss the new token.
      for (const auto& r : included) {
        cur.execute("UPDATE " + sql_table(table) + " SET dataset_id = $1 WHERE id_embed = $2",
                    {datasets[trimmed(r, "report_id")].get<std::string>(), embed_key(r["id_embed"])});
      }
    });
  } catch (const std::exception&) {
    return _json(powerbi_answer(false, "token", std::string(FAIL_MARK) + "O Embed Token foi gerado, mas não pôde ser armazenado."));
  }
  json answer = powerbi_answer(true, success_type, std::string(OK_MARK) + "Embed Token renovado e guardado com sucesso!");
  // The member appears only when the caller supplied a value, so its absence differs from false.
  if (renewed) answer["renewed"] = *renewed;
  return _json(answer);
}

}  // namespace quorvel::routing
