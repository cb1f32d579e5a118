/*
 * Builds the one statement that summarises the month and folds its rows into three JSON payloads.
 * _filter_clause gives a WHERE text with its parameters, _summary_query places that text after the
 * source SQL, and _assemble_summary sorts the returned rows by their section column. The source
 * SQL comes first in the statement, so its parameters must be bound before those of the filter.
 * Breakdown values and filters use matching expressions, which lets a chart's value come back as a
 * filter. The assembly passes over the option rows.
 */
#include "timesheet/summary.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "timesheet/vocabulary.hpp"
#include "vaccination/search.hpp"

namespace quorvel::timesheet {

namespace {

// A day such as 20240305 is compared as the text 05/03/2024. on_alias repeats the format for the
// compacted rows, and the two must stay alike for a chart's day to work as a filter.
constexpr const char* DAY_TEXT = "TO_CHAR(TO_DATE(day::TEXT, 'YYYYMMDD'), 'DD/MM/YYYY')";

std::string label_column(std::string_view key) {
  if (key == "unidade") return "unit_label";
  if (key == "equipe") return "team_label";
  if (key == "cbo") return "cbo_label";
  return "";
}

// The expression over the compacted rows (alias c).
std::string on_alias(std::string_view key, bool label) {
  if (key == "dia") return "TO_CHAR(TO_DATE(c.day::TEXT, 'YYYYMMDD'), 'DD/MM/YYYY')";
  if (label) {
    if (key == "profissional") return "c.professional_name";
    if (!label_column(key).empty()) return "c." + label_column(key);
  }
  return "c." + filter_column(key);
}

long long as_int(const json& row, const char* key) {
  if (!row.contains(key) || row[key].is_null()) return 0;
  const json& v = row[key];
  if (v.is_number()) return v.get<long long>();
  return common::whole_number(v).value_or(0);
}

std::optional<std::string> opt_text(const json& row, const char* key) {
  if (!row.contains(key) || row[key].is_null()) return std::nullopt;
  return common::to_text(row[key]);
}

// The date is YYYYMMDD: 20240201 gives year 2024 and month 2, hence 29 days. The month must be 1
// to 12, since it indexes the table.
int days_in_month(long long first) {
  const int y = static_cast<int>(first / 10000), m = static_cast<int>(first / 100 % 100);
  static const int LENGTH[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : LENGTH[m - 1];
}

// These names are both the columns of the statement and the keys of the JSON. Their positions pair
// with MEASURE_LABELS and with the totals array of _assemble_summary, so the three change
// together.
const char* const MEASURES[] = {"production", "daily_distinct", "monthly_distinct", "repeated"};
const char* const MEASURE_LABELS[] = {"Total de produção", "Atendimentos distintos por dia",
                                      "Pacientes distintos no mês", "Outras fichas da pessoa no mês"};

}  // namespace

std::string filter_column(std::string_view key) {
  if (key == "profissional") return "professional_id";
  if (key == "dia") return DAY_TEXT;
  if (key == "periodo") return "period_label";
  if (key == "tipo_ficha") return "type_label";
  if (key == "unidade") return "unit_value";
  if (key == "equipe") return "team_value";
  if (key == "cbo") return "cbo_value";
  return "";
}

// Different keys are joined by AND. Each "$?" is added together with its parameter, coded values
// before legacy ones, because the two are matched by position. For unidade with cnes:123 and Posto
// A the condition is ((unit_value) = ANY($?::TEXT[]) OR (unit_label) = ANY($?::TEXT[])), with two
// arrays bound.
FilterClause _filter_clause(const Filters& filters) {
  FilterClause out;
  std::vector<std::string> conditions;
  for (const auto& [key, values] : filters) {
    const auto prefix = code_prefix(key);
    if (prefix) {
      std::vector<std::string> coded, legacy;
      for (const auto& v : values) {
        (v.rfind(*prefix, 0) == 0 || v.rfind("label:", 0) == 0 ? coded : legacy).push_back(v);
      }
      std::vector<std::string> parts;
      if (!coded.empty()) {
        parts.push_back("(" + filter_column(key) + ") = ANY($?::TEXT[])");
        out.params.emplace_back(vaccination::text_array(coded));
      }
      if (!legacy.empty()) {
        parts.push_back("(" + label_column(key) + ") = ANY($?::TEXT[])");
        out.params.emplace_back(vaccination::text_array(legacy));
      }
      // Relies on the promise of Filters that a key has at least one value; with none, parts[0]
      // would be out of range.
      conditions.push_back("(" + (parts.size() == 2 ? parts[0] + " OR " + parts[1] : parts[0]) + ")");
    } else {
      conditions.push_back("(" + filter_column(key) + ") = ANY($?::TEXT[])");
      out.params.emplace_back(vaccination::text_array(values));
    }
  }
  for (const auto& c : conditions) out.where += (out.where.empty() ? "" : " AND ") + c;
  if (out.where.empty()) out.where = "TRUE";
  return out;
}

// raw stays the whole month and base is its filtered part; later steps read one or the other. The
// caller must continue the text with a comma and another CTE, or with the final SELECT.
std::string _filtered_cte(std::string_view source_sql, std::string_view where) {
  return "WITH raw AS (" + std::string(source_sql) + "), base AS (SELECT * FROM raw WHERE " + std::string(where) + ") ";
}

// The mode is checked but does not shape the SQL: the three rankings are computed together and
// _assemble_summary picks the measure. At least one dimension is needed, or the VALUES list would
// be empty.
std::string _summary_query(std::string_view source_sql, std::string_view where,
                           const std::vector<std::string>& dimensions, std::string_view mode) {
  if (!is_mode(mode)) throw common::InvalidValue("Tipo de visualização do ponto inválido.");
  std::string dims;
  for (const auto& key : dimensions) {
    // The order is key, label, value, as d(key, label, value) names them below. For profissional
    // the label is the name and the value is the id, so namesakes stay separate.
    dims += (dims.empty() ? "" : ", ") + std::string("(") + _literal(key) + ", " + on_alias(key, true) + ", " +
            on_alias(key, false) + ")";
  }
  // One rank beyond the limit is fetched, 201 for a limit of 200, so that this extra row can tell
  // the assembly that the list was cut.
  const std::string limit = std::to_string(BREAKDOWN_LIMIT + 1);
  // PostgreSQL's LEAST ignores NULL, which is the rank of a value whose distinct count is 0. A
  // value ranked 350 by production and 12 by daily patients has the best rank 12 and is sent.
  const std::string best = "LEAST(rank_production, rank_daily, rank_monthly)";
  // first_seen reads raw, so a patient's first record with a professional is the month's first
  // even when the filter hides it. Take a patient with two records on day 3 and one on day 9:
  // daily_distinct is 1 and 1, monthly_distinct 1 and 0, repeated 1 and 1. Filtered to day 9,
  // monthly_distinct stays 0. Records without patient_key count only in production. A breakdown's
  // daily_distinct counts combinations of professional, day and patient, so a patient seen by two
  // professionals in one day counts twice.
  return _filtered_cte(source_sql, where) +
         ", first_seen AS (SELECT DISTINCT ON (professional_id, patient_key) professional_id, patient_key,"
         " record_id AS first_record_id FROM raw WHERE patient_key IS NOT NULL"
         " ORDER BY professional_id, patient_key, day, record_id),"
         " compact_base AS (SELECT b.professional_id, b.professional_name, b.day, b.patient_key, b.type_label,"
         " b.period_label, b.unit_label, b.unit_value, b.team_label, b.team_value, b.cbo_label, b.cbo_value,"
         " COUNT(*) AS records, COUNT(*) FILTER (WHERE b.record_id = fs.first_record_id) AS first_records"
         " FROM base b LEFT JOIN first_seen fs ON fs.professional_id = b.professional_id"
         " AND fs.patient_key = b.patient_key GROUP BY 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12),"
         " patient_days AS (SELECT professional_id, day, patient_key, SUM(records) AS records,"
         " SUM(first_records) AS first_records FROM compact_base WHERE patient_key IS NOT NULL GROUP BY 1, 2, 3),"
         " production_stats AS (SELECT professional_id, day, MIN(professional_name) AS professional_name,"
         " SUM(records) AS production FROM compact_base GROUP BY 1, 2),"
         " distinct_stats AS (SELECT professional_id, day, COUNT(*) AS daily_distinct,"
         " SUM(first_records) AS monthly_distinct, SUM(records - first_records) AS repeated"
         " FROM patient_days GROUP BY 1, 2),"
         " calendar_stats AS (SELECT p.professional_id, p.day, p.professional_name, p.production,"
         " COALESCE(d.daily_distinct, 0) AS daily_distinct, COALESCE(d.monthly_distinct, 0) AS monthly_distinct,"
         " COALESCE(d.repeated, 0) AS repeated FROM production_stats p LEFT JOIN distinct_stats d"
         " ON d.professional_id = p.professional_id AND d.day = p.day),"
         " breakdown_patient_days AS (SELECT d.key, d.value, c.professional_id, c.day, c.patient_key,"
         " MIN(d.label) AS label, SUM(c.records) AS production, SUM(c.first_records) AS monthly_first"
         " FROM compact_base c CROSS JOIN LATERAL (VALUES " + dims + ") d(key, label, value)"
         " GROUP BY d.key, d.value, c.professional_id, c.day, c.patient_key),"
         " breakdown_raw AS (SELECT key, value, MIN(label) AS label, SUM(production) AS production,"
         " COUNT(*) FILTER (WHERE patient_key IS NOT NULL) AS daily_distinct, SUM(monthly_first) AS monthly_distinct"
         " FROM breakdown_patient_days GROUP BY key, value),"
         " breakdown_ranked AS (SELECT key, value, label, production, daily_distinct, monthly_distinct,"
         " ROW_NUMBER() OVER (PARTITION BY key ORDER BY production DESC, label) AS rank_production,"
         " CASE WHEN daily_distinct > 0 THEN ROW_NUMBER() OVER (PARTITION BY key, daily_distinct > 0"
         " ORDER BY daily_distinct DESC, label) END AS rank_daily,"
         " CASE WHEN monthly_distinct > 0 THEN ROW_NUMBER() OVER (PARTITION BY key, monthly_distinct > 0"
         " ORDER BY monthly_distinct DESC, label) END AS rank_monthly"
         " FROM breakdown_raw WHERE production > 0),"
         " option_compact AS (SELECT DISTINCT unit_value, unit_label, team_value, team_label, professional_id,"
         " professional_filter, cbo_value, cbo_label FROM raw),"
         " option_values AS (SELECT o.key, o.value, MIN(o.label) AS label FROM option_compact oc"
         " CROSS JOIN LATERAL (VALUES ('unidade', oc.unit_value, oc.unit_label), ('equipe', oc.team_value,"
         " oc.team_label), ('profissional', oc.professional_id, oc.professional_filter), ('cbo', oc.cbo_value,"
         " oc.cbo_label)) o(key, value, label) GROUP BY o.key, o.value)"
         " SELECT 'calendar'::TEXT AS section, professional_id AS key, professional_name AS label, day::INT AS day,"
         " production::BIGINT AS production, daily_distinct::BIGINT AS daily_distinct,"
         " monthly_distinct::BIGINT AS monthly_distinct, repeated::BIGINT AS repeated, NULL::BIGINT AS rank,"
         " NULL::TEXT AS filter_value FROM calendar_stats"
         " UNION ALL SELECT 'breakdown', key, label, NULL::INT, production::BIGINT, daily_distinct::BIGINT,"
         " monthly_distinct::BIGINT, NULL::BIGINT, " + best + "::BIGINT, value FROM breakdown_ranked WHERE " + best +
         " <= " + limit +
         " UNION ALL SELECT 'option', key, label, NULL::INT, NULL::BIGINT, NULL::BIGINT, NULL::BIGINT, NULL::BIGINT,"
         " NULL::BIGINT, value FROM option_values";
}

Assembled _assemble_summary(const db::Rows& rows, const Month& month, std::string_view mode,
                            const std::vector<std::string>& dimensions) {
  struct Professional {
    std::string name, key, folded;
    json days = json::object();
  };
  std::vector<Professional> professionals;
  // Holds positions rather than pointers, because the vector moves its elements as it grows. The
  // positions are valid only until the sort below.
  std::map<std::string, std::size_t> index;
  std::map<std::string, json> charts;
  std::map<std::string, bool> truncated;
  for (const auto& d : dimensions) {
    charts[d] = json::array();
    truncated[d] = false;
  }
  // Summed from the calendar rows alone. monthly_distinct falls on the day of the first record, so
  // its sum counts a patient once for each professional.
  long long totals[4] = {0, 0, 0, 0};
  for (const auto& row : rows) {
    const std::string section = opt_text(row, "section").value_or("");
    const std::string key = opt_text(row, "key").value_or("");
    if (section == "calendar") {
      auto it = index.find(key);
      if (it == index.end()) {
        const std::string name = opt_text(row, "label").value_or("");
        it = index.emplace(key, professionals.size()).first;
        professionals.push_back({name, key, common::casefold(name)});
      }
      json measures = json::object();
      for (int i = 0; i < 4; ++i) {
        const long long v = as_int(row, MEASURES[i]);
        measures[MEASURES[i]] = v;
        totals[i] += v;
      }
      professionals[it->second].days[std::to_string(as_int(row, "day"))] = std::move(measures);
    } else if (section == "breakdown" && charts.count(key)) {
      // The row of rank 201 sets the flag and is not shown. The rank is the best of three, so up
      // to 600 rows may remain for one dimension.
      if (as_int(row, "rank") > BREAKDOWN_LIMIT) {
        truncated[key] = true;
        continue;
      }
      const auto value = opt_text(row, "filter_value");
      const auto label = opt_text(row, "label");
      json chart = json::object();
      chart["label"] = _label_with_code(key, value, label);
      // Without a value the label becomes the filter text, which _filter_clause compares with the
      // label column for the coded dimensions.
      chart["filter_value"] = value && !value->empty() ? *value : label.value_or("");
      chart["total"] = as_int(row, std::string(mode).c_str());
      chart["production"] = as_int(row, "production");
      chart["daily_distinct"] = as_int(row, "daily_distinct");
      chart["monthly_distinct"] = as_int(row, "monthly_distinct");
      charts[key].push_back(std::move(chart));
    }
  }
  std::stable_sort(professionals.begin(), professionals.end(), [](const Professional& a, const Professional& b) {
    return a.folded != b.folded ? a.folded < b.folded : a.key < b.key;
  });
  json totals_values = json::object(), labels = json::object(), order = json::array();
  for (int i = 0; i < 4; ++i) {
    totals_values[MEASURES[i]] = totals[i];
    labels[MEASURES[i]] = MEASURE_LABELS[i];
    order.push_back(MEASURES[i]);
  }
  Assembled out;
  char month_text[48];
  std::snprintf(month_text, sizeof month_text, "%04lld-%02lld", month.first / 10000, month.first / 100 % 100);
  json days = json::array();
  // Lists the plain day numbers of the whole month, while the days inside a row are keyed by full
  // date, as 20240205, and exist only where there are records.
  for (int d = 1; d <= days_in_month(month.first); ++d) days.push_back(d);
  json calendar_rows = json::array();
  for (auto& p : professionals) {
    // Days in calendar order (the keys are eight-digit day keys).
    json ordered_days = json::object();
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.days.items()) keys.push_back(k);
    // ordered_json keeps insertion order, so the keys are sorted first and then inserted again; at
    // equal length, text order is date order.
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) ordered_days[k] = p.days[k];
    calendar_rows.push_back({{"professional", p.name}, {"professional_key", p.key}, {"days", std::move(ordered_days)}});
  }
  out.calendar = {{"month", month_text}, {"days", std::move(days)}, {"rows", std::move(calendar_rows)},
                  {"totals", totals_values}};
  out.totals = {{"values", totals_values}, {"labels", labels}, {"order", order}};
  out.breakdowns = json::array();
  for (const auto& d : dimensions) {
    // The rows are moved out of charts, so a dimension must not be listed twice.
    out.breakdowns.push_back({{"key", d},
                              {"label", std::string(dimension_label(d))},
                              {"kind", "value"},
                              {"group", "Ponto"},
                              {"truncated", truncated[d]},
                              {"rows", std::move(charts[d])}});
  }
  return out;
}

}  // namespace quorvel::timesheet
