/*
 * Serves the survey send log as a page of JSON, as a reply in the DataTables shape or as a CSV
 * file. The handler settles access, paging, period, client and search term first, then builds one
 * WHERE clause shared by the counts and the listing, and passes each row it reads through log_row.
 * The JSON replies and the CSV writer work from those finished rows, so a change in log_row
 * reaches all three outputs. Query values are collected in one SqlParams, and the order in which
 * they are added matters to the statements run along the way.
 */
#include "web/surveys/logs.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "auth/access.hpp"
#include "common/csv.hpp"
#include "common/search_text.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "messaging/surveys/schema.hpp"
#include "platform/ascii.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "web/admin/sisreg_report.hpp"
#include "web/surveys/answers.hpp"
#include "web/surveys/scope.hpp"
#include "web/surveys/survey_query.hpp"
#include "platform/pattern.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

std::string text_of(const json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : common::to_text(v);
}

// A missing key and a stored null both come back as the empty string. row has to be a JSON object,
// as value() throws on other types.
std::string field(const json& row, const char* key) { return text_of(row.value(key, json())); }

// An optionally signed decimal integer (blanks around it allowed); none for
// anything else, also beyond 64 bits.
std::optional<long long> integer_of(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  static const pattern::Pattern integer(R"(^\s*[+-]?\d+\s*\z)");
  // The pattern is needed ahead of stoll, which would read "12abc" as 12. Digits that pass can
  // still exceed 64 bits, and stoll's exception then becomes an empty result.
  if (!integer.found_in(*raw)) return std::nullopt;
  try {
    return std::stoll(*raw);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Absent, empty and malformed values all give the fallback, so a bad number does not fail the
// request. Negative numbers pass, and it is up to the caller to bound them.
long long integer_or(const http::Params& q, const char* key, long long fallback) {
  const auto raw = q.get(key);
  if (!raw || raw->empty()) return fallback;
  return integer_of(raw).value_or(fallback);
}

// The page sizes the log accepts (10 for anything else, an empty value included).
long long _valid_sisreg_page_size(const std::string& value) {
  const auto n = value.empty() ? std::optional<long long>(10) : integer_of(value);
  if (!n) return 10;
  // A size between two entries is not rounded to the nearest: 30 gives 10.
  for (long long allowed : {10, 25, 50, 100, 250, 500}) {
    if (*n == allowed) return *n;
  }
  return 10;
}

// offset counts rows from 0 while page starts at 1; paging_of derives one from the other. The
// page_size it sets is at least 10, so the divisions here and in pages_of never meet a zero.
struct Paging {
  bool datatable = false, csv = false;
  long long draw = 0, offset = 0, page = 1, page_size = 25;
};

Paging paging_of(const http::Params& q) {
  Paging p;
  // One of these parameters is enough to mark a DataTables request, which pages by row offset;
  // other requests page by number.
  p.datatable = q.has("draw") || q.has("start") || q.has("length");
  const std::string csv = ascii::lower(common::strip(q.value("export_csv")));
  p.csv = csv == "1" || csv == "csv" || csv == "sim" || csv == "true" || csv == "yes";
  p.draw = std::max(0LL, integer_or(q, "draw", 0));
  if (p.datatable) {
    p.offset = std::max(0LL, integer_or(q, "start", 0));
    // The list is applied before the cap, so a length of 500 gives 250, while 30 or -1 gives 10. A
    // missing or unreadable length gives 25.
    p.page_size = std::min(250LL, _valid_sisreg_page_size(std::to_string(integer_or(q, "length", 25))));
    // A start of 50 with 25 rows a page gives page 3.
    p.page = p.offset / p.page_size + 1;
  } else {
    p.page = std::max(1LL, integer_or(q, "page", 1));
    const std::string raw = q.value("page_size");
    // An empty value is replaced by "25" here because _valid_sisreg_page_size would turn it into
    // 10. The cap brings 250 and 500 down to 100. Page 3 of 25 rows then starts at offset 50.
    p.page_size = std::min(100LL, _valid_sisreg_page_size(raw.empty() ? "25" : raw));
    p.offset = (p.page - 1) * p.page_size;
  }
  return p;
}

// The request only picks among fixed expressions and two directions; its own text never enters the
// SQL, and that must hold for new columns too. Column 5 with "asc" gives COALESCE(s.sent_at,
// s.created_at) ASC, s.id DESC, where the id settles equal keys so that paging has a defined
// order.
std::string order_expression(const SurveyExpressions& e, const http::Params& q) {
  const long long index = integer_or(q, "order[0][column]", 0);
  const std::string dir = ascii::lower(q.value("order[0][dir]")) == "asc" ? "ASC" : "DESC";
  std::string by;
  switch (index) {
    case 1: by = "LOWER(COALESCE(s.paciente_nome, ''))"; break;
    case 2: by = "LOWER(COALESCE(" + e.unit + ", ''))"; break;
    case 3: by = "LOWER(" + e.professional_name() + ")"; break;
    case 4: by = "LOWER(COALESCE(s.status, ''))"; break;
    case 5: by = "COALESCE(s.sent_at, s.created_at)"; break;
    case 6: by = "COALESCE(s.response_at, s.updated_at, s.created_at)"; break;
    case 7: by = "LOWER(COALESCE(s.response_text, s.response_payload::text, ''))"; break;
    case 8: by = "LOWER(COALESCE(s.response_match_status, ''))"; break;
    case 9: by = "LOWER(COALESCE(s.error_message, ''))"; break;
    default: by = e.sort;
  }
  return by + " " + dir + ", s.id DESC";
}

// The same placeholder is repeated for each column, so the term is bound once however many columns
// are searched. COALESCE lets a NULL column compare as empty text.
std::string search_condition(const SurveyExpressions& e, const std::string& placeholder) {
  const std::string columns[] = {"s.atendimento_id::text", "s.paciente_nome",   "s.telefone",
                                 e.professional,           e.role,              e.team,
                                 e.unit,                   "s.status",          "s.response_text",
                                 "s.response_payload::text", "s.response_match_status", "s.error_message",
                                 "s.whatsapp_message_id"};
  std::string out = "(";
  for (std::size_t i = 0; i < std::size(columns); ++i) {
    out += (i ? " OR " : "") + ("COALESCE(" + columns[i] + ", '') ILIKE " + placeholder);
  }
  return out + ")";
}

// Statuses outside this table have no label; log_row then shows their raw text, for example
// "delivered".
const std::map<std::string, std::string>& status_labels() {
  static const std::map<std::string, std::string> labels = {
      {"responded", "Respondida"}, {"sent", "Enviada"},   {"pending", "Pendente"},
      {"failed", "Falha"},         {"expired", "Expirada"}, {"not_sent", "Nao enviada"}};
  return labels;
}

json log_row(const json& row) {
  std::string status = ascii::lower(field(row, "status"));
  // A response date turns the shown status into responded, except that a failed row stays failed.
  // Tally::add in the dashboard tests the response first and counts such a row as responded.
  if (!field(row, "response_at").empty() && status != "failed") status = "responded";
  std::string label = "-";
  if (!status.empty()) {
    const auto it = status_labels().find(status);
    label = it == status_labels().end() ? status : it->second;
  }
  const SurveyAnswer answer = read_survey_answer(row.value("response_text", json()), row.value("response_payload", json()));
  const std::string error = field(row, "error_message");
  // score stays null when the answer has none, so it cannot be mistaken for a rating. The error
  // text goes out under two keys, error_message and send_log, and the CSV reads send_log first.
  return json{{"id", common::whole_number(row.value("id", json())).value_or(0)},
              {"atendimento_id", field(row, "atendimento_id")},
              {"paciente_nome", field(row, "paciente_nome")},
              {"telefone", _format_phone_br(row.value("telefone", json()))},
              {"profissional_nome", _satisfaction_professional_name(row.value("profissional_nome", json()))},
              {"profissional_cargo", field(row, "profissional_cargo")},
              {"equipe_nome", field(row, "equipe_nome")},
              {"nu_ine", field(row, "nu_ine")},
              {"unidade_nome", field(row, "unidade_nome")},
              {"atendimento_data", _format_satisfaction_date(row.value("atendimento_data", json()))},
              {"status", status.empty() ? "-" : status},
              {"status_label", label},
              {"sent_at", _format_satisfaction_date(row.value("sent_at", json()))},
              {"response_at", _format_satisfaction_date(row.value("response_at", json()))},
              {"response_text", answer.display},
              {"response_media_kind", answer.media.empty() ? json("") : answer.media["kind"]},
              {"response_media_label", answer.media.empty() ? json("") : answer.media["label"]},
              {"score", answer.score ? json(*answer.score) : json(nullptr)},
              {"bucket", answer.bucket},
              {"match_status", field(row, "response_match_status")},
              {"error_message", error},
              {"send_log", error},
              {"whatsapp_message_id", field(row, "whatsapp_message_id")}};
}

// The two clauses must use exactly the values in params, so callers count before they add the
// LIMIT and OFFSET values. No row, or a total that is not a whole number, counts as 0.
long long count_of(const std::string& from, const std::string& where, const db::Params& params) {
  const auto row = db::fetch_one("SELECT COUNT(*) AS total FROM " + from + " WHERE " + where, params);
  return row ? common::whole_number(row->value("total", json(0))).value_or(0) : 0;
}

// Rounds up and never goes below one page: 51 rows of 25 give 75 / 25 = 3, and 0 rows give 1. size
// must be positive.
long long pages_of(long long rows, long long size) { return std::max(1LL, (rows + size - 1) / size); }

http::Response refusal(const std::string& message, int status) {
  return routing::_json(json{{"status", false}, {"message", message}}, status);
}

// Passing either of the two checks is enough.
bool logs_access(const json& context) {
  return auth::can_access(context, "pesquisa_satisfacao") ||
         auth::can_access(context, "Pesquisa de Satisfacao", "pesquisa_satisfacao");
}

}  // namespace

// Expects rows as log_row makes them, with dates and phone already formatted. An empty list gives
// a file with the header row alone, and the two dates serve only the file name.
http::Response _satisfaction_logs_csv(const std::vector<json>& rows_payload, const std::string& data_inicio_csv,
                                      const std::string& data_fim_csv) {
  common::CsvWriter csv(common::CsvFormat{';', "\r\n"});
  // The byte order mark has to precede all other output; spreadsheet programs use it to recognise
  // UTF-8.
  csv.bom();
  csv.text_row({"Atendimento", "Paciente", "Telefone", "Unidade", "Profissional", "Envio", "Enviado em", "Nota",
                "Resposta", "Vinculo", "Log", "WhatsApp message id"});
  auto either = [](const json& row, const char* first, const char* second) {
    const std::string a = text_of(row.value(first, json()));
    return json(a.empty() ? text_of(row.value(second, json())) : a);
  };
  for (const json& row : rows_payload) {
    // These twelve values must keep the order of the header row above, since nothing else ties a
    // value to its column. A missing score is passed as null, not as empty text.
    csv.value_row({row.value("atendimento_data", json("")), row.value("paciente_nome", json("")),
                   row.value("telefone", json("")), row.value("unidade_nome", json("")),
                   row.value("profissional_nome", json("")), either(row, "status_label", "status"),
                   row.value("sent_at", json("")), row.value("score", json()), row.value("response_text", json("")),
                   row.value("match_status", json("")), either(row, "send_log", "error_message"),
                   row.value("whatsapp_message_id", json(""))});
  }
  http::Response response = http::Response::text(csv.take());
  response.header("Content-Type", "text/csv; charset=utf-8");
  response.header("Content-Disposition",
                  "attachment; filename=\"pesquisa_satisfacao_log_" + data_inicio_csv + "_a_" + data_fim_csv + ".csv\"");
  return response;
}

http::Response pesquisa_satisfacao_logs(http::Request& request) {
  const json context = routing::_api_context(request);
  if (!logs_access(context)) return refusal("Acesso nao autorizado.", 403);
  const http::Params& q = request.query;
  const Paging paging = paging_of(q);
  SatisfactionPeriod period;
  try {
    period = _satisfaction_period(q);
  } catch (const std::invalid_argument& e) {
    return refusal(e.what(), 400);
  }
  const std::string cliente = _agenda_cliente(context);
  if (cliente.empty()) return refusal(routing::CLIENTE_NAO_IDENTIFICADO, 400);
  std::string term = common::strip(q.value("search[value]"));
  // DataTables sends its term as search[value]; the plain search parameter is read only when that
  // one is blank after stripping.
  if (term.empty()) term = common::strip(q.value("search"));
  if (common::search_too_long(term)) return refusal(common::BUSCA_LONGA, 400);
  messaging::_ensure_satisfaction_reporting_columns();
  db::require_current_schema();
  // Without the survey table each kind of reply keeps its shape and reports one page, as pages_of
  // does for no rows. CSV is tested first here and again after the query, so an export wins over
  // DataTables parameters in the same request.
  if (!db::table_exists("wpp_satisfaction_surveys")) {
    if (paging.csv) return _satisfaction_logs_csv({}, period.data_inicio, period.data_fim);
    if (paging.datatable) {
      return routing::_json(json{{"status", true}, {"draw", paging.draw}, {"recordsTotal", 0}, {"recordsFiltered", 0},
                                 {"data", json::array()}, {"rows", json::array()}, {"total_rows", 0},
                                 {"total_pages", 1}, {"page", 1}, {"page_size", 25}});
    }
    return routing::_json(json{{"status", true}, {"cliente", cliente}, {"data_inicio", period.data_inicio},
                               {"data_fim", period.data_fim}, {"rows", json::array()}, {"total_rows", 0},
                               {"total_pages", 1}, {"page", paging.page}, {"page_size", paging.page_size}});
  }
  const SurveyExpressions e = survey_expressions(db::table_exists("wpp_satisfaction_events"));
  SqlParams params;
  const std::string base = survey_conditions(e, cliente, period, satisfaction_filters(q), params);
  // Counted before the search condition is added, so recordsTotal covers the period under the
  // chosen filters and recordsFiltered only the matches. Without a term the two are equal and the
  // second count is skipped.
  const long long total = count_of(e.from, base, params.bound());
  std::string where = base;
  long long filtered = total;
  if (!term.empty()) {
    where += " AND " + search_condition(e, params.add("%" + term + "%"));
    filtered = count_of(e.from, where, params.bound());
  }
  std::string sql =
      "SELECT " + survey_columns(e) + " FROM " + e.from + " WHERE " + where + " ORDER BY " + order_expression(e, q);
  if (!paging.csv) {
    // These values join params only after both counts have run, because PostgreSQL rejects a
    // statement given more parameters than it names. A CSV export skips the limit and holds every
    // matching row in memory.
    sql += " LIMIT " + params.add(paging.page_size) + " OFFSET " + params.add(paging.offset);
  }
  std::vector<json> rows;
  for (const json& row : db::fetch_all(sql, params.bound())) rows.push_back(log_row(row));
  if (paging.csv) return _satisfaction_logs_csv(rows, period.data_inicio, period.data_fim);
  // Pages follow the filtered count, so a search shrinks the pager along with the list.
  const long long pages = pages_of(filtered, paging.page_size);
  // draw is echoed as a number, which lets DataTables match the reply to its request. The same
  // rows go out under both data, which DataTables reads, and rows, the key the plain reply uses.
  if (paging.datatable) {
    return routing::_json(json{{"status", true},       {"cliente", cliente},      {"data_inicio", period.data_inicio},
                               {"data_fim", period.data_fim}, {"draw", paging.draw}, {"recordsTotal", total},
                               {"recordsFiltered", filtered}, {"data", rows},        {"rows", rows},
                               {"total_rows", filtered},      {"total_pages", pages}, {"page", paging.page},
                               {"page_size", paging.page_size}});
  }
  return routing::_json(json{{"status", true},        {"cliente", cliente}, {"data_inicio", period.data_inicio},
                             {"data_fim", period.data_fim}, {"rows", rows},       {"total_rows", filtered},
                             {"total_pages", pages},  {"page", paging.page}, {"page_size", paging.page_size}});
}

}  // namespace quorvel::web
