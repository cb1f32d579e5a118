/*
 * Builds the JSON answers of the WhatsApp console: summary, consumption per client and per
 * service, queue state, audit list and the conversation with one phone. The list views turn
 * filters into SQL text and numbered parameters through Bind, let the database count and page, and
 * shape the rows into items with raw values beside Brazilian display texts. The conversation
 * instead checks access first, then merges sends, webhook messages and survey answers in memory by
 * time. The tables of sends, queue, worker state, answers and webhook data are tested for
 * existence, and a missing one leaves its part zero or empty.
 */
#include "messaging/console/views.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "common/user_error.hpp"
#include "db/arrays.hpp"
#include "db/db.hpp"
#include "messaging/console/render.hpp"
#include "messaging/console/schema.hpp"
#include "messaging/console/values.hpp"
#include "messaging/runtime/settings.hpp"
#include "messaging/runtime/values.hpp"
#include "platform/ascii.hpp"
#include "routing/digits.hpp"

namespace quorvel::messaging {

using json = nlohmann::ordered_json;

namespace {

// Numbered parameters of one statement.
class Bind {
public:
  // Stores the value and returns the placeholder that stands for it: the first call gives "$1",
  // the second "$2". Number and value are fixed together, so two adds inside one expression may
  // run in either order and the text still points at the right values. A returned placeholder can
  // be repeated in the statement to use the same value again. It belongs to this Bind and to
  // copies made afterwards, not to another one.
  std::string add(db::Param value) {
    params_.push_back(std::move(value));
    return "$" + std::to_string(params_.size());
  }
  const db::Params& params() const { return params_; }

private:
  db::Params params_;
};

// Gives a shared null for a row that is not an object or lacks the key, so callers can chain
// lookups and test the shape afterwards. The result is a reference into the row, which must
// outlive it: keep the row in a named variable, not in a temporary.
const json& field(const json& row, const char* key) {
  static const json none;
  if (!row.is_object()) return none;
  const auto it = row.find(key);
  return it == row.end() ? none : *it;
}

// A missing, null or unreadable number counts as 0, which lets callers pass an empty object when a
// query gave no row.
long long integer(const json& row, const char* key) {
  return detail::console_integer(field(row, key)).value_or(0);
}

// The fallback also replaces an empty text, not just a missing or null one.
std::string text_or(const json& row, const char* key, const char* fallback) {
  const std::string v = detail::console_text(field(row, key));
  return v.empty() ? fallback : v;
}

// An empty text would give "%%", which matches each non-null value, so callers leave the condition
// out when their filter is empty. The result is meant to be bound as a parameter, not joined into
// the SQL.
std::string like(const std::string& text) { return "%" + text + "%"; }

// The console shows its times in the host's local time, as every page does.
// The messaging tables keep times without a zone, in two clocks: what the
// database writes (NOW() and the columns' defaults: sends, events, answers,
// heartbeats, a queue row's last change) is its own zone's wall clock, so it
// is read with that zone (`zoned`: the expression as a zoned time, named
// `as`) and shown in the host's; what the worker writes (a queue row's
// entry and its next attempt) is already the host's. A statement ordered by
// such a column names it with its table, so the order stays the stored
// column's (and its index's).
std::string zoned(const std::string& expression, const std::string& as) {
  // zoned("MAX(created_at)", "ultimo_envio") gives "MAX(created_at)::TIMESTAMPTZ AS ultimo_envio".
  // The cast binds tighter than arithmetic, so pass a column or a function call, or put
  // parentheses around a longer expression.
  return expression + "::TIMESTAMPTZ AS " + as;
}

// The host's wall clock now, as the worker writes its queue times.
std::string host_now() { return format_local(now_local()); }

const char* SUCCESS = "(status_code BETWEEN 200 AND 299)";
// The null test is needed because NULL NOT BETWEEN 200 AND 299 is null, not true: an attempt
// without a status would then be counted neither as success nor as failure. With it, the two
// counts add up to the attempts.
const char* FAILURE = "(status_code IS NULL OR status_code NOT BETWEEN 200 AND 299)";

// Covers whole days, both ends included, by ending before the day after the last one: for
// 2024-03-01 to 2024-03-31 the bounds are March 1 at 00:00 and, exclusive, April 1 at 00:00. A
// send at 23:59 on the last day is therefore kept. The column itself stays free of casts, so an
// index on it remains usable.
std::string period(Bind& bind, const ConsoleFilters& f, const std::string& column = "created_at") {
  return column + " >= " + bind.add(f.data_inicio) + "::date AND " + column + " < " + bind.add(f.data_fim) +
         "::date + 1";
}

// The client-name filter over the send history. The integration names are
// few: they are walked on the (integration_name, created_at) index and
// matched first, so the statement keeps to that index instead of testing
// the pattern on every send of the period.
std::string sent_client_condition(Bind& bind, const ConsoleFilters& f) {
  // The returned text starts with AND, so it must follow another condition; callers put it after
  // period. With a client filter this runs a query of its own on wpp_sent_messages, so callers
  // test first that the table exists.
  if (f.cliente.empty()) return "";
  // Each step of the recursion asks for the smallest name above the previous one, so the walk
  // takes one step per distinct name instead of one per send. After the last name MIN gives null,
  // which ends the recursion, and that null row fails the ILIKE. With names A, B and C stored, the
  // walk yields A, B, C and null.
  const db::Rows rows = db::fetch_all(
      "WITH RECURSIVE names AS ("
      "SELECT MIN(integration_name) AS name FROM public.wpp_sent_messages "
      "UNION ALL SELECT (SELECT MIN(s.integration_name) FROM public.wpp_sent_messages AS s "
      "WHERE s.integration_name > names.name) FROM names WHERE names.name IS NOT NULL) "
      "SELECT name FROM names WHERE name ILIKE $1",
      {like(f.cliente)});
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(detail::console_text(field(r, "name")));
  // The condition is added even when no name matched: dropping it would turn a filter without
  // matches into no filter at all.
  return " AND integration_name = ANY(" + bind.add(db::text_array_literal(names)) + "::TEXT[])";
}

// The same range as SUCCESS, for rows already read; change both together, or the audit's outcome
// and cost would disagree with the totals counted in SQL.
bool succeeded(const json& code) {
  const auto n = detail::console_integer(code);
  return n && *n >= 200 && *n <= 299;
}

// ---------------------------------------------------------------- clients

std::string switch_phrase(const std::string& a, const char* service, const char* on, const char* sending) {
  // Gives the free-text search a phrase to match for a pair of switches: with both on it is "esus
  // envio ativo", otherwise "esus envio inativo". A search for "envio ativo" therefore finds
  // active services only, while "ativo" alone is contained in both phrases. The arguments become
  // SQL text, so they must be constants of the code; the prefix carries its own dot.
  return "(CASE WHEN COALESCE(" + a + on + ", FALSE) AND COALESCE(" + a + sending + ", FALSE) THEN '" + service +
         " envio ativo' ELSE '" + service + " envio inativo' END)";
}

// Used for both the total and the page of _wpp_clients, so that the two see the same integrations;
// each call writes its placeholders into the Bind it is given. The statement must name
// wpp_integrations as i. The first condition is never empty, which lets the rest begin with AND.
// The search text is bound once and its placeholder repeated.
std::string integration_condition(Bind& bind, const ConsoleFilters& f) {
  std::string where = _wpp_legacy_placeholder_filter("i");
  if (!f.cliente.empty()) where += " AND i.name ILIKE " + bind.add(like(f.cliente));
  if (!f.busca.empty()) {
    const std::string b = bind.add(like(f.busca));
    where += " AND (CAST(i.id AS TEXT) ILIKE " + b + " OR COALESCE(i.name, '') ILIKE " + b + " OR " +
             switch_phrase("i.", "esus", "esus_active", "esus_whatsapp_active") + " ILIKE " + b + " OR " +
             switch_phrase("i.", "sisreg", "sisreg_active", "sisreg_whatsapp_active") + " ILIKE " + b + " OR " +
             switch_phrase("i.", "pesquisa", "satisfaction_active", "satisfaction_whatsapp_active") + " ILIKE " + b +
             ")";
  }
  return where;
}

// The list drives both the selected columns and the flags copied into each client item, so a name
// added here must be a column of wpp_integrations.
const std::vector<const char*>& switch_columns() {
  static const std::vector<const char*> columns{"active",
                                                "esus_active",
                                                "sisreg_active",
                                                "whatsapp_active",
                                                "satisfaction_active",
                                                "esus_whatsapp_active",
                                                "sisreg_whatsapp_active",
                                                "satisfaction_whatsapp_active"};
  return columns;
}

// Only successful sends cost money: 1200 successes at 0.035 give a custo of 42 and the text "R$
// 42,000", whatever the number of failures. The row must use these three total names; a missing
// one counts as 0.
json consumption_fields(const json& row, double price) {
  const long long ok = integer(row, "total_sucesso");
  const long long tries = integer(row, "total_tentativas");
  const long long failed = integer(row, "total_falha");
  const double cost = static_cast<double>(ok) * price;
  return json{{"total_sucesso", ok},
              {"total_tentativas", tries},
              {"total_falha", failed},
              {"total_sucesso_br", _wpp_format_int(ok)},
              {"total_tentativas_br", _wpp_format_int(tries)},
              {"total_falha_br", _wpp_format_int(failed)},
              {"custo", cost},
              {"custo_br", _wpp_format_money(cost)}};
}

// ------------------------------------------------------------------ queue

const std::set<std::string>& active_statuses() {
  // These statuses make up total_active in _wpp_queue_status. The SQL list named active in that
  // function must hold the same ones, or the total and the rows shown would follow different
  // rules.
  static const std::set<std::string> s{"pending", "queued", "deferred", "sending"};
  return s;
}

// An unset, blank or unreadable variable gives 5, and a number below 1 is raised to 1, so "0"
// gives 1. The variable is read on each call, and the result ends up in the attempts label of the
// queue rows.
long long max_send_attempts() {
  const char* raw = std::getenv("QUORVEL_WHATSAPP_MAX_SEND_ATTEMPTS");
  const std::string text = raw ? ascii::trim(raw) : "";
  long long n = 5;
  if (!text.empty()) n = detail::console_integer(json(text)).value_or(5);
  return std::max(1LL, n);
}

// This first state is returned when the status table or the worker's row is missing. The age is
// computed in the database from LOCALTIMESTAMP, so both times are on the session's clock and the
// host's zone plays no part.
json worker_state() {
  json state{{"active", false}, {"status", "not-started"}, {"heartbeat_at_br", "-"}, {"heartbeat_age_seconds", nullptr}};
  if (!db::table_exists("wpp_runtime_status")) return state;
  const auto row = db::fetch_one(
      "SELECT status, " + zoned("heartbeat_at", "heartbeat_at") +
          ", EXTRACT(EPOCH FROM (LOCALTIMESTAMP - heartbeat_at))::float8 AS age "
      "FROM public.wpp_runtime_status WHERE name = $1 LIMIT 1",
      {WORKER_STATUS_NAME});
  if (!row) return state;
  const std::string status = detail::console_text(field(*row, "status"));
  const json& age = field(*row, "age");
  const bool running = ascii::lower(status) == "running";
  const bool fresh = age.is_number() && age.get<double>() <= 120.0;
  // A stopped process can leave "running" behind in its row, so the status alone does not make the
  // worker active: the heartbeat must also be at most 120 seconds old. At 90 seconds it is active;
  // at 150 the status still reads "running" but active is false. A null age is not fresh.
  return json{{"active", running && fresh},
              {"status", status.empty() ? "-" : status},
              {"heartbeat_at", field(*row, "heartbeat_at")},
              {"heartbeat_at_br", _wpp_format_datetime(field(*row, "heartbeat_at"))},
              {"heartbeat_age_seconds", age.is_number() ? age : json()}};
}

// ------------------------------------------------------------ conversation

struct Item {
  json record;
  // Sort key in epoch seconds; an item without a readable time keeps minus infinity and so sorts
  // before the others.
  double moment = -std::numeric_limits<double>::infinity();
};

double item_moment(const json& created_at) {
  const auto t = _datetime_from_any(created_at);
  return t ? epoch_seconds(*t) : -std::numeric_limits<double>::infinity();
}

// One shape for sends, webhook messages and survey answers, so the page can show them in a single
// list. The sent flag decides the direction, its label and the label of the details; the caller
// supplies the status, because a send has an outcome while a received message does not.
json conversation_item(const std::string& id, bool sent, const json& created_at, const std::string& text,
                       const std::string& meta, const std::string& status_label, const std::string& status_class,
                       const std::string& agenda_id, const std::string& details) {
  return json{{"id", id},
              {"direction", sent ? "sent" : "received"},
              {"direction_label", sent ? "Enviada" : "Recebida"},
              {"created_at", created_at},
              {"created_at_br", _wpp_format_datetime(created_at)},
              {"text", text},
              {"meta", meta},
              {"status_label", status_label},
              {"status_class", status_class},
              {"agenda_id", agenda_id},
              {"details", details},
              {"details_label", sent ? "Retorno da Meta" : "Payload do webhook"}};
}

// Level 1 may open the conversation of any integration. Other callers must carry its exact name,
// case included, in cliente, or in alias when cliente is blank. A caller with neither is refused
// as well, so a missing name does not open anything. It throws rather than returns a result, so it
// has to run before data is read.
void check_conversation_access(const std::string& integration, const json& context) {
  const long long level = detail::console_empty(field(context, "nivel_de_acesso"))
                              ? 0
                              : detail::console_integer(field(context, "nivel_de_acesso")).value_or(0);
  if (level == 1) return;
  std::string expected = ascii::trim(detail::console_text(field(context, "cliente")));
  if (expected.empty()) expected = ascii::trim(detail::console_text(field(context, "alias")));
  if (expected.empty() || expected != integration) throw common::InvalidValue(CONVERSA_NAO_AUTORIZADA);
}

}  // namespace

// Leaves out an integration only when three things hold together: its name is "_" plus a client's
// base without leading underscores, its four connection settings are blank, and none of its four
// switches is on. For a base of "abc" or "_abc" the name is "_abc". Filling in one setting or
// turning on one switch brings the row back. COALESCE makes null count as blank or off; without it
// a null would make the whole condition null and drop the row.
std::string _wpp_legacy_placeholder_filter(const std::string& alias) {
  const std::string a = alias.empty() ? "" : alias + ".";
  std::string blank;
  for (const char* c : {"whatsapp_token", "whatsapp_phone_number_id", "esus_url", "sisreg_url"})
    blank += " AND COALESCE(" + a + c + ", '') = ''";
  return "NOT (EXISTS (SELECT 1 FROM public.cd_clientes AS legacy_client WHERE " + a +
         "name = '_' || ltrim(COALESCE(legacy_client.base, ''), '_'))" + blank + " AND NOT (COALESCE(" + a +
         "esus_active, FALSE) OR COALESCE(" + a + "sisreg_active, FALSE) OR COALESCE(" + a +
         "whatsapp_active, FALSE) OR COALESCE(" + a + "satisfaction_active, FALSE)))";
}

// Two separate statements, since the client counts do not depend on the period while the send
// counts do. The integration part needs both switches of a service before it counts as active. The
// failures per service are picked by patterns on the service name, so a failed send that fits none
// of them appears in total_falha alone.
json _wpp_summary(const ConsoleFilters& f) {
  Bind ib;
  std::string where = _wpp_legacy_placeholder_filter();
  if (!f.cliente.empty()) where += " AND name ILIKE " + ib.add(like(f.cliente));
  const auto integrations = db::fetch_one(
      "SELECT COUNT(*) AS total_clientes, "
      "COUNT(*) FILTER (WHERE active) AS total_ativos, "
      "COUNT(*) FILTER (WHERE esus_active AND esus_whatsapp_active) AS total_esus_ativo, "
      "COUNT(*) FILTER (WHERE sisreg_active AND sisreg_whatsapp_active) AS total_sisreg_ativo, "
      "COUNT(*) FILTER (WHERE satisfaction_active AND satisfaction_whatsapp_active) AS total_satisfacao_ativo "
      "FROM public.wpp_integrations WHERE " + where,
      ib.params());
  const json counts = integrations.value_or(json::object());

  // Stays an empty object when the table is missing; integer() then turns each send total into 0
  // and the answer keeps its full set of keys.
  json sends = json::object();
  if (db::table_exists("wpp_sent_messages")) {
    Bind sb;
    std::string cond = period(sb, f) + sent_client_condition(sb, f);
    const std::string failed = FAILURE;
    sends = db::fetch_one(
                "SELECT COUNT(*) AS total_tentativas, "
                "COUNT(*) FILTER (WHERE " + std::string(SUCCESS) + ") AS total_sucesso, "
                "COUNT(*) FILTER (WHERE " + failed + ") AS total_falha, "
                "COUNT(*) FILTER (WHERE " + failed + " AND LOWER(COALESCE(service_type, '')) LIKE '%e-sus%') "
                "AS total_falha_esus, "
                "COUNT(*) FILTER (WHERE " + failed + " AND LOWER(COALESCE(service_type, '')) LIKE '%sisreg%') "
                "AS total_falha_sisreg, "
                "COUNT(*) FILTER (WHERE " + failed + " AND (LOWER(COALESCE(service_type, '')) LIKE 'pesquisa%' "
                "OR template_name = 'pesquisa_de_satisfacao')) AS total_falha_satisfacao "
                "FROM public.wpp_sent_messages WHERE " + cond,
                sb.params())
                .value_or(json::object());
  }

  json out{{"success", true}};
  const std::vector<const char*> integration_keys{"total_clientes", "total_ativos", "total_esus_ativo",
                                                  "total_sisreg_ativo", "total_satisfacao_ativo"};
  const std::vector<const char*> send_keys{"total_tentativas", "total_sucesso",      "total_falha",
                                           "total_falha_esus", "total_falha_sisreg", "total_falha_satisfacao"};
  // The numbers must be in place before the later lines run: the cost reads total_sucesso from
  // out, and the display texts are formatted from the same entries.
  for (const char* k : integration_keys) out[k] = integer(counts, k);
  for (const char* k : send_keys) out[k] = integer(sends, k);
  const double cost = static_cast<double>(out["total_sucesso"].get<long long>()) * f.valor_msg;
  out["custo_total"] = cost;
  out["valor_msg"] = f.valor_msg;
  for (const char* k : integration_keys) out[std::string(k) + "_br"] = _wpp_format_int(out[k]);
  for (const char* k : send_keys) out[std::string(k) + "_br"] = _wpp_format_int(out[k]);
  out["custo_total_br"] = _wpp_format_money(cost);
  out["valor_msg_br"] = _wpp_format_money(f.valor_msg);
  out["periodo_label"] = _wpp_format_date(f.data_inicio) + " ate " + _wpp_format_date(f.data_fim);
  return out;
}

// Lists integrations, not sends: one without sends in the period still appears with zeros, and
// sends under a name that has no integration do not appear. The total is counted first, from the
// same condition, without touching the send history.
json _wpp_clients(const ConsoleFilters& f, const ConsolePage& page) {
  Bind count_bind;
  const std::string count_where = integration_condition(count_bind, f);
  const long long total = integer(
      db::fetch_one("SELECT COUNT(*) AS total FROM public.wpp_integrations AS i WHERE " + count_where,
                    count_bind.params())
          .value_or(json::object()),
      "total");

  // Placeholder numbers depend on what is bound. With the sends table and a client filter the
  // dates take $1 and $2, the client $3, limit $4 and offset $5; without the table the client
  // becomes $1. Use the text returned by add and do not write numbers by hand.
  Bind bind;
  std::string consumption;
  if (db::table_exists("wpp_sent_messages")) {
    consumption = "SELECT integration_name, COUNT(*) AS total_tentativas, "
                  "COUNT(*) FILTER (WHERE " + std::string(SUCCESS) + ") AS total_sucesso, "
                  "COUNT(*) FILTER (WHERE " + std::string(FAILURE) + ") AS total_falha, " +
                  zoned("MAX(created_at)", "ultimo_envio") + " FROM public.wpp_sent_messages WHERE " +
                  period(bind, f) +
                  " GROUP BY integration_name";
  } else {
    // An empty set with the same column names and types, so that the join and the outer query
    // below stay the same when there is no send history.
    consumption = "SELECT NULL::TEXT AS integration_name, 0::BIGINT AS total_tentativas, 0::BIGINT AS total_sucesso, "
                  "0::BIGINT AS total_falha, NULL::TIMESTAMPTZ AS ultimo_envio WHERE FALSE";
  }
  const std::string where = integration_condition(bind, f);
  std::string columns;
  for (const char* c : switch_columns()) columns += ", i." + std::string(c);
  const std::string limit = bind.add(page.limit);
  const std::string offset = bind.add(page.offset);
  // The sends are grouped by name before the join, so each integration meets at most one
  // consumption row and is not multiplied. COALESCE in the order matters too: PostgreSQL puts
  // nulls first in a descending sort, which would place clients without sends at the top.
  const db::Rows rows = db::fetch_all(
      "WITH consumption AS (" + consumption + ") "
      "SELECT i.id, i.name" + columns + ", i.created_at, i.updated_at, "
      "COALESCE(c.total_sucesso, 0) AS total_sucesso, COALESCE(c.total_tentativas, 0) AS total_tentativas, "
      "COALESCE(c.total_falha, 0) AS total_falha, c.ultimo_envio "
      "FROM public.wpp_integrations AS i LEFT JOIN consumption AS c ON c.integration_name = i.name "
      "WHERE " + where + " ORDER BY COALESCE(c.total_sucesso, 0) DESC, i.name ASC LIMIT " + limit + " OFFSET " +
          offset,
      bind.params());

  json out = json::array();
  for (const auto& row : rows) {
    json item{{"id", integer(row, "id")}, {"name", text_or(row, "name", "-")}};
    // The flags pass through _wpp_bool, so a null switch is shown as false.
    for (const char* c : switch_columns()) item[c] = _wpp_bool(field(row, c));
    item.update(consumption_fields(row, f.valor_msg));
    item["ultimo_envio"] = field(row, "ultimo_envio");
    item["ultimo_envio_br"] = _wpp_format_datetime(field(row, "ultimo_envio"));
    out.push_back(std::move(item));
  }
  return _wpp_response_with_paging(std::move(out), page.offset, page.limit, total);
}

// One item per pair of integration and service. A null service is grouped as "-", together with
// sends whose service is literally "-". Period and client filter act on the sends before grouping;
// the free-text search acts on the finished groups.
json _wpp_details(const ConsoleFilters& f, const ConsolePage& page) {
  if (!db::table_exists("wpp_sent_messages")) return _wpp_empty_paged(page.offset, page.limit);
  Bind bind;
  std::string cond = period(bind, f) + sent_client_condition(bind, f);
  // The search tests only the two grouping columns, so it keeps or drops whole groups and does not
  // change their counts. service_type needs no COALESCE because it is already replaced by "-"
  // inside groups. TRUE stands in when there is no search, as the text follows a WHERE.
  std::string kept = "TRUE";
  if (!f.busca.empty()) {
    const std::string b = bind.add(like(f.busca));
    kept = "(COALESCE(integration_name, '') ILIKE " + b + " OR service_type ILIKE " + b + ")";
  }
  const std::string groups =
      "WITH groups AS (SELECT integration_name, COALESCE(service_type, '-') AS service_type, "
      "COUNT(*) AS total_tentativas, COUNT(*) FILTER (WHERE " + std::string(SUCCESS) + ") AS total_sucesso, "
      "COUNT(*) FILTER (WHERE " + std::string(FAILURE) + ") AS total_falha, " +
      zoned("MIN(created_at)", "primeiro_envio") + ", " + zoned("MAX(created_at)", "ultimo_envio") +
      " FROM public.wpp_sent_messages WHERE " + cond + " GROUP BY integration_name, COALESCE(service_type, '-')) ";
  const long long total =
      integer(db::fetch_one(groups + "SELECT COUNT(*) AS total FROM groups WHERE " + kept, bind.params())
                  .value_or(json::object()),
              "total");
  // The copy continues the numbering of the first statement and adds limit and offset for the page
  // alone. Adding them to bind before the count would give that statement more parameters than it
  // names, which PostgreSQL refuses.
  Bind page_bind = bind;
  const std::string limit = page_bind.add(page.limit);
  const std::string offset = page_bind.add(page.offset);
  // The two names at the end of the order are the grouping key, so no two rows tie and the pages
  // neither repeat nor skip a group while the data stays the same.
  const db::Rows rows = db::fetch_all(groups + "SELECT * FROM groups WHERE " + kept +
                                          " ORDER BY total_sucesso DESC, total_tentativas DESC, integration_name ASC, "
                                          "service_type ASC LIMIT " + limit + " OFFSET " + offset,
                                      page_bind.params());
  json out = json::array();
  for (const auto& row : rows) {
    json item{{"integration_name", text_or(row, "integration_name", "-")},
              {"service_type", text_or(row, "service_type", "-")}};
    item.update(consumption_fields(row, f.valor_msg));
    item["primeiro_envio"] = field(row, "primeiro_envio");
    item["ultimo_envio"] = field(row, "ultimo_envio");
    item["primeiro_envio_br"] = _wpp_format_datetime(field(row, "primeiro_envio"));
    item["ultimo_envio_br"] = _wpp_format_datetime(field(row, "ultimo_envio"));
    out.push_back(std::move(item));
  }
  return _wpp_response_with_paging(std::move(out), page.offset, page.limit, total);
}

std::string _wpp_queue_status_label(const json& status) {
  static const std::map<std::string, std::string> labels{{"pending", "Pendente"}, {"queued", "Na fila"},
                                                         {"deferred", "Aguardando tentativa"},
                                                         {"sending", "Enviando"}, {"sent", "Enviado"},
                                                         {"failed", "Falha final"}};
  // Case and surrounding blanks are ignored for the lookup: " Sent " gives "Enviado". An unknown
  // status is shown as its own trimmed, lower-case text, so a new one remains visible.
  const std::string key = ascii::lower(ascii::trim(detail::console_text(status)));
  const auto it = labels.find(key);
  if (it != labels.end()) return it->second;
  return key.empty() ? "-" : key;
}

// Expects a row of the inner select in _wpp_queue_status, which supplies the computed names
// max_attempts, next_attempt_at and paciente. Two attempts out of five give the label "2/5". Empty
// descriptive fields become "-", but last_error stays empty, because has_error is derived from it.
json _wpp_queue_row(const json& row) {
  const long long attempts = integer(row, "attempts");
  long long maximum = integer(row, "max_attempts");
  if (maximum == 0) maximum = 5;
  const std::string last_error = detail::console_text(field(row, "last_error"));
  const json& not_before = field(row, "not_before");
  return json{{"id", integer(row, "id")},
              {"integration_name", text_or(row, "integration_name", "-")},
              {"service_type", text_or(row, "service_type", "-")},
              {"status", text_or(row, "status", "-")},
              {"status_label", _wpp_queue_status_label(field(row, "status"))},
              {"agenda_id", text_or(row, "agenda_id", "-")},
              {"evento", text_or(row, "evento", "-")},
              {"telefone", text_or(row, "telefone", "-")},
              {"paciente", text_or(row, "paciente", "-")},
              {"attempts", attempts},
              {"attempts_label", std::to_string(attempts) + "/" + std::to_string(maximum)},
              {"not_before", not_before},
              {"not_before_br", _wpp_format_datetime(not_before)},
              {"next_attempt_at", field(row, "next_attempt_at")},
              {"next_attempt_at_br", _wpp_format_datetime(field(row, "next_attempt_at"))},
              {"queued_at", field(row, "queued_at")},
              {"queued_at_br", _wpp_format_datetime(field(row, "queued_at"))},
              {"updated_at", field(row, "updated_at")},
              {"updated_at_br", _wpp_format_datetime(field(row, "updated_at"))},
              {"last_error", last_error},
              {"has_error", !last_error.empty()}};
}

// Puts together the worker's state, the counts per service and status, the next message due, and
// up to five rows each of retries and final failures. The worker is read first, so its state is
// reported even when the queue table does not exist. The client filter covers the counts and the
// three row lists, not the worker.
json _wpp_queue_status(const ConsoleFilters& f) {
  const json worker = worker_state();
  if (!db::table_exists("wpp_message_queue")) {
    return json{{"success", true}, {"worker", worker}, {"total_active", 0}, {"total_active_br", "0"},
                {"total_error_retry", 0}, {"total_error_retry_br", "0"}, {"counts", json::array()},
                {"next", nullptr}, {"retrying", json::array()}, {"failed", json::array()}};
  }
  Bind bind;
  const std::string maximum = bind.add(max_send_attempts());
  // The host's time is bound as a parameter rather than taken from NOW(), because not_before is
  // kept on the host's clock. Comparing it with the database's clock would shift the due times
  // whenever the two zones differ.
  const std::string now = bind.add(host_now()) + "::TIMESTAMP";
  std::string cond = "TRUE";
  if (!f.cliente.empty()) cond += " AND integration_name ILIKE " + bind.add(like(f.cliente));
  const std::string priority = _wpp_queue_service_priority_sql();

  // The count has a Bind of its own because it does not mention the attempt limit or the current
  // time held in the first one; PostgreSQL refuses parameters that a statement does not use.
  Bind count_bind;
  std::string count_cond = "TRUE";
  if (!f.cliente.empty()) count_cond += " AND integration_name ILIKE " + count_bind.add(like(f.cliente));
  // The priority expression stands in the ORDER BY of a grouped statement, so it may read only
  // service_type and status; another column there would make PostgreSQL reject the query.
  const db::Rows groups = db::fetch_all(
      "SELECT service_type, status, COUNT(*) AS total FROM public.wpp_message_queue WHERE " + count_cond +
          " GROUP BY service_type, status ORDER BY " + priority + ", service_type, status",
      count_bind.params());
  json counts = json::array();
  long long total_active = 0;
  for (const auto& g : groups) {
    const long long n = integer(g, "total");
    const std::string status = detail::console_text(field(g, "status"));
    // The stored text is compared as written, whereas the label lookup trims it and ignores case.
    if (active_statuses().count(status)) total_active += n;
    counts.push_back(json{{"service_type", text_or(g, "service_type", "-")},
                          {"status", status.empty() ? "-" : status},
                          {"status_label", _wpp_queue_status_label(field(g, "status"))},
                          {"total", n},
                          {"total_br", _wpp_format_int(n)}});
  }

  // Shared start of the three queries below. It is wrapped as q so that their WHERE and ORDER BY
  // can use computed columns. next_attempt_at is the later of not_before and now: at 10:00 a row
  // set for 09:50 gives 10:00 and one set for 10:30 keeps 10:30. Only updated_at goes through
  // zoned, since the other times are already the host's.
  const std::string select =
      "SELECT * FROM (SELECT id, integration_name, service_type, status, agenda_id, evento, telefone, "
      "COALESCE(template_params->>'paciente', template_params->>'nome_paciente', '') AS paciente, attempts, " +
      maximum + "::BIGINT AS max_attempts, not_before, queued_at, " + zoned("updated_at", "updated_at") +
      ", last_error, CASE WHEN not_before IS NOT NULL AND not_before > " + now + " THEN not_before ELSE " + now +
      " END AS next_attempt_at, " + priority + " AS service_priority, data_hora_consulta, dt_criacao "
      "FROM public.wpp_message_queue WHERE " + cond + ") AS q ";
  const std::string active = "q.status IN ('pending', 'queued', 'deferred', 'sending')";
  // Rows that are already due all share the current time as next_attempt_at, so among them the
  // service priority decides, then the earliest appointment, then the earliest creation, then the
  // id. The year 9999 sends rows without those dates to the end of their group. A row due later
  // comes after the due ones whatever its priority.
  const db::Rows next = db::fetch_all(
      select + "WHERE " + active + " ORDER BY q.next_attempt_at, q.service_priority, "
      "COALESCE(q.data_hora_consulta, '9999-12-31'::TIMESTAMP), COALESCE(q.dt_criacao, '9999-12-31'::TIMESTAMP), "
      "q.id LIMIT 1",
      bind.params());
  // A retry is an active row that has been tried at least once and holds an error text. A deferred
  // row that has not been tried yet is not listed here, though it counts as active.
  const db::Rows retrying = db::fetch_all(
      select + "WHERE " + active + " AND q.attempts > 0 AND COALESCE(q.last_error, '') <> '' "
      "ORDER BY q.next_attempt_at, q.attempts DESC, q.updated_at DESC, q.id LIMIT 5",
      bind.params());
  const db::Rows failed = db::fetch_all(
      select + "WHERE q.status = 'failed' ORDER BY q.updated_at DESC, q.id DESC LIMIT 5", bind.params());

  json retry_rows = json::array();
  for (const auto& r : retrying) retry_rows.push_back(_wpp_queue_row(r));
  json failed_rows = json::array();
  for (const auto& r : failed) failed_rows.push_back(_wpp_queue_row(r));
  const long long retry_total = static_cast<long long>(retry_rows.size());
  return json{{"success", true},
              {"worker", worker},
              {"total_active", total_active},
              {"total_active_br", _wpp_format_int(total_active)},
              {"total_error_retry", retry_total},
              {"total_error_retry_br", _wpp_format_int(retry_total)},
              {"counts", std::move(counts)},
              {"next", next.empty() ? json() : _wpp_queue_row(next.front())},
              {"retrying", std::move(retry_rows)},
              {"failed", std::move(failed_rows)}};
}

// Lists single send attempts, newest first, each with its outcome, its cost and the number of
// messages received from the same phone. It runs in three steps: the total, the page of sends, and
// one query for the received counts of the whole page, which are then matched to the rows in
// memory.
json _wpp_audit(const ConsoleFilters& f, const ConsolePage& page) {
  if (!db::table_exists("wpp_sent_messages")) return _wpp_empty_paged(page.offset, page.limit);
  Bind bind;
  std::string cond = period(bind, f) + sent_client_condition(bind, f);
  if (!f.busca.empty()) {
    const std::string b = bind.add(like(f.busca));
    // Testing each column matters because the joined text can match across a border: with
    // integration "norte" and service "sisreg" it contains "e s", which neither column does. The
    // columns here must all be part of SENT_SEARCH_TEXT; one missing there could not be found, as
    // both conditions have to hold.
    std::string any = "CAST(id AS TEXT) ILIKE " + b;
    for (const char* c : {"integration_name", "service_type", "telefone", "mensagem", "response_body", "agenda_id",
                          "data_agenda", "hora_agenda"})
      any += " OR COALESCE(" + std::string(c) + ", '') ILIKE " + b;
    any += " OR COALESCE(CAST(status_code AS TEXT), '') ILIKE " + b;
    // The joined text narrows the rows through its trigram index; the
    // columns one by one decide.
    cond += std::string(" AND (") + SENT_SEARCH_TEXT + ") ILIKE " + b + " AND (" + any + ")";
  }
  // The total and the page are two plain statements: a window count would
  // make the database read every matching row to return one page.
  const long long total = integer(
      db::fetch_one("SELECT COUNT(*) AS total FROM public.wpp_sent_messages WHERE " + cond, bind.params())
          .value_or(json::object()),
      "total");
  // The page continues from the parameters of the count, so both statements keep the same
  // condition and placeholder numbers; limit and offset go only into the copy.
  Bind page_bind = bind;
  const std::string limit = page_bind.add(page.limit);
  const std::string offset = page_bind.add(page.offset);
  const db::Rows rows = db::fetch_all(
      "SELECT id, integration_name, service_type, telefone, mensagem, status_code, response_body, agenda_id, "
      "data_agenda, hora_agenda, " + zoned("created_at", "created_at") + " FROM public.wpp_sent_messages WHERE " +
          cond + " ORDER BY wpp_sent_messages.created_at DESC, id DESC LIMIT " + limit + " OFFSET " + offset,
      page_bind.params());

  // Distinct names and phone forms of this page, gathered so that a single query can fetch the
  // counts instead of one per row. The linear search keeps the lists free of repeats and stays
  // cheap as long as the page is short.
  std::vector<std::string> names;
  std::vector<std::string> phones;
  for (const auto& row : rows) {
    const std::string name = detail::console_text(field(row, "integration_name"));
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    for (const auto& c : routing::_phone_candidates(field(row, "telefone")))
      if (std::find(phones.begin(), phones.end(), c) == phones.end()) phones.push_back(c);
  }
  std::map<std::pair<std::string, std::string>, long long> received;
  if (!names.empty() && !phones.empty() && db::table_exists("wpp_webhook_inbound_messages")) {
    // The two ANY lists match each name with each phone, so the result can hold pairs that no row
    // of the page has. This does no harm, because rows are looked up by the exact pair of name and
    // digits. With an empty list there is nothing to match and the query is skipped.
    const db::Rows counted = db::fetch_all(
        "SELECT integration_name, from_digits, COUNT(*) AS total FROM public.wpp_webhook_inbound_messages "
        "WHERE integration_name = ANY($1::TEXT[]) AND from_digits = ANY($2::TEXT[]) "
        "GROUP BY integration_name, from_digits",
        {db::text_array_literal(names), db::text_array_literal(phones)});
    for (const auto& c : counted)
      received[{detail::console_text(field(c, "integration_name")),
                routing::_scope_digits(field(c, "from_digits"))}] = integer(c, "total");
  }

  json out = json::array();
  for (const auto& row : rows) {
    const bool ok = succeeded(field(row, "status_code"));
    const double cost = ok ? f.valor_msg : 0.0;
    const std::string key = detail::console_text(field(row, "integration_name"));
    long long count = 0;
    // A phone may have been stored in more than one of its forms, so the counts of its candidates
    // are added up: 3 messages under one form and 2 under another give 5. This relies on the
    // candidates of one phone being distinct, as a repeated one would be added twice.
    for (const auto& c : routing::_phone_candidates(field(row, "telefone"))) {
      const auto it = received.find({key, c});
      if (it != received.end()) count += it->second;
    }
    out.push_back(json{{"id", integer(row, "id")},
                       {"integration_name", text_or(row, "integration_name", "-")},
                       {"service_type", text_or(row, "service_type", "-")},
                       {"telefone", text_or(row, "telefone", "-")},
                       {"chat_received_total", count},
                       {"chat_received_total_br", _wpp_format_int(count)},
                       {"chat_received_today", count},
                       {"chat_received_today_br", _wpp_format_int(count)},
                       {"mensagem", text_or(row, "mensagem", "-")},
                       {"status_code", field(row, "status_code")},
                       {"status_label", _wpp_status_label(field(row, "status_code"))},
                       {"status_class", _wpp_status_class(field(row, "status_code"))},
                       {"response_body", text_or(row, "response_body", "-")},
                       {"agenda_id", text_or(row, "agenda_id", "-")},
                       {"data_agenda", text_or(row, "data_agenda", "-")},
                       {"hora_agenda", text_or(row, "hora_agenda", "")},
                       {"created_at", field(row, "created_at")},
                       {"created_at_br", _wpp_format_datetime(field(row, "created_at"))},
                       {"custo", cost},
                       {"custo_br", _wpp_format_money(cost)}});
  }
  return _wpp_response_with_paging(std::move(out), page.offset, page.limit, total);
}

// Gathers up to 200 sends, the matching messages of up to 300 webhook events and up to 200 survey
// answers for one integration and phone, then keeps the newest 160 items. The input is checked
// before access, and access before the first query; keep that order, because the queries
// themselves filter only by the requested integration. A missing client, a missing phone and a
// refused caller each throw InvalidValue with a message of their own.
json _wpp_conversation(const ConsoleFilters& f, const json& params, const json& context) {
  const std::string integration = ascii::trim(detail::console_text(field(params, "integration_name")));
  const std::string phone = routing::_scope_digits(field(params, "telefone"));
  if (integration.empty()) throw common::InvalidValue(CONVERSA_SEM_CLIENTE);
  if (phone.empty()) throw common::InvalidValue(CONVERSA_SEM_TELEFONE);
  check_conversation_access(integration, context);
  const std::string candidates = db::text_array_literal(routing::_phone_candidates(json(phone)));
  // Shared by the three queries below, which write the numbers by hand: $1 integration, $2 and $3
  // first and last day, $4 the phone's forms. A change of order or count here has to be made in
  // each of them, since they must use exactly these four.
  const db::Params window{integration, f.data_inicio, f.data_fim, candidates};
  const std::string in_period = "created_at >= $2::date AND created_at < $3::date + 1";

  std::vector<Item> items;
  if (db::table_exists("wpp_sent_messages")) {
    const db::Rows sent = db::fetch_all(
        "SELECT id, integration_name, service_type, telefone, mensagem, status_code, response_body, agenda_id, "
        "data_agenda, hora_agenda, " + zoned("created_at", "created_at") +
            " FROM public.wpp_sent_messages WHERE integration_name = $1 AND " + in_period +
            " AND regexp_replace(COALESCE(telefone, ''), '[^0-9]', '', 'g') = ANY($4::TEXT[]) "
            "ORDER BY wpp_sent_messages.created_at DESC, id DESC LIMIT 200",
        window);
    for (const auto& row : sent) {
      const bool ok = succeeded(field(row, "status_code"));
      const json& code = field(row, "status_code");
      // Gives for example "sisreg | HTTP 200"; an attempt that has no status shows "HTTP -".
      const std::string meta = text_or(row, "service_type", "WhatsApp") + " | HTTP " +
                               (code.is_null() ? std::string("-") : detail::console_text(code));
      items.push_back({conversation_item("sent-" + std::to_string(integer(row, "id")), true,
                                         field(row, "created_at"), _wpp_sent_message_text(row), meta,
                                         ok ? "Enviada" : "Falha", ok ? "status-success" : "status-error",
                                         detail::console_text(field(row, "agenda_id")),
                                         _wpp_sent_response_details(row)),
                       item_moment(field(row, "created_at"))});
    }
  }

  // Survey answers by message id, in the order the ids first came up; a
  // later (older) answer of the same id replaces the earlier one.
  std::vector<std::string> answer_order;
  std::map<std::string, json> answers;
  if (db::table_exists("wpp_satisfaction_responses")) {
    const db::Rows rows = db::fetch_all(
        "SELECT id, survey_id, whatsapp_message_id, response_text, response_type, match_status, payload, " +
            zoned("created_at", "created_at") + " FROM public.wpp_satisfaction_responses WHERE integration_name = $1 "
            "AND " + in_period + " AND regexp_replace(COALESCE(from_phone, ''), '[^0-9]', '', 'g') = ANY($4::TEXT[]) "
            "ORDER BY wpp_satisfaction_responses.created_at DESC, id DESC LIMIT 200",
        window);
    for (const auto& row : rows) {
      const std::string id = ascii::trim(detail::console_text(field(row, "whatsapp_message_id")));
      // Answers are tied to webhook messages by this id, so one without it is left out.
      if (id.empty()) continue;
      // The id is noted only the first time, so answer_order has no repeats even though the next
      // line may overwrite the stored answer.
      if (!answers.count(id)) answer_order.push_back(id);
      answers[id] = row;
    }
  }

  // Ids of the webhook messages already turned into items. The answers loop further down skips
  // them, so that a survey reply stored in both tables is shown once.
  std::set<std::string> seen;
  if (db::table_exists("wpp_webhook_events") && db::table_exists("wpp_webhook_inbound_messages")) {
    // The newest events holding a message of one of the phone's forms, so an
    // old reply still shows however busy the integration's webhook is.
    const db::Rows events = db::fetch_all(
        "SELECT e.id, e.integration_name, e.phone_number_id, e.payload, " + zoned("e.created_at", "created_at") +
            " FROM public.wpp_webhook_events AS e WHERE e.id IN (SELECT s.event_id FROM "
        "public.wpp_webhook_inbound_messages AS s WHERE s.integration_name = $1 AND s.from_digits = ANY($4::TEXT[]) "
        "AND s.created_at >= $2::date AND s.created_at < $3::date + 1) "
        "ORDER BY e.created_at DESC, e.id DESC LIMIT 300",
        window);
    for (const auto& event : events) {
      // Kept in a named variable because entries, changes and messages below are references into
      // it. A payload that cannot be read becomes an empty object and the event is passed over.
      const json payload = _wpp_payload_dict(field(event, "payload"));
      const json& entries = field(payload, "entry");
      if (!entries.is_array()) continue;
      for (const auto& entry : entries) {
        const json& changes = field(entry, "changes");
        // Looking up changes before testing the entry is fine, as field gives null for a value
        // that is not an object. A part of the wrong shape is skipped and the loop goes on with
        // the next one.
        if (!entry.is_object() || !changes.is_array()) continue;
        for (const auto& change : changes) {
          const json& value = field(change, "value");
          if (!change.is_object() || !value.is_object()) continue;
          const json& messages = field(value, "messages");
          if (!messages.is_array()) continue;
          for (const auto& message : messages) {
            // One event can carry messages from several senders, so finding the event through the
            // index is not enough: each message is compared with the phone again.
            if (!message.is_object() || !_wpp_phone_matches(field(message, "from"), json(phone))) continue;
            const std::string message_id = ascii::trim(detail::console_text(field(message, "id")));
            if (!message_id.empty()) seen.insert(message_id);
            const InboundText inbound = _wpp_webhook_message_text(message);
            const json* answer = nullptr;
            // The count test comes first because operator[] would add an empty answer for an
            // unknown id. The pointer stays valid, since a std::map does not move its elements.
            if (!message_id.empty() && answers.count(message_id)) answer = &answers[message_id];
            // The stored answer's text comes first, then the text read from the message itself,
            // and "-" when both are empty.
            std::string text = answer ? detail::console_text(field(*answer, "response_text")) : "";
            if (text.empty()) text = inbound.text;
            if (text.empty()) text = "-";
            std::string meta = inbound.kind.empty() ? "webhook" : inbound.kind;
            if (answer) {
              const std::string status = ascii::trim(detail::console_text(field(*answer, "match_status")));
              if (!status.empty()) meta += " | vinculo: " + status;
            }
            const auto when = _wpp_message_timestamp(field(message, "timestamp"));
            // The message's own time is preferred, as an event may be stored later than the
            // message was written. Without one the event's time is used, so the item still finds
            // its place in the conversation.
            const json created_at = when ? json(*when) : field(event, "created_at");
            // A message with an id gives "webhook-<event>-<message id>". Without one the current
            // number of items takes its place: in event 7 with 12 items gathered so far the id is
            // "webhook-7-12". The list grows with each message, so two messages without an id in
            // the same event get different ones.
            const std::string item_id = "webhook-" + std::to_string(integer(event, "id")) + "-" +
                                        (message_id.empty() ? std::to_string(items.size()) : message_id);
            items.push_back({conversation_item(item_id, false, created_at, text, meta, "Webhook", "status-active", "",
                                               _wpp_compact_json(message)),
                             item_moment(created_at)});
          }
        }
      }
    }
  }

  for (const auto& id : answer_order) {
    // What remains are answers whose webhook message was not among the events read, for instance
    // beyond the 300 newest. They become items of their own, with the time at which the answer was
    // stored.
    if (seen.count(id)) continue;
    const json& answer = answers[id];
    const std::string text = detail::console_text(field(answer, "response_text"));
    const std::string meta = text_or(answer, "response_type", "resposta") + " | vinculo: " +
                             text_or(answer, "match_status", "-");
    const json& payload = field(answer, "payload");
    items.push_back({conversation_item("response-" + std::to_string(integer(answer, "id")), false,
                                       field(answer, "created_at"), text.empty() ? "-" : text, meta, "Webhook",
                                       "status-active", "",
                                       _wpp_compact_json(detail::console_empty(payload) ? json::object() : payload)),
                     item_moment(field(answer, "created_at"))});
  }

  // Oldest first, as a conversation is read. Being stable, the sort leaves items of the same
  // moment in the order they were added: sends, then webhook messages, then answers. Items without
  // a readable time hold minus infinity and go to the front.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.moment < b.moment; });
  // Runs after the sort because it cuts from the front: of 250 items the 90 oldest go and the
  // newest 160 stay. Items without a readable time are the first to be dropped.
  if (items.size() > 160) items.erase(items.begin(), items.end() - 160);
  json messages = json::array();
  long long sent_total = 0;
  for (auto& item : items) {
    // The direction has to be read before the next line moves the record away. Counting after the
    // cut makes the totals describe the messages returned, not those stored.
    if (item.record["direction"] == "sent") ++sent_total;
    messages.push_back(std::move(item.record));
  }
  // Taken before messages is moved into the answer below. Each item is either sent or received, so
  // the difference gives the received ones: 160 items with 100 sent leave 60.
  const long long total = static_cast<long long>(messages.size());
  return json{{"success", true},
              {"integration_name", integration},
              {"telefone", phone},
              {"telefone_br", _format_phone_br(json(phone))},
              {"data_inicio", f.data_inicio},
              {"data_fim", f.data_fim},
              {"messages", std::move(messages)},
              {"total_messages", total},
              {"total_sent", sent_total},
              {"total_received", total - sent_total}};
}

}  // namespace quorvel::messaging
