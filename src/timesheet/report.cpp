/*
 * Builds the monthly time-sheet report and the value lists for its filters. Both entry points turn
 * loose JSON arguments into a month, a filter list and dimensions, then borrow a PEC connection,
 * fetch the cached metadata, compile the source SQL from it and run one query. Fetched rows are
 * shaped into JSON after the connection scope has closed. Bad input in build_report is refused
 * before any connection is opened. The one piece of shared state here is the view catalogue
 * function, kept behind its own mutex.
 */
#include "timesheet/report.hpp"

#include <algorithm>
#include <mutex>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "pec/client_settings.hpp"
#include "pec/pool.hpp"
#include "db/identifiers.hpp"
#include "timesheet/metadata.hpp"
#include "timesheet/vocabulary.hpp"
#include "vaccination/person.hpp"
#include "vaccination/search.hpp"

namespace quorvel::timesheet {

namespace {

using vaccination::Date;

// An empty string counts as not numeric, which keeps std::stoi from being called on text it would
// throw on.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Counts from the Monday of ISO week 1, the week that contains 4 January. For 2024-W10, 4 January
// is a Thursday, so week 1 starts on 1 January and 63 days later is 4 March.
std::optional<Date> iso_week_date(int year, int week, int weekday) {
  if (week < 1 || week > 53 || weekday < 1 || weekday > 7) return std::nullopt;
  const long jan4 = vaccination::days_of(Date{year, 1, 4});
  // Day 0 gives (0 + 7 + 3) % 7 + 1 = 4, Thursday; adding 7 keeps the remainder positive for days
  // before 1970.
  const long jan4_weekday = ((jan4 % 7) + 7 + 3) % 7 + 1;  // 1970-01-01 was a Thursday; Monday is 1
  const long monday1 = jan4 - (jan4_weekday - 1);
  const Date d = vaccination::date_of_days(monday1 + (week - 1) * 7 + (weekday - 1));
  if (week == 53) {
    // Only years whose week 53 exists.
    const Date next_week1 = vaccination::date_of_days(monday1 + 52 * 7);
    // 28 December is in the last ISO week of its year, so week 53 exists when its Monday is not
    // later than that. In 2020 that Monday is 28 December itself and passes; for 2021 it would be
    // 3 January 2022 and is refused.
    const long dec28 = vaccination::days_of(Date{year, 12, 28});
    if (vaccination::days_of(next_week1) > dec28) return std::nullopt;
  }
  return d;
}

// One bound: none for an absent or empty one.
std::optional<Date> read_bound(const json& value) {
  if (value.is_null()) return std::nullopt;
  std::string text = common::strip(common::to_text(value));
  if (text.empty()) return std::nullopt;
  // A bare month such as 2024-03 becomes 2024-03-01 and then takes the ordinary date path.
  if (text.size() == 7 && all_digits(text.substr(0, 4)) && text[4] == '-' && all_digits(text.substr(5, 2))) text += "-01";
  std::optional<Date> d;
  if (text.find('-') != std::string::npos) {
    if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
      d = vaccination::date_from_iso(text);
    } else if ((text.size() == 8 || text.size() == 10) && text[4] == '-' && text[5] == 'W' &&
               all_digits(text.substr(0, 4)) && all_digits(text.substr(6, 2)) &&
               (text.size() == 8 || (text[8] == '-' && all_digits(text.substr(9, 1))))) {
      // A week without a weekday stands for its Monday, so a week that spans two months counts for
      // the month of that Monday.
      d = iso_week_date(std::stoi(text.substr(0, 4)), std::stoi(text.substr(6, 2)),
                        text.size() == 10 ? text[9] - '0' : 1);
    }
  } else if (text.size() == 8 && all_digits(text)) {
    const int y = std::stoi(text.substr(0, 4)), m = std::stoi(text.substr(4, 2)), dd = std::stoi(text.substr(6, 2));
    if (vaccination::valid_date(y, m, dd)) d = Date{y, m, dd};
  }
  // Text of any other shape and impossible dates both leave d empty and end here, so a bad bound
  // is an error and is not treated as absent.
  if (!d) throw common::InvalidValue(std::string(MES_INVALIDO));
  return d;
}

// Tries 31 downwards until the calendar accepts the day, which leaves leap years to valid_date.
int month_length(int y, int m) {
  for (int d = 31; d >= 28; --d)
    if (vaccination::valid_date(y, m, d)) return d;
  return 28;
}

// Sets the statement timeout on the borrowed connection, so both queries in this file run under
// the same limit.
std::unique_ptr<pec::Emprestada> connect(std::string_view base, const db::Row& config) {
  pec::OpcoesAbrir options;
  options.statement_timeout_ms = STATEMENT_TIMEOUT_MS;
  return pec::abrir(db::safe_base_suffix(base), config, MODULO, options);
}

std::string text_of(const json& v) { return v.is_null() ? std::string() : common::to_text(v); }

// These four dimensions have a label column of their own; the others show the filter value itself
// as label.
std::string label_column_of(std::string_view key) {
  if (key == "profissional") return "professional_filter";
  if (key == "unidade") return "unit_label";
  if (key == "equipe") return "team_label";
  if (key == "cbo") return "cbo_label";
  return filter_column(key);
}

}  // namespace

// Either bound alone selects the month, the start wins when both are given, and today's month is
// used when neither is. The day within a bound does not matter: 2024-02-10 and 2024-02-20 both
// select February.
Month resolve_month(const json& start, const json& end) {
  const auto a = read_bound(start);
  const auto b = read_bound(end);
  if (a && b && (a->year != b->year || a->month != b->month)) throw common::InvalidValue(std::string(UM_MES));
  const Date chosen = a ? *a : b ? *b : vaccination::_today();
  // Dates are yyyymmdd numbers. February 2024 gives first = 20240201 and last = 20240201 - 1 + 29
  // = 20240229.
  const long long first = chosen.year * 10000LL + chosen.month * 100LL + 1;
  return Month{first, first - 1 + month_length(chosen.year, chosen.month)};
}

// Anything but an object means no filters. Unknown keys are skipped, while a filter on paciente
// throws even when its value is null or empty.
Filters normalize_filters(const json& raw) {
  Filters out;
  if (!raw.is_object()) return out;
  for (const auto& [key, value] : raw.items()) {
    if (key == "paciente") throw common::InvalidValue(std::string(SEM_FILTRO_PACIENTE));
    if (!is_dimension(key)) continue;
    // A single value is treated as a list of one, so the cleaning below has one path.
    const json list = value.is_array() ? value : json::array({value});
    std::vector<std::string> texts;
    for (const auto& e : list) {
      if (e.is_null()) continue;
      std::string t = common::strip(common::to_text(e));
      if (t.empty() || std::find(texts.begin(), texts.end(), t) != texts.end()) continue;
      texts.push_back(std::move(t));
    }
    // A filter with nothing left after trimming is dropped, so it does not restrict the report.
    if (texts.empty()) continue;
    // The limit applies after blanks and duplicates are removed, so these do not use up the 60
    // places.
    if (texts.size() > 60) texts.resize(60);
    out.emplace_back(key, std::move(texts));
  }
  return out;
}

json ponto_catalog_entry() {
  json dims = json::array();
  for (const auto& [key, label] : DIMENSIONS) {
    dims.push_back({{"key", key}, {"label", label}, {"group", "Ponto"}, {"kind", "value"}});
  }
  json entry = {{"key", "ponto"},
                {"label", "Relatório de ponto"},
                {"group", "Governança"},
                {"hint", "Produção e pessoas distintas do profissional principal por dia e mês."},
                {"unit", "registros"},
                {"periodo_por_ano", false},
                {"mes_independente", true},
                {"limite_meses", 1},
                {"dimensions", dims},
                {"default_dimensions", json(std::vector<std::string>(DEFAULT_DIMENSIONS.begin(), DEFAULT_DIMENSIONS.end()))},
                {"measures",
                 json::array({{{"key", "production"}, {"label", "Total de produção"}},
                              {{"key", "daily_distinct"}, {"label", "Atendimentos distintos por dia"}},
                              {{"key", "monthly_distinct"}, {"label", "Pacientes distintos no mês"}},
                              {{"key", "repeated"}, {"label", "Outras fichas da pessoa no mês"}}})},
                {"columns", json::array()}};
  return entry;
}

namespace {
// Function-local statics are built on first use, so a catalogue may be registered from another
// file's static initialiser.
std::mutex& catalogue_lock() {
  static std::mutex m;
  return m;
}
std::function<json()>& catalogue_slot() {
  static std::function<json()> f;
  return f;
}
}  // namespace

// An empty function brings back the built-in catalogue with the ponto entry alone.
void set_view_catalog(std::function<json()> catalogue) {
  std::lock_guard<std::mutex> guard(catalogue_lock());
  catalogue_slot() = std::move(catalogue);
}

json view_catalog() {
  std::function<json()> catalogue;
  {
    std::lock_guard<std::mutex> guard(catalogue_lock());
    // The function is copied under the lock and called outside it, so a catalogue that itself
    // calls set_view_catalog cannot deadlock.
    catalogue = catalogue_slot();
  }
  return catalogue ? catalogue() : json::array({ponto_catalog_entry()});
}

// Resolves the arguments, runs one query and splits its rows: _assemble_summary receives them all,
// and the option rows also fill the filter lists.
json build_report(std::string_view base, const ReportArgs& a) {
  const Month month = resolve_month(a.start, a.end);
  const Filters filters = normalize_filters(a.filters);
  if (a.table_only || !common::strip(text_of(a.search)).empty()) throw common::InvalidValue(std::string(SO_QUANTIDADES));
  std::string mode = common::strip(text_of(a.mode));
  if (mode.empty()) mode = "production";
  if (!is_mode(mode)) throw common::InvalidValue(std::string(MODO_INVALIDO));
  std::vector<std::string> dimensions;
  if (a.dimensions.is_array()) {
    for (const auto& d : a.dimensions) {
      const std::string k = text_of(d);
      // Unknown and repeated dimensions are skipped without an error, and the order of the request
      // is kept.
      if (is_dimension(k) && std::find(dimensions.begin(), dimensions.end(), k) == dimensions.end()) dimensions.push_back(k);
    }
  }
  if (dimensions.empty()) dimensions.assign(DEFAULT_DIMENSIONS.begin(), DEFAULT_DIMENSIONS.end());

  const db::Row config = pec::esus_config(json(std::string(base)));
  db::Rows rows;
  CompiledSources compiled;
  {
    // The inner scope ends the lease once the rows are fetched, so the connection is not held
    // during assembly.
    vaccination::Lease lease(connect(base, config));
    pec::Cursor cur = lease->cursor();
    const Metadata metadata = _metadata_cached(cur, base, config);
    compiled = _compile_sources(metadata, month, a.allowed_ines, IdentityLevel::full);
    const FilterClause clause = _filter_clause(filters);
    db::Params params = compiled.params;
    // Source parameters come before filter parameters, the same order in which the two SQL pieces
    // are handed to the query builder.
    params.insert(params.end(), clause.params.begin(), clause.params.end());
    rows = cur.execute(number_placeholders(_summary_query(compiled.source_sql, clause.where, dimensions, mode)), params)
               .fetchall();
  }
  Assembled assembled = _assemble_summary(rows, month, mode, dimensions);

  json options = json::object();
  // Each filter key starts with an empty list, so the client finds it even when no row offers a
  // value.
  for (auto k : FILTER_KEYS) options[std::string(k)] = json::array();
  for (const auto& row : rows) {
    if (row.value("section", "") != "option") continue;
    const std::string key = text_of(row["key"]);
    // Rows for a key outside FILTER_KEYS or without a value cannot be offered as a filter and are
    // left out.
    if (!options.contains(key) || row["filter_value"].is_null()) continue;
    const std::string value = text_of(row["filter_value"]);
    std::optional<std::string> label;
    if (!row["label"].is_null()) label = text_of(row["label"]);
    options[key].push_back({{"value", value}, {"label", _label_with_code(key, value, label)}});
  }
  for (auto& [key, list] : options.items()) {
    std::vector<json> items(list.begin(), list.end());
    // Sorts by label without regard to case, then by value, so entries with the same label keep a
    // fixed order between calls.
    std::stable_sort(items.begin(), items.end(), [](const json& x, const json& y) {
      const std::string lx = common::casefold(x["label"].get<std::string>());
      const std::string ly = common::casefold(y["label"].get<std::string>());
      return lx != ly ? lx < ly : x["value"].get<std::string>() < y["value"].get<std::string>();
    });
    list = json(items);
  }

  json filters_out = json::object();
  for (const auto& [k, v] : filters) filters_out[k] = v;
  json out = json::object();
  out["status"] = true;
  out["view"] = "ponto";
  out["view_label"] = "Relatório de ponto";
  out["unit"] = "registros";
  out["period"] = {{"start", month.first}, {"end", month.last}};
  out["mode"] = mode;
  out["filters"] = std::move(filters_out);
  out["dimensions"] = dimensions;
  out["totals"] = std::move(assembled.totals);
  out["breakdowns"] = std::move(assembled.breakdowns);
  out["calendar"] = std::move(assembled.calendar);
  out["table"] = nullptr;
  out["options"] = std::move(options);
  out["available_sources"] = compiled.available;
  out["missing_sources"] = compiled.missing;
  out["catalog"] = a.include_catalog ? view_catalog() : json::array();
  return out;
}

// Lists up to 60 values of one dimension with their row counts, narrowed by the other filters and
// an optional search term.
json build_filter_options(std::string_view base, const OptionsArgs& a) {
  const std::string dimension = text_of(a.dimension);
  json out = {{"status", true}, {"dimension", a.dimension}, {"options", json::array()}};
  // An unknown dimension returns an empty list before the month is read, so a malformed month
  // raises no error in that case. The check also guards the column names pasted into the SQL
  // below.
  if (!is_dimension(dimension)) return out;
  const Month month = resolve_month(a.start, a.end);
  Filters filters = normalize_filters(a.filters);
  // The dimension's own filter is removed; otherwise, with one team already chosen, the team list
  // would offer just that team.
  filters.erase(std::remove_if(filters.begin(), filters.end(), [&](const auto& f) { return f.first == dimension; }),
                filters.end());
  // The professional identity level is requested when the professional is listed or filtered on,
  // and none otherwise.
  const bool professional = dimension == "profissional" ||
                            std::any_of(filters.begin(), filters.end(), [](const auto& f) { return f.first == "profissional"; });
  const db::Row config = pec::esus_config(json(std::string(base)));
  db::Rows rows;
  {
    vaccination::Lease lease(connect(base, config));
    pec::Cursor cur = lease->cursor();
    const Metadata metadata = _metadata_cached(cur, base, config);
    const CompiledSources compiled = _compile_sources(metadata, month, a.allowed_ines,
                                                      professional ? IdentityLevel::professional : IdentityLevel::none);
    const FilterClause clause = _filter_clause(filters);
    db::Params params = compiled.params;
    params.insert(params.end(), clause.params.begin(), clause.params.end());
    const std::string value_column = filter_column(dimension);
    const std::string label_column = label_column_of(dimension);
    // Grouping is by value alone, so MIN picks one label when the same value appears with several.
    std::string sql = _filtered_cte(compiled.source_sql, clause.where) + "SELECT " + value_column +
                      " AS filter_value, MIN(" + label_column + ") AS label, COUNT(*) AS total FROM base WHERE " +
                      value_column + " IS NOT NULL";
    const std::string term = common::cut(common::strip(text_of(a.term)), 80);
    if (!term.empty()) {
      const std::string pattern = "%" + term + "%";
      // The term may match the label or the value. Each has its own $? marker, hence the pattern
      // is bound twice, after the source and filter parameters.
      sql += " AND ((" + label_column + ") ILIKE $? OR (" + value_column + ") ILIKE $?)";
      params.emplace_back(pattern);
      params.emplace_back(pattern);
    }
    // The most frequent values come first, with the label settling equal counts, so the cut at 60
    // drops the rarest.
    sql += " GROUP BY 1 ORDER BY 3 DESC, 2 LIMIT 60";
    rows = cur.execute(number_placeholders(sql), params).fetchall();
  }
  for (const auto& row : rows) {
    out["options"].push_back({{"label", row["label"]},
                              {"filter_value", row["filter_value"]},
                              {"total", row["total"].is_number() ? row["total"].get<long long>() : 0}});
  }
  return out;
}

}  // namespace quorvel::timesheet
