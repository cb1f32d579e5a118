/*
 * Validates the period and filters of a request, builds parameterised SQL from them and reads
 * survey data with it. Dates go through one parser, iso_day, and the accepted text then gains the
 * day bounds that the queries compare with. Values enter the attendance statement through
 * SqlParams, which hands back the placeholder of each, so text and values stay in step. The
 * attendance rows arrive in batches from a PostgreSQL cursor and go to a callback or into a
 * vector. Separately, the code merges the client's integration record with a stored e-SUS
 * connection and tests the page permission.
 */
#include "web/surveys/scope.hpp"

#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <stdexcept>

#include "auth/access.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "indicators/engine/calendar.hpp"
#include "messaging/runtime/values.hpp"
#include "messaging/surveys/schema.hpp"
#include "pec/secrets.hpp"
#include "routing/route_core.hpp"
#include "web/admin/branding.hpp"
#include "web/admin/sisreg_report.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;
namespace chr = std::chrono;

// Cuts the label at its first bar, as _satisfaction_professional_name does in C++: 'ANA | 12'
// gives 'ANA'. A null label gives '' here, without the default text. The column has no alias, so
// the expression suits statements that read one table.
const char* const PROFESSIONAL_NAME_SQL = "TRIM(SPLIT_PART(COALESCE(profissional_nome, ''), '|', 1))";

// Month and day may have one digit, so "2024-3-5" passes; surrounding blanks or a time part do
// not.
std::optional<chr::year_month_day> iso_day(const std::string& text) {
  static const std::regex day(R"(^(\d{4})-(\d{1,2})-(\d{1,2})$)");
  std::smatch m;
  if (!std::regex_match(text, m, day)) return std::nullopt;
  const chr::year_month_day ymd{chr::year{std::stoi(m[1])}, chr::month{static_cast<unsigned>(std::stoi(m[2]))},
                                chr::day{static_cast<unsigned>(std::stoi(m[3]))}};
  // The pattern checks only the shape; ok() refuses days such as 2024-02-30. Year 0 is valid for
  // chrono, hence its own test.
  if (!ymd.ok() || static_cast<int>(ymd.year()) < 1) return std::nullopt;
  return ymd;
}

// A missing key, a null and a record that is not an object all read as "", so callers need a
// single emptiness test.
std::string field_text(const json& record, const char* key) {
  if (!record.is_object() || !record.contains(key) || record[key].is_null()) return "";
  const json& v = record[key];
  return v.is_string() ? v.get<std::string>() : common::to_text(v);
}

// Outside a migration only the installed schema is checked.
void reporting_columns_guard() {
  messaging::_ensure_satisfaction_reporting_columns();
  db::require_current_schema();
}

// DISTINCT applies to the four columns together, so one unit returns once per combination and the
// caller must still remove duplicates per column. The table and period expression are pasted in as
// SQL and must be literals from the code.
std::string options_query(const char* table, const char* period_expression, bool with_period) {
  std::string sql =
      "SELECT DISTINCT COALESCE(NULLIF(TRIM(unidade_nome), ''), '') AS unidade_nome, "
      "COALESCE(NULLIF(TRIM(equipe_nome), ''), '') AS equipe_nome, "
      "COALESCE(NULLIF(TRIM(profissional_cargo), ''), '') AS profissional_cargo, " +
      std::string(PROFESSIONAL_NAME_SQL) + " AS profissional_nome FROM public." + table +
      " WHERE integration_name = $1";
  // Without the period the statement has only $1, so it must be run with the client alone;
  // period_expression is then ignored.
  if (with_period) {
    sql += std::string(" AND ") + period_expression + " >= $2::timestamp AND " + period_expression + " <= $3::timestamp";
  }
  return sql;
}

// The statement of the completed attendances and its parameters.
std::string attendances_sql(const std::string& cliente, const std::string& from, const std::string& to,
                            const SatisfactionFilters& f, SqlParams& params, bool counted_only) {
  // Each add returns the number of the value it has just stored, so a placeholder matches its
  // value whatever order the operands are evaluated in.
  std::string where = "integration_name = " + params.add(cliente) + " AND atendimento_data >= " + params.add(from) +
                      "::timestamp AND atendimento_data <= " + params.add(to) + "::timestamp";
  const std::pair<const char*, const std::string*> filters[] = {{"unidade_nome", &f.unidade},
                                                                {"equipe_nome", &f.equipe},
                                                                {"profissional_cargo", &f.cargo},
                                                                {PROFESSIONAL_NAME_SQL, &f.profissional}};
  // An empty filter adds neither a condition nor a parameter. With only unidade and cargo set,
  // they take $4 and $5 after the client and the two dates.
  for (const auto& [expression, value] : filters) {
    if (!value->empty()) where += " AND " + _satisfaction_text_filter_sql(expression, params.add(*value));
  }
  // Both statements share the same conditions and order, so the short one yields the same
  // attendances with fewer columns. The id settles the order of rows with equal dates.
  if (counted_only) {
    return "SELECT event_id AS atendimento_id, paciente_nome, " + std::string(PROFESSIONAL_NAME_SQL) +
           " AS profissional_nome, unidade_nome, atendimento_data FROM public.wpp_satisfaction_events WHERE " + where +
           " ORDER BY atendimento_data DESC, id DESC";
  }
  return "SELECT event_id AS atendimento_id, agendado_id, paciente_id, paciente_nome, paciente_cpf, paciente_cns, "
         "telefone, " +
         std::string(PROFESSIONAL_NAME_SQL) +
         " AS profissional_nome, profissional_cargo, equipe_nome, nu_ine, unidade_nome, nu_cnes, atendimento_data, "
         "atendimento_data AS dt_fim, 4 AS st_atend, status_atendimento, source_type AS origem_satisfacao "
         "FROM public.wpp_satisfaction_events WHERE " +
         where + " ORDER BY atendimento_data DESC, id DESC";
}

// Rows asked for per FETCH, and also the size that tells a full batch from the last one.
constexpr int CURSOR_BATCH = 2000;

}  // namespace

// Keeps the order of the add calls, which is the order of the placeholders. Call it after the last
// add, since it copies the values held at that moment.
db::Params SqlParams::bound() const {
  db::Params out;
  for (const json& v : values_) out.push_back(db::Param::from_json(v));
  return out;
}

// The number is the size after the push, so the first value is "$1". A repeated value gets a new
// number.
std::string SqlParams::add(json value) {
  values_.push_back(std::move(value));
  return "$" + std::to_string(values_.size());
}

bool _valid_iso_date(const json& value) {
  const std::string text = value.is_null() ? "" : (value.is_string() ? value.get<std::string>() : common::to_text(value));
  return iso_day(text).has_value();
}

// Counts end minus start in calendar days: 2024-02-28 to 2024-03-01 is 2, through the leap day.
// The result is negative when the end comes first.
long long _days_between_iso(const std::string& start, const std::string& end) {
  const auto a = iso_day(start), b = iso_day(end);
  if (!a || !b) throw std::invalid_argument("data invalida");
  return (chr::sys_days(*b) - chr::sys_days(*a)).count();
}

// Both dates are checked before they are subtracted; otherwise _days_between_iso would throw its
// own text in place of the message that names the wrong date.
SatisfactionPeriod _satisfaction_period(const http::Params& params) {
  const chr::year_month_day today = indicators::today_local();
  const std::string default_start = indicators::iso_date(chr::year_month_day{today.year(), today.month(), chr::day{1}});
  // On 10 February 2024 the defaults are 2024-02-01 and 2024-02-29. Each date falls back
  // separately, so a request may give just one.
  const std::string default_end = indicators::iso_date(chr::year_month_day{today.year() / today.month() / chr::last});
  auto read = [&](const char* key, const std::string& fallback) {
    const auto v = params.get(key);
    // The fallback is chosen before trimming: an absent or empty field takes the default, while
    // one made of blanks becomes "" and is refused as invalid.
    return common::strip(v && !v->empty() ? *v : fallback);
  };
  SatisfactionPeriod p;
  p.data_inicio = read("data_inicio", default_start);
  p.data_fim = read("data_fim", default_end);
  if (!_valid_iso_date(p.data_inicio)) throw common::InvalidValue("Data inicial invalida.");
  if (!_valid_iso_date(p.data_fim)) throw common::InvalidValue("Data final invalida.");
  if (_days_between_iso(p.data_inicio, p.data_fim) < 0) {
    throw common::InvalidValue("A data final nao pode ser menor que a inicial.");
  }
  // The queries compare with >= and <=, so both bounds are included and a period may start and end
  // on the same day.
  p.data_inicio_ts = p.data_inicio + " 00:00:00";
  p.data_fim_ts = p.data_fim + " 23:59:59";
  return p;
}

// Carries the full set of keys with empty lists and zero counts, so a reader can use it like a
// filled answer. The average and the NPS are null, because an NPS of 0 is a real result.
json _satisfaction_empty_payload(const std::string& cliente, const std::string& data_inicio,
                                 const std::string& data_fim) {
  return json{{"status", true},
              {"cliente", cliente},
              {"data_inicio", data_inicio},
              {"data_fim", data_fim},
              {"satisfaction_active", false},
              {"load_error", ""},
              {"summary",
               {{"total", 0},
                {"sent", 0},
                {"responded", 0},
                {"pending", 0},
                {"failed", 0},
                {"expired", 0},
                {"not_sent", 0},
                {"response_rate", 0},
                {"avg_score", nullptr},
                {"nps", nullptr},
                {"promoters", 0},
                {"neutrals", 0},
                {"detractors", 0}}},
              {"daily", json::array()},
              {"monthly", json::array()},
              {"units", json::array()},
              {"professionals", json::array()},
              {"rows", json::array()},
              {"unit_options", json::array()},
              {"team_options", json::array()},
              {"role_options", json::array()},
              {"professional_options", json::array()}};
}

// Null, false, zero and "" all count as no name, so texts such as "false" or "0" never appear as a
// professional.
std::string _satisfaction_professional_name(const json& value) {
  const bool empty = value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
                     (value.is_number() && value.get<double>() == 0.0) ||
                     (value.is_string() && value.get_ref<const std::string&>().empty());
  std::string text = empty ? "" : common::strip(value.is_string() ? value.get<std::string>() : common::to_text(value));
  // The part before the bar is trimmed again: "ANA | 12" gives "ANA", and "| 12" leaves nothing
  // and takes the default text.
  if (const auto bar = text.find('|'); bar != std::string::npos) text = common::strip(text.substr(0, bar));
  return text.empty() ? "Profissional nao informado" : text;
}

// Case and outer blanks are ignored on both sides, and a null column compares as ''. The
// expression enters the SQL as it stands, so it must come from the code and not from a request.
std::string _satisfaction_text_filter_sql(const std::string& expression, const std::string& placeholder) {
  return "LOWER(TRIM(COALESCE(" + expression + ", ''))) = LOWER(TRIM(" + placeholder + "))";
}

SatisfactionFilters satisfaction_filters(const http::Params& params) {
  auto read = [&](const char* key) { return common::strip(params.value(key)); };
  // The values fill the struct by position and are all strings, so a changed order would compile
  // and filter the wrong columns.
  return {read("unidade"), read("equipe"), read("cargo"), read("profissional")};
}

// Offers the values found in the period, from both tables where they exist. If the period has
// none, it falls back to all dates so that the lists still have choices.
json _satisfaction_filter_options(const std::string& cliente, const std::string& data_inicio_ts,
                                  const std::string& data_fim_ts) {
  reporting_columns_guard();
  const bool events = db::table_exists("wpp_satisfaction_events");
  const bool surveys = db::table_exists("wpp_satisfaction_surveys");
  const db::Params period = {cliente, data_inicio_ts, data_fim_ts};
  const db::Params all_time = {cliente};
  db::Rows rows;
  auto add = [&](const db::Rows& more) { rows.insert(rows.end(), more.begin(), more.end()); };
  if (events) add(db::fetch_all(options_query("wpp_satisfaction_events", "atendimento_data", true), period));
  if (surveys) {
    add(db::fetch_all(options_query("wpp_satisfaction_surveys", "COALESCE(atendimento_data, created_at)", true),
                      period));
  }
  // The emptiness test is repeated on the next line, so the surveys of all dates are read only
  // when the events gave nothing either.
  if (rows.empty() && events) add(db::fetch_all(options_query("wpp_satisfaction_events", "", false), all_time));
  if (rows.empty() && surveys) add(db::fetch_all(options_query("wpp_satisfaction_surveys", "", false), all_time));
  const std::pair<const char*, const char*> lists[] = {{"unit_options", "unidade_nome"},
                                                       {"team_options", "equipe_nome"},
                                                       {"role_options", "profissional_cargo"},
                                                       {"professional_options", "profissional_nome"}};
  json out = json::object();
  for (const auto& [name, column] : lists) {
    // The set removes the repeats left by the combined DISTINCT and sorts by byte value, so
    // capitals come before small letters.
    std::set<std::string> values;
    for (const auto& row : rows) {
      const std::string v = field_text(row, column);
      if (!common::strip(v).empty()) values.insert(v);
    }
    out[name] = json(std::vector<std::string>(values.begin(), values.end()));
  }
  return out;
}

// Returns "" on success and also when the events table does not exist, in which case on_record is
// never called. Only a blank client gives an error text.
std::string for_each_completed_attendance(const std::string& cliente_raw, const std::string& data_inicio_ts,
                                          const std::string& data_fim_ts, const SatisfactionFilters& filters,
                                          const std::function<void(const json&)>& on_record, bool counted_only) {
  const std::string cliente = common::strip(cliente_raw);
  if (cliente.empty()) return "Cliente nao identificado para pesquisa de satisfacao.";
  reporting_columns_guard();
  if (!db::table_exists("wpp_satisfaction_events")) return "";
  SqlParams params;
  const std::string sql = attendances_sql(cliente, data_inicio_ts, data_fim_ts, filters, params, counted_only);
  // A PostgreSQL cursor declared without HOLD lives only within its transaction, so declare,
  // fetches and close stay together in this callback.
  db::cursor([&](db::Cursor& cur) {
    cur.execute("DECLARE quorvel_survey_attendances NO SCROLL CURSOR FOR " + sql, params.bound());
    const std::string fetch = "FETCH FORWARD " + std::to_string(CURSOR_BATCH) + " FROM quorvel_survey_attendances";
    while (true) {
      const db::Rows batch = cur.execute(fetch).fetchall();
      for (const json& row : batch) on_record(row);
      // A batch that is not full is the last: 4500 rows come as 2000, 2000 and 500. Exactly 4000
      // rows need a third, empty fetch to end the loop.
      if (batch.size() < static_cast<std::size_t>(CURSOR_BATCH)) break;
    }
    cur.execute("CLOSE quorvel_survey_attendances");
  });
  return "";
}

CompletedAttendances _satisfaction_completed_attendances(const std::string& cliente, const std::string& data_inicio_ts,
                                                         const std::string& data_fim_ts,
                                                         const SatisfactionFilters& filters) {
  CompletedAttendances out;
  out.error = for_each_completed_attendance(cliente, data_inicio_ts, data_fim_ts, filters,
                                            [&](const json& row) { out.rows.push_back(row); });
  return out;
}

// Starts from the stored integration row and fills gaps from the context, then looks for a
// connection only when the URL or user is blank. Each early exit returns what was gathered so far,
// or none if that is nothing.
std::optional<json> _satisfaction_integration_for_context(const json& context, const std::string& cliente) {
  json record = json::object();
  if (auto row = _wpp_integration(cliente)) record = *row;
  std::string base_text = field_text(context, "base_suffix");
  if (base_text.empty()) base_text = field_text(context, "base");
  const std::string suffix = db::safe_base_suffix(base_text);
  // Drops leading underscores, so "_abc" becomes "abc". A suffix that is empty or all underscores
  // gives "", and no base is added.
  const std::string bare = suffix.substr(suffix.find_first_not_of('_') == std::string::npos
                                             ? suffix.size()
                                             : suffix.find_first_not_of('_'));
  if (!bare.empty()) {
    // Only absent keys are filled; a key that is present keeps its value, even a null.
    if (!record.contains("client_base")) record["client_base"] = bare;
    if (!record.contains("base")) record["base"] = bare;
  }
  // The code is optional: if reading it throws, the record simply goes on without co_ibge.
  try {
    const std::string code = routing::detail::_context_co_ibge(context);
    if (!code.empty() && !record.contains("co_ibge")) record["co_ibge"] = code;
  } catch (const std::exception&) {
  }
  auto result = [&]() -> std::optional<json> {
    if (record.empty()) return std::nullopt;
    return record;
  };
  if (!common::strip(field_text(record, "esus_url")).empty() && !common::strip(field_text(record, "esus_user")).empty()) {
    return record;
  }
  const std::string table = db::client_table_name("rl_integrador", suffix);
  if (!db::table_exists(table)) return result();
  // A table name cannot be a bound parameter, so it passes through safe_identifier and quote_ident
  // before it joins the text.
  const auto row = db::fetch_one("SELECT * FROM public." + db::quote_ident(db::safe_identifier(table)) +
                                 " WHERE descricao = 'e-SUS APS' LIMIT 1");
  if (!row || !_conn_bool(row->value("active", json(false)))) return result();
  const std::string host = common::strip(field_text(*row, "host"));
  std::string port = common::strip(field_text(*row, "port"));
  if (port.empty()) port = "5432";
  const std::string dbname = common::strip(field_text(*row, "dbname"));
  const std::string user = common::strip(field_text(*row, "username"));
  // Port and sslmode have defaults, but host, database and user do not; without one of them the
  // record is returned with no new connection.
  if (host.empty() || dbname.empty() || user.empty()) return result();
  std::string sslmode = common::strip(field_text(*row, "sslmode"));
  if (sslmode.empty()) sslmode = "prefer";
  // URL, user and password are replaced together, so a record that held only one of them does not
  // mix two sources.
  record["name"] = cliente;
  record["esus_url"] =
      "jdbc:postgresql://" + host + ":" + port + "/" + dbname + "?sslmode=" + messaging::_percent_encoded(sslmode);
  record["esus_user"] = user;
  record["esus_password"] = pec::senha_pec(*row);
  return record;
}

// One match is enough: the permission may be held under the key or under the title, with or
// without accents.
bool _pesquisa_satisfacao_access(const json& context) {
  return auth::can_access(context, "pesquisa_satisfacao") ||
         auth::can_access(context, "Pesquisa de Satisfacao", "pesquisa_satisfacao") ||
         auth::can_access(context, "Pesquisa de Satisfação", "pesquisa_satisfacao");
}

}  // namespace quorvel::web

namespace quorvel::web {

}  // namespace quorvel::web
