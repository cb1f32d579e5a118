/*
 * Answers one request in two shapes chosen by `action`: the count of messages with its estimated
 * cost, or one page of the messages behind that count. The handler settles source, access, period
 * and client in that order, and stops at the first that fails. It then builds one FROM/WHERE text
 * which both the count and the page query use, so the two agree on which messages belong. Rows
 * come from SELECT * and are read through tolerant helpers, since optional columns may be absent.
 * What a row lacks is filled from the notification table and after that from the message text
 * itself.
 */
#include "web/admin/reminder_consumption.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cmath>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include "auth/access.hpp"
#include "db/db.hpp"
#include "db/identifiers.hpp"
#include "messaging/admin/send_marks.hpp"
#include "messaging/runtime/values.hpp"
#include "platform/ascii.hpp"
#include "platform/json.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "settings/local_time.hpp"
#include "web/admin/sisreg_report.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

// COALESCE keeps each test true or false. With a plain null column the whole condition could
// become null, and the row would then drop out of both the survey side and its NOT side. The outer
// brackets hold the ORs together behind the AND. The last pattern stops before the accented
// letters, so "Pesquisa de satisfação" and "pesquisa de satisfacao" both match.
constexpr const char* SURVEY_MESSAGE =
    "(LOWER(COALESCE(service_type, '')) LIKE 'pesquisa%' "
    "OR LOWER(COALESCE(template_name, '')) = 'pesquisa_de_satisfacao' "
    "OR COALESCE(mensagem, '') ILIKE 'Pesquisa de satisfa%')";

// Order is preference: a table with both created_at and sent_at is filtered and sorted by
// created_at. The handler's error text repeats these names, so change both together.
constexpr const char* DATE_COLUMNS[] = {"created_at", "sent_at", "dt_criacao", "data_envio", "notified_at"};

// Strings come back without JSON quotes, other values as their JSON text: 12 gives "12", true
// gives "true".
std::string text_of(const json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// The value under `key` unless it is missing, null or empty text.
std::optional<json> filled(const json& row, const char* key) {
  // The const operator[] below requires an existing key, so this test has to come first.
  if (!row.is_object() || !row.contains(key)) return std::nullopt;
  const json& v = row[key];
  // Only null and "" count as unfilled. Zero, false and a text of blanks pass as values.
  if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) return std::nullopt;
  return v;
}

// Takes the first filled key in the order given. For {"agenda_id", "id"}, a row with agenda_id ""
// and id 12 gives "12".
std::string filled_text(const json& row, std::initializer_list<const char*> keys, const std::string& fallback = "") {
  for (const char* key : keys) {
    if (auto v = filled(row, key)) return text_of(*v);
  }
  return fallback;
}

// Reads leading digits and ignores what follows: "200 OK" gives 200 and 3.7 gives 3. Text without
// a number, or one too large for long long, makes stoll throw and ends as 0.
long long whole(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  const std::string t = ascii::trim(text_of(v));
  if (t.empty()) return 0;
  try {
    return std::stoll(t);
  } catch (const std::exception&) {
    return 0;
  }
}

// Lower case, NFKD, ASCII only.
std::string folded_ascii(const std::string& s) {
  // Decomposition turns "ã" into "a" plus a combining mark, and the ASCII filter below then drops
  // only the mark. Without it "cidadão" would shrink to "cidado" and miss its label.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower();
  std::string utf8;
  if (U_SUCCESS(status) && nfkd) {
    icu::UnicodeString n = nfkd->normalize(u, status);
    if (U_SUCCESS(status)) u = n;
  }
  u.toUTF8String(utf8);
  std::string out;
  // The unsigned type matters: as signed char, the bytes of non-ASCII letters would be negative
  // and pass the test below.
  for (unsigned char c : utf8) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  return out;
}

// Uses the time zone of the server process. localtime_r fills the caller's own struct, so parallel
// requests do not share a buffer.
std::string local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &local);
  return out;
}

settings::FormatOptions dash_options() {
  settings::FormatOptions o;
  o.invalid = "-";
  return o;
}

http::Response refusal(const std::string& message, int status) {
  return routing::_json(json{{"status", false}, {"message", message}}, status);
}

// A non-empty `source` parameter outranks the path, so `source=agenda` on the survey path selects
// the agenda messages. Unknown values also end as "agenda"; " Pesquisa " is trimmed and lowered
// and gives "satisfaction".
std::string source_of(const http::Request& request) {
  const bool survey_path = request.path.find("pesquisa_satisfacao") != std::string::npos;
  const auto raw = request.query.get("source");
  if (!raw || raw->empty()) return survey_path ? "satisfaction" : "agenda";
  const std::string s = ascii::lower(ascii::trim(*raw));
  return s == "pesquisa" || s == "pesquisa_satisfacao" || s == "satisfaction" ? "satisfaction" : "agenda";
}

// Access follows the resolved source, not the path that was called. For the survey any one of the
// three spellings of the right is enough.
bool allowed(const json& context, const std::string& source) {
  if (source == "satisfaction") {
    return auth::can_access(context, "pesquisa_satisfacao") ||
           auth::can_access(context, "Pesquisa de Satisfacao", "pesquisa_satisfacao") ||
           auth::can_access(context, "Pesquisa de Satisfação", "pesquisa_satisfacao");
  }
  return auth::can_access(context, "Agenda e-SUS SISREG", "esus_sisreg");
}

// Asks the schema for one candidate at a time and stops at the first that exists. The result is a
// name from the constant list or "", and the caller must stop on "" because the name becomes part
// of the SQL.
std::string date_column() {
  for (const char* name : DATE_COLUMNS) {
    if (db::fetch_one("SELECT 1 FROM information_schema.columns WHERE table_schema = 'public' "
                      "AND table_name = 'wpp_sent_messages' AND column_name = $1",
                      {name})) {
      return name;
    }
  }
  return "";
}

// The event last notified for each appointment id of the page.
std::map<std::string, std::string> notified_events(const std::string& cliente, const db::Rows& rows) {
  // Blank ids are skipped and repeated ones sent once, so the whole page needs a single query with
  // the ids as one JSON array parameter.
  json ids = json::array();
  std::set<std::string> seen;
  for (const json& r : rows) {
    const std::string id = ascii::trim(filled_text(r, {"agenda_id"}));
    if (!id.empty() && seen.insert(id).second) ids.push_back(id);
  }
  std::map<std::string, std::string> out;
  if (ids.empty() || !db::table_exists("wpp_agenda_notified")) return out;
  // DISTINCT ON keeps the first row of each id in ORDER BY order: the latest created_at, with the
  // higher id deciding a tie. The ORDER BY must therefore begin with the same expression. Casting
  // to text lets ids compare whatever type the column has.
  for (const json& r : db::fetch_all(
           "SELECT DISTINCT ON (agenda_id::text) agenda_id::text AS agenda_id, COALESCE(evento, '') AS evento "
           "FROM public.wpp_agenda_notified WHERE integration_name = $1 "
           "AND agenda_id::text = ANY(ARRAY(SELECT jsonb_array_elements_text($2::jsonb))) "
           "ORDER BY agenda_id::text, created_at DESC, id DESC",
           {cliente, db::json_param(ids)})) {
    const std::string id = ascii::trim(text_of(r.value("agenda_id", json())));
    if (!id.empty()) out[id] = ascii::trim(text_of(r.value("evento", json())));
  }
  return out;
}

// Builds one entry of the page. The event is taken from the row, then from the notification table,
// then from the message text; patient and template go straight from the row to the message text.
json list_row(const json& row, const std::string& column, const std::string& cliente,
              const std::map<std::string, std::string>& events) {
  const WppMessageFields parsed = _parse_wpp_message(json(filled_text(row, {"mensagem", "message"})));
  const std::string key = ascii::trim(filled_text(row, {"agenda_id", "id"}));
  std::string evento = filled_text(row, {"evento"});
  if (evento.empty()) {
    if (auto it = events.find(key); it != events.end()) evento = it->second;
  }
  if (evento.empty()) evento = parsed.evento;
  // The value of whichever date column was chosen; it goes out as created_at_raw even when that
  // column has another name.
  const json when = row.value(column, json());
  const std::string phone = filled_text(row, {"telefone", "phone"});
  const long long code = whole(row.value("status_code", json()));
  // Copied as JSON, so a numeric id stays a number here, while `key` above is text for the lookup
  // in the map.
  json agenda_id = "";
  if (auto v = filled(row, "agenda_id")) {
    agenda_id = *v;
  } else if (auto id = filled(row, "id")) {
    agenda_id = *id;
  }
  return json{
      {"id", whole(row.value("id", json()))},
      {"service_type", filled_text(row, {"service_type"})},
      {"created_at_formatado", settings::format_local_datetime(settings::Value(when), "%d/%m/%Y %H:%M",
                                                               dash_options())},
      {"created_at_raw", when},
      {"integration_name", filled_text(row, {"integration_name"}, cliente)},
      {"agenda_id", agenda_id},
      {"data_agenda", filled_text(row, {"data_agenda"})},
      {"hora_agenda", filled_text(row, {"hora_agenda"})},
      {"evento", messaging::_agenda_event_display(json(evento))},
      {"paciente", filled_text(row, {"paciente"}, parsed.paciente)},
      {"telefone_raw", phone},
      {"telefone", _format_phone_br(json(phone))},
      {"telefone_formatado", _format_phone_br(json(phone))},
      {"mensagem", filled_text(row, {"mensagem", "message"})},
      {"template_name", filled_text(row, {"template_name"}, parsed.template_name)},
      {"whatsapp_message_id", filled_text(row, {"whatsapp_message_id"})},
      {"status_code", code},
      {"status_label", code >= 200 && code < 300 ? "Enviado" : "Erro"},
      {"response_body", filled_text(row, {"response_body"})},
  };
}

}  // namespace

// The two sources are complements: a message belongs to one of them, never to both. The leading
// space lets the result follow directly on a finished condition.
std::string _whatsapp_consumo_source_sql(const std::string& source) {
  return std::string(source == "satisfaction" ? " AND " : " AND NOT ") + SURVEY_MESSAGE;
}

std::string _format_satisfaction_date(const json& value) {
  // Null, "", 0 and false all mean that there is no date.
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
      (value.is_number() && value == 0) || (value.is_boolean() && !value.get<bool>())) {
    return "";
  }
  std::string text = text_of(value);
  std::string iso = text;
  // Writes the UTC mark as an offset: "2024-03-05T12:00:00Z" becomes "2024-03-05T12:00:00+00:00".
  // The inserted text holds no Z, so searching on from the same place ends.
  for (std::size_t at = iso.find('Z'); at != std::string::npos; at = iso.find('Z', at)) iso.replace(at, 1, "+00:00");
  if (const auto parsed = settings::parse_iso(iso); parsed && parsed->valid()) {
    static const std::regex date_only(R"(^\d{4}-?\d{2}-?\d{2}$)");
    // A bare day has no time to convert, so its parts are printed as they stand: "2024-03-05"
    // gives "05/03/2024". Only values with a time go on to the local conversion.
    if (std::regex_match(iso, date_only)) {
      char out[16];
      std::snprintf(out, sizeof out, "%02d/%02d/%04d", parsed->day, parsed->month, parsed->year);
      return out;
    }
    return settings::format_local_datetime(settings::Value(iso), "%d/%m/%Y");
  }
  // Text that did not parse but starts like a date is rearranged by position: "2024-03-05 at noon"
  // gives "05/03/2024". The rest of the text is dropped, and anything without that shape is
  // returned unchanged.
  static const std::regex shaped(R"(^\d{4}-\d{2}-\d{2})");
  if (std::regex_search(text, shaped)) return text.substr(8, 2) + "/" + text.substr(5, 2) + "/" + text.substr(0, 4);
  return text;
}

// Collects the fields in three steps: the template name of a JSON payload, then "label: value"
// parts, then a guess at the template from the first line. Fields that nothing supplies stay
// empty.
WppMessageFields _parse_wpp_message(const json& message) {
  WppMessageFields out;
  const std::string raw = ascii::trim(message.is_string() ? message.get<std::string>() : text_of(message));
  if (raw.empty()) return out;
  if (raw.front() == '{') {
    const json doc = quorvel::json::parse_or_discarded(raw);
    if (doc.is_object() && doc.contains("template") && doc["template"].is_object()) {
      out.template_name = ascii::trim(text_of(doc["template"].value("name", json(""))));
    }
  }
  std::size_t start = 0;
  // Parts end at a line break or a pipe. In "Paciente: Ana|Evento: Consulta" the first stop is 13
  // and the next part starts at 14. A run of separators is skipped at once, and trailing ones give
  // npos, which is turned into the end of the text so that the loop finishes.
  while (start < raw.size()) {
    const std::size_t stop = raw.find_first_of("\r\n|", start);
    const std::string part = raw.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    start = stop == std::string::npos ? raw.size() : raw.find_first_not_of("\r\n|", stop);
    if (start == std::string::npos) start = raw.size();
    // Only the first colon splits, so "Evento: Retorno 10:30" keeps its time. When a label is
    // repeated, the last one wins.
    const std::size_t colon = part.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = folded_ascii(ascii::trim(part.substr(0, colon)));
    const std::string value = ascii::trim(part.substr(colon + 1));
    if (key == "modelo" || key == "template") out.template_name = value;
    else if (key == "cidadao" || key == "paciente" || key == "usuario") out.paciente = value;
    else if (key == "evento" || key == "tipo atendimento" || key == "tipo de atendimento" || key == "tipo")
      out.evento = value;
  }
  // Runs only if no step above named a template. The order of tests decides mixed texts:
  // "Alteração de consulta" contains both words and must become the edit template, so the change
  // is tested before "consulta".
  if (out.template_name.empty()) {
    const std::string first = folded_ascii(raw.substr(0, raw.find_first_of("\r\n")));
    if (first.find("pesquisa de satisfacao") != std::string::npos) out.template_name = "pesquisa_de_satisfacao";
    else if (first.find("alteracao") != std::string::npos || first.rfind("altera", 0) == 0)
      out.template_name = "esus_notify_edicao";
    else if (first.find("consulta") != std::string::npos) out.template_name = "esus_notify_consulta";
  }
  return out;
}

http::Response esus_sisreg_whatsapp_consumo(http::Request& request) {
  const json session_context = routing::_api_context(request);
  json values = json::object();
  for (const auto& [k, v] : request.query) values[k] = v;
  const std::string source = source_of(request);
  if (!allowed(session_context, source)) return refusal(routing::ACESSO_NAO_AUTORIZADO, 403);
  const json context = _agenda_request_context(session_context, request.query);
  std::string action = ascii::lower(ascii::trim(request.query.value("action")));
  if (action.empty()) action = "kpi";
  const bool logs = action == "logs";
  AgendaPeriod period;
  try {
    period = _agenda_period(values, false);
  } catch (const std::invalid_argument& e) {
    return refusal(e.what(), 400);
  }
  // The offset has to be worked out again from the capped size: page 3 with a requested size of
  // 500 becomes size 100 and offset 200.
  if (logs) {
    period.page_size = std::min<long long>(period.page_size, 100);
    period.offset = (period.page - 1) * period.page_size;
  }
  const std::string cliente = _agenda_cliente(context);
  if (cliente.empty()) return refusal("Cliente não identificado na sessão.", 400);
  // Without the history table the answer is a successful zero, not an error. The log form still
  // reports one page, with an empty list.
  if (!db::table_exists("wpp_sent_messages")) {
    json out{{"status", true},           {"cliente", cliente},         {"source", source},
             {"valor_unitario_brl", WHATSAPP_VALOR_UNITARIO_BRL}, {"valor_estimado_brl", 0}, {"total_mensagens", 0}};
    if (logs) {
      out["rows"] = json::array();
      out["total_rows"] = 0;
      out["total_pages"] = 1;
      out["page"] = period.page;
      out["page_size"] = period.page_size;
    }
    return routing::_json(out);
  }
  const std::string column = date_column();
  if (column.empty()) {
    return refusal("Nenhuma coluna de data/hora foi encontrada em wpp_sent_messages. Esperado: created_at, sent_at, "
                   "dt_criacao, data_envio ou notified_at.",
                   500);
  }
  const std::string lower = period.first_day + " 00:00:00";
  const std::optional<std::string> upper =
      period.last_day.empty() ? std::nullopt : std::optional<std::string>(period.last_day + " 23:59:59");
  // A column name cannot be a bound parameter, so it is quoted as an identifier and joined into
  // the text.
  const std::string col = db::quote_ident(column);
  // Uses $1 to $3 for client, start and end, and the page query continues with $4 and $5; a new
  // parameter here shifts those. A null $3 leaves the period open at its end, and the cast gives
  // that null a type.
  const std::string where = " FROM public.wpp_sent_messages WHERE integration_name = $1 AND status_code = 200 AND " +
                            col + " >= $2::timestamp AND ($3::timestamp IS NULL OR " + col + " <= $3::timestamp)" +
                            _whatsapp_consumo_source_sql(source);
  const db::Param up = upper ? db::Param(*upper) : db::Param(nullptr);
  const auto counted = db::fetch_one("SELECT COUNT(*)::bigint AS n" + where, {cliente, lower, up});
  const long long total = counted ? whole(counted->value("n", json())) : 0;
  // The price appears twice in this answer, as the constant and as 35 thousandths in the estimate;
  // change both together. Multiplying whole numbers first delays rounding to the final division:
  // 120 messages give 4200 / 1000 = 4.2.
  if (!logs) {
    return routing::_json(json{
        {"status", true},
        {"message", "Consumo WhatsApp calculado com sucesso."},
        {"cliente", cliente},
        {"source", source},
        {"data_inicio", period.first_day},
        {"data_fim", period.last_day},
        {"data_inicio_iso", lower},
        {"data_fim_iso", upper ? json(*upper) : json()},
        {"periodo_label", period.last_day.empty() ? "A partir de " + period.first_day
                                                  : period.first_day + " ate " + period.last_day},
        {"valor_unitario_brl", WHATSAPP_VALOR_UNITARIO_BRL},
        {"valor_estimado_brl", static_cast<double>(total * 35) / 1000.0},
        {"total_mensagens", total},
        {"date_column", column},
        {"updated_at", local_now()},
    });
  }
  const db::Rows rows = db::fetch_all("SELECT *" + where + " ORDER BY " + col + " DESC LIMIT $4 OFFSET $5",
                                      {cliente, lower, up, period.page_size, period.offset});
  // One lookup serves the whole page, so list_row needs no query of its own.
  const auto events = notified_events(cliente, rows);
  json list = json::array();
  for (const json& r : rows) list.push_back(list_row(r, column, cliente, events));
  // total_pages rounds up: 101 messages at size 100 give (101 + 99) / 100 = 2. With no messages
  // the division gives 0, which is raised to 1.
  return routing::_json(json{{"status", true},
                             {"message", "Logs WhatsApp carregados com sucesso."},
                             {"cliente", cliente},
                             {"source_table", "wpp_sent_messages"},
                             {"source", source},
                             {"rows", list},
                             {"total_rows", total},
                             {"total_pages", std::max(1LL, (total + period.page_size - 1) / period.page_size)},
                             {"page", period.page},
                             {"page_size", period.page_size},
                             {"date_column", column}});
}

}  // namespace quorvel::web
