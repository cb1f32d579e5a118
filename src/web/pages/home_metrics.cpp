/*
 * Collects the figures and states shown on the home page for one client and returns them as small
 * JSON objects. The context is first reduced to a base key, a table suffix and a list of client
 * names; these select the per-client tables and the rows of the shared ones. Tables are looked up
 * before they are queried, and the queries go through the _safe helpers, which turn a failed query
 * into 0 or an empty object. A figure of 0 can therefore mean either no rows or a failed query.
 * Nothing is cached or written, so the functions can be called in any order.
 */
#include "web/pages/home_metrics.hpp"

#include <cctype>
#include <map>
#include <stdexcept>

#include "common/text.hpp"
#include "db/identifiers.hpp"
#include "db/query.hpp"
#include "indicators/engine/team_scope.hpp"
#include "platform/json.hpp"
#include "settings/local_time.hpp"
#include "web/pages/template_fill.hpp"

namespace quorvel::web {

namespace {

using std::string;

string text_of(const Json& v) { return v.is_null() ? string() : value_text(v); }
string trimmed(const Json& v) { return common::strip(text_of(v)); }

// Text made only of underscores gives an empty result.
string without_leading_underscores(const string& s) {
  std::size_t i = s.find_first_not_of('_');
  return i == string::npos ? string() : s.substr(i);
}

// A per-client table name (<prefix><suffix>), or "" without a suffix.
string client_table(const string& prefix, const Context& context) {
  const string suffix = _home_base_parts(context).second;
  // Callers must test for the empty name, which means the context names no base.
  return suffix.empty() ? string() : db::client_table_name(prefix, suffix);
}

// A table name cannot be bound as a query parameter, so it goes through safe_identifier before it
// joins the SQL text.
string from_public(const string& table) { return "public." + db::safe_identifier(table); }

// Every run of letters starts with a capital, the rest in lower case.
string title_case(const string& s) {
  string out;
  bool in_word = false;
  for (char c : s) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) {
      out += in_word ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                     : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
    in_word = letter;
  }
  return out;
}

string lower_ascii(string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Labels for load states, keyed in lower case. A state not listed is shown through title_case
// instead, where "em_espera" becomes "Em_Espera".
const std::map<string, string>& LOAD_STATUS_LABELS() {
  static const std::map<string, string> m = {{"success", "OK"},        {"running", "Rodando"}, {"pending", "Na fila"},
                                             {"ignored", "Ignorado"},  {"error", "Falha"},     {"sem_historico", "Sem carga"}};
  return m;
}

// Null, an empty object and other types all become an empty object, so later lookups need no check
// of their own.
Json integration_or_empty(const Json& integration) {
  return integration.is_object() && !integration.empty() ? integration : Json::object();
}

}  // namespace

// Reads the first column of the first row, whatever its name, so the query should select just the
// count. No row, null, a value that is not a whole number and an exception all give 0.
long long _safe_count(const string& sql, const db::Params& params) {
  try {
    auto row = db::fetch_one(sql, params);
    if (!row || !row->is_object() || row->empty()) return 0;
    const Json& first = row->begin().value();
    if (!json::truthy(first)) return 0;
    auto n = common::whole_number(first);
    return n.value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

// `where_sql` is pasted into the statement as it stands, including the word WHERE, so it must be
// fixed SQL and never hold request text.
long long _safe_table_count(const string& table, const string& where_sql) {
  try {
    if (!db::table_exists(table)) return 0;
    return _safe_count("SELECT COUNT(*) AS total FROM " + from_public(table) + " " + where_sql);
  } catch (const std::exception&) {
    return 0;
  }
}

// An empty object means no row or a failed query; callers read its fields as missing.
Json _safe_row(const string& sql, const db::Params& params) {
  try {
    auto row = db::fetch_one(sql, params);
    return row && row->is_object() ? *row : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

// Groups digits by three with dots, as Brazilian numbers are written; empty or unreadable input
// gives "0".
string _num(const Json& value) {
  const Json v = json::truthy(value) ? value : Json(0);
  auto n = common::whole_number(v);
  if (!n) return "0";
  const long long x = *n;
  // The sign is cut from the text rather than by negating, which would overflow for the smallest
  // long long.
  const string digits = x < 0 ? std::to_string(x).substr(1) : std::to_string(x);
  string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A dot goes in where the number of digits left is a multiple of three: for 1234567 that is
    // before the 2 and before the 5, giving "1.234.567".
    if (i && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return x < 0 ? "-" + out : out;
}

// Null, empty and other false values show a dash instead of a date.
string _date_br(const Json& value, bool include_time) {
  if (!json::truthy(value)) return "-";
  return settings::format_local_datetime(settings::Value(value), include_time ? "%d/%m/%Y %H:%M" : "%d/%m/%Y");
}

string _bool_status(const Json& value, const string& yes, const string& no) {
  if (value.is_boolean()) return value.get<bool>() ? yes : no;
  if (value.is_number()) return value.get<double>() == 1.0 ? yes : no;
  if (value.is_string()) {
    // The match is exact, so "True" or "yes" counts as no.
    static const char* const words[] = {"1", "t", "true", "TRUE", "on", "ON"};
    const string& s = value.get_ref<const string&>();
    for (const char* w : words) {
      if (s == w) return yes;
    }
  }
  return no;
}

// Returns the key without leading underscores and the suffix used in table names. `base_suffix` is
// preferred and `base` is the fallback; a pair of empty texts means the client has no base.
std::pair<string, string> _home_base_parts(const Context& context) {
  string raw = trimmed(ctx_field(context, "base_suffix"));
  if (raw.empty()) raw = trimmed(ctx_field(context, "base"));
  if (raw.empty()) return {"", ""};
  try {
    const string suffix = db::safe_base_suffix(raw);
    return {without_leading_underscores(suffix), suffix};
  } catch (const std::invalid_argument&) {
    // A base the identifier rules refuse still yields a pair: "x-1" becomes "x-1" and "_x-1", so
    // the client can still be matched by name.
    return {without_leading_underscores(raw), raw.front() == '_' ? raw : "_" + raw};
  }
}

// The names under which rows of this client may be stored, without blanks or duplicates. The order
// matters: _home_integration prefers the first name over the others.
std::vector<string> _home_client_aliases(const Context& context) {
  const Json& row = ctx_field(context, "row");
  const auto [key, suffix] = _home_base_parts(context);
  const std::vector<string> candidates = {trimmed(ctx_field(context, "cliente")), trimmed(ctx_field(context, "alias")),
                                          trimmed(ctx_field(row, "nome")),        trimmed(ctx_field(row, "alias")),
                                          key,                                     suffix};
  std::vector<string> out;
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    bool seen = false;
    // Compared with a plain loop to keep the order; the list has at most six entries.
    for (const auto& o : out) seen = seen || o == c;
    if (!seen) out.push_back(c);
  }
  return out;
}

Json _home_integration(const Context& context) {
  if (!db::table_exists("wpp_integrations")) return Json::object();
  const auto names = _home_client_aliases(context);
  if (names.empty()) return Json::object();
  // Several integrations may match the aliases. One named exactly like the first alias wins, then
  // the most recently updated, then the highest id, so the choice does not vary between calls.
  return _safe_row(
      "SELECT * FROM public.wpp_integrations WHERE name = ANY($1::text[]) ORDER BY CASE WHEN name = $2 THEN 0 ELSE 1 "
      "END, updated_at DESC NULLS LAST, id DESC LIMIT 1",
      {indicators::pg_text_array(names), names.front()});
}

// Combines two sources, the WhatsApp integration row and the client's own integrator table. Either
// one is enough to make the connection active or configured.
Json _home_esus_connection(const Context& context, const Json& given) {
  const Json integration = integration_or_empty(given);
  bool active = json::truthy(ctx_field(integration, "esus_active"));
  // The integration counts as configured with a URL and a user; the integrator row further down
  // needs host, database and user name.
  bool configured = !text_of(ctx_field(integration, "esus_url")).empty() &&
                    !text_of(ctx_field(integration, "esus_user")).empty();
  Json row = Json::object();
  const string table = client_table("rl_integrador", context);
  if (!table.empty() && db::table_exists(table)) {
    row = _safe_row("SELECT active, host, port, dbname, username, dt_ativacao FROM " + from_public(table) +
                    " WHERE descricao = 'e-SUS APS' LIMIT 1");
    active = active || json::truthy(ctx_field(row, "active"));
    configured = configured || (json::truthy(ctx_field(row, "host")) && json::truthy(ctx_field(row, "dbname")) &&
                                json::truthy(ctx_field(row, "username")));
  }
  // Active outranks configured. With only a URL and a user filled in, the label is "Configurado"
  // and the detail "Pronto para consulta".
  const string label = active ? "Ativo" : configured ? "Configurado" : "Sem conexão";
  const Json& since = ctx_field(row, "dt_ativacao");
  const string detail = json::truthy(since) ? _date_br(since, true)
                        : configured         ? "Pronto para consulta"
                                             : "Cadastre a conexão";
  return {{"active", active}, {"configured", configured}, {"label", label}, {"detail", detail}};
}

// Shows the newest load of one task for a base, plus how many of its rows were updated in error
// during the last 30 days. The two are read separately, so a latest load labelled "OK" can still
// come with errors.
Json _home_latest_task(const string& base, const string& task) {
  if (base.empty() || !db::table_exists("carga_quorvel_clientes")) {
    return {{"status", "sem_historico"}, {"label", "Sem carga"}, {"last", "-"}, {"errors", 0}};
  }
  const string key = without_leading_underscores(base);
  // Rows may hold the base with or without its underscore, so both forms are searched: "abc" and
  // "_abc" each lead to the pair "abc", "_abc".
  const string suffix = key.empty() ? base : "_" + key;
  const db::Params params = {indicators::pg_text_array({key, suffix}), task};
  const Json row = _safe_row(
      "SELECT status, message, started_at, finished_at, updated_at FROM public.carga_quorvel_clientes WHERE base = "
      "ANY($1::text[]) AND tarefa = $2 ORDER BY updated_at DESC NULLS LAST, started_at DESC NULLS LAST, "
      "id_cliente_execucao DESC LIMIT 1",
      params);
  const long long errors = _safe_count(
      "SELECT COUNT(*) AS total FROM public.carga_quorvel_clientes WHERE base = ANY($1::text[]) AND tarefa = $2 AND "
      "status = 'error' AND updated_at >= NOW() - INTERVAL '30 days'",
      params);
  const Json& raw = ctx_field(row, "status");
  // With no row the status becomes "sem_historico", which the label table shows as "Sem carga".
  // Lower case is needed to find the stored status in that table.
  const string status = lower_ascii(common::strip(json::truthy(raw) ? text_of(raw) : string("sem_historico")));
  string label;
  if (status.empty()) {
    label = "Sem carga";
  } else if (auto it = LOAD_STATUS_LABELS().find(status); it != LOAD_STATUS_LABELS().end()) {
    label = it->second;
  } else {
    label = title_case(status);
  }
  string last = "-";
  // The first filled time wins, so a load still running shows its last update, or its start if
  // there is none.
  for (const char* f : {"finished_at", "updated_at", "started_at"}) {
    if (json::truthy(ctx_field(row, f))) {
      last = _date_br(row[f], true);
      break;
    }
  }
  return {{"status", status}, {"label", label}, {"last", last}, {"errors", errors},
          {"message", text_of(ctx_field(row, "message"))}};
}

// `visible_count` comes from the caller and is passed through; only the total and the active
// reports are counted here.
Json _home_powerbi_stats(const Context& context, long long visible_count) {
  const string table = client_table("powerbi_embed", context);
  long long total = 0;
  long long active = 0;
  if (!table.empty() && db::table_exists(table)) {
    total = _safe_table_count(table);
    active = _safe_table_count(table, "WHERE active_report = 1");
  }
  return {{"total", total}, {"active", active}, {"visible", visible_count}};
}

namespace {

// (configured, active) of the newest row of a per-client entity settings table.
std::pair<bool, bool> entity_state(const Context& context, const string& prefix) {
  const string table = client_table(prefix, context);
  if (table.empty() || !db::table_exists(table)) return {false, false};
  // The highest id is the row in force. Any row makes the entity configured, even when it is not
  // active.
  const Json row = _safe_row("SELECT active FROM " + from_public(table) + " ORDER BY id DESC LIMIT 1");
  return {!row.empty(), json::truthy(ctx_field(row, "active"))};
}

}  // namespace

Json _home_bpa_state(const Context& context) {
  const auto [configured, active] = entity_state(context, "bpa_entidade_config");
  const auto names = _home_client_aliases(context);
  long long cid_count = 0;
  // This table is shared between clients, so the count is filtered by the client's names; without
  // names it stays 0.
  if (!names.empty() && db::table_exists("bpai_cid10_vinculos")) {
    cid_count = _safe_count("SELECT COUNT(*) AS total FROM public.bpai_cid10_vinculos WHERE cliente = ANY($1::text[])",
                            {indicators::pg_text_array(names)});
  }
  return {{"configured", configured}, {"active", active}, {"cid_count", cid_count}};
}

Json _home_raas_state(const Context& context) {
  const auto [configured, active] = entity_state(context, "raas_entidade_config");
  return {{"configured", configured}, {"active", active}};
}

// Counts messages and surveys stored under any of the client's names. The message figures cover
// the current database day, the survey figures the whole history.
Json _home_wpp_message_stats(const Context& context, const Json& given) {
  Json out = {{"today", 0}, {"failures_today", 0}, {"responses", 0}, {"surveys", 0}};
  if (!db::table_exists("wpp_sent_messages")) return out;
  const Json integration = integration_or_empty(given);
  auto names = _home_client_aliases(context);
  const string own = text_of(ctx_field(integration, "name"));
  bool listed = false;
  for (const auto& n : names) listed = listed || n == own;
  // The integration's own name may differ from every alias, and messages are stored under an
  // integration name, so it is added when not yet listed.
  if (!own.empty() && !listed) names.insert(names.begin(), own);
  if (names.empty()) return out;
  const db::Params params = {indicators::pg_text_array(names)};
  const string sent = "SELECT COUNT(*) AS total FROM public.wpp_sent_messages WHERE integration_name = ANY($1::text[]) "
                      "AND created_at >= CURRENT_DATE";
  out["today"] = _safe_count(sent, params);
  // COALESCE turns a missing status code into 0, which lies outside 200 to 299 and counts as a
  // failure. Without it the comparison would give null and the row would drop out of the count.
  out["failures_today"] = _safe_count(sent + " AND COALESCE(status_code, 0) NOT BETWEEN 200 AND 299", params);
  if (db::table_exists("wpp_satisfaction_surveys")) {
    const string surveys =
        "SELECT COUNT(*) AS total FROM public.wpp_satisfaction_surveys WHERE integration_name = ANY($1::text[])";
    out["surveys"] = _safe_count(surveys, params);
    out["responses"] = _safe_count(surveys + " AND response_at IS NOT NULL", params);
  }
  return out;
}

}  // namespace quorvel::web
