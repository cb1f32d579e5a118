/*
 * Turns the stored eMulti rows into monthly results per team and serves the dashboard built on
 * them. The rebuild joins nominal rows to the months whose window covers them, aggregates by month
 * and team, then replaces the matching rows of the aggregate table. For M2 it first refreshes the
 * marks on plain actions that were also recorded as shared. The dashboard takes its results from
 * the aggregate table and goes to the nominal table for record counts and micro areas, so it shows
 * new figures only after a rebuild. Both sides treat a report other than M1 as M2.
 */
#include "indicators/emulti/results.hpp"

#include <cstdlib>
#include <map>
#include <tuple>

#include "common/text.hpp"
#include "indicators/emulti/catalogue.hpp"
#include "indicators/emulti/queries.hpp"
#include "indicators/engine/batch_writer.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/nominal/list.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// Falsy values and values that common::whole_number refuses both become 0, so a null count from
// the database reaches the JSON as 0.
std::int64_t as_int(const ordered_json& v) {
  if (!json::truthy(v)) return 0;
  auto n = common::whole_number(v);
  return n ? *n : 0;
}

// The person key of a nominal row `a` in the aggregates.
std::string person_key_sql(bool m2, const std::string& a = "n") {
  // The prefix keeps the identifier spaces apart: citizen 57 becomes 'cid:57' and the fact-table
  // citizen 57 becomes 'pec:57', which are two people. The order of the branches decides which
  // identifier wins when a row has several. The pattern turns down '0', leading zeros and
  // non-digits.
  std::string cid = "CASE WHEN COALESCE(" + a + ".detalhes->>'co_cidadao', '') ~ '^[1-9][0-9]*$' THEN 'cid:' || (" + a +
                    ".detalhes->>'co_cidadao') WHEN COALESCE(" + a + ".co_fat_cidadao_pec, 0) > 0 THEN 'pec:' || " + a +
                    ".co_fat_cidadao_pec ";
  // M2 falls back to an 11-digit CPF, then to a 15-digit CNS. The CASE has no ELSE, so a row with
  // none of these gets a NULL key and is never taken as a duplicate of another row.
  if (m2)
    return cid + "WHEN COALESCE(" + a + ".nu_cpf_cidadao, '') ~ '^[0-9]{11}$' THEN 'cpf:' || " + a +
           ".nu_cpf_cidadao WHEN COALESCE(" + a + ".nu_cns_cidadao, '') ~ '^[0-9]{15}$' THEN 'cns:' || " + a +
           ".nu_cns_cidadao END";
  return cid + "ELSE NULLIF(" + a + ".detalhes->>'pessoa_key', '') END";
}

// Builds two CTEs without the leading WITH, which the caller adds. Parameters: $1 quadrimestre, $2
// report, $3 and $4 the first and last date of the month series, $5 the months wanted, where an
// empty array means all of them.
std::string nominal_base_sql(const std::string& nominal, bool m2) {
  // A month's window is the month and the three before it. M1 counts from
  // the day after the same day four months before the month's end, as its
  // list does; M2's list is kept by competence month, so its window is made
  // of whole months (the same day four months before would add 31 May to
  // September's window and drop most of October from February's).
  const std::string window_start =
      m2 ? "(DATE_TRUNC('month', comp.competencia_fim) - INTERVAL '3 months')::DATE"
         : "(comp.competencia_fim - INTERVAL '4 months' + INTERVAL '1 day')::DATE";
  // The join repeats a nominal row once for each listed month whose window covers it: a row of 10
  // June counts in June, July, August and September. Only rows stored under quadrimestre $1 take
  // part, so the earlier months of a window count only as far as they are stored under that same
  // quadrimestre.
  return "comp AS (SELECT TO_CHAR(m, 'YYYY-MM') AS competencia, TO_CHAR(m, 'MM/YYYY') AS competencia_label, "
         "EXTRACT(MONTH FROM m)::INTEGER AS mes, EXTRACT(YEAR FROM m)::INTEGER AS ano, "
         "(DATE_TRUNC('month', m) + INTERVAL '1 month - 1 day')::DATE AS competencia_fim "
         "FROM generate_series($3::DATE, $4::DATE, INTERVAL '1 month') AS m), "
         "nominal_base AS (SELECT comp.competencia, comp.competencia_label, comp.mes, comp.ano, comp.competencia_fim, "
         "n.id, n.dt_registro, n.nu_cnes, n.no_unidade_saude, n.nu_ine, n.no_equipe, n.tipo_equipe, n.no_cidadao, "
         "n.nu_cpf_cidadao, n.nu_cns_cidadao, n.dt_nascimento, n.nu_cbo, n.tipo_registro, n.quantidade, "
         "n.is_numerador, n.is_denominador, " +
         person_key_sql(m2) +
         " AS pessoa_key, NULLIF(n.detalhes->>'grupo_key', '') AS grupo_key, "
         "NULLIF(n.detalhes->>'profissional_principal_key', '') AS profissional_principal_key "
         "FROM comp JOIN " +
         nominal +
         " n ON n.quadrimestre = $1 AND n.report = $2 AND n.dt_registro BETWEEN " + window_start +
         " AND comp.competencia_fim " +
         EMULTI_CBOS_NOVOS_NA_COMPETENCIA() + " WHERE (cardinality($5::TEXT[]) = 0 OR comp.competencia = ANY($5::TEXT[])))";
}

// Serves as both the select list and the GROUP BY of the two reports, so a column added here
// changes the grain of the aggregates. Rows without a team form a group of their own, which the
// rebuild drops.
const char* kMonthCols = "competencia, competencia_label, mes, ano, competencia_fim, nu_ine";

// The numerator counts rows and the denominator counts distinct people, so one person with three
// qualifying rows gives 3 over 1. A numerator row needs a name, a birth date and a well-formed CNS
// or CPF; the denominator asks for the name, the birth date and a person key.
std::string m1_select() {
  // Takes the value from the newest row of the group, so a team that was renamed shows its latest
  // name. The id settles ties within a day and keeps the choice stable between runs.
  auto latest = [](const char* c) {
    return std::string("(ARRAY_AGG(") + c + " ORDER BY dt_registro DESC NULLS LAST, id DESC))[1] AS " + c;
  };
  return std::string("SELECT ") + kMonthCols + ", " + latest("nu_cnes") + ", " + latest("no_unidade_saude") + ", " +
         latest("no_equipe") + ", " + latest("tipo_equipe") +
         ", COUNT(*) FILTER (WHERE is_numerador AND NULLIF(BTRIM(COALESCE(no_cidadao, '')), '') IS NOT NULL AND "
         "dt_nascimento IS NOT NULL AND (COALESCE(nu_cns_cidadao, '') ~ '^[0-9]{15}$' OR COALESCE(nu_cpf_cidadao, '') "
         "~ '^[0-9]{11}$')) AS numerador, COUNT(DISTINCT pessoa_key) FILTER (WHERE pessoa_key IS NOT NULL AND "
         "NULLIF(BTRIM(COALESCE(no_cidadao, '')), '') IS NOT NULL AND dt_nascimento IS NOT NULL) AS denominador "
         "FROM nominal_base GROUP BY " +
         kMonthCols;
}

// Opens with another CTE, so the caller must put a comma before it, whereas the M1 text follows
// after a space. The denominator leaves out a plain action that has a shared twin: with one plain
// and one shared record of quantity 1 for the same care, it adds 1 and not 2. Rows lacking the
// person, group or professional key cannot be matched and stay counted.
std::string m2_select() {
  return std::string("marcado AS (") + emulti_m2_marcacao_duplicatas_sql() + ") SELECT " + kMonthCols +
         ", MAX(nu_cnes) AS nu_cnes, MAX(no_unidade_saude) AS no_unidade_saude, MAX(no_equipe) AS no_equipe, "
         "MAX(tipo_equipe) AS tipo_equipe, COALESCE(SUM(quantidade) FILTER (WHERE is_numerador), 0) AS numerador, "
         "COALESCE(SUM(quantidade) FILTER (WHERE is_denominador AND NOT ((tipo_registro = 'ATENDIMENTO_INDIVIDUAL' "
         "AND pessoa_key IS NOT NULL AND profissional_principal_key IS NOT NULL AND tem_individual_compartilhado = 1) "
         "OR (tipo_registro = 'ATIVIDADE_COLETIVA' AND grupo_key IS NOT NULL AND profissional_principal_key IS NOT "
         "NULL AND tem_coletiva_compartilhada = 1))), 0) AS denominador FROM marcado GROUP BY " +
         kMonthCols;
}

// The order is a contract with the rebuild, which fills each row by position. A column added,
// moved or removed here needs the same change there.
const std::vector<BatchColumn>& aggregate_columns() {
  static const std::vector<BatchColumn> cols = {
      {"quadrimestre", "text"}, {"report", "text"},        {"report_label", "text"},      {"competencia", "text"},
      {"competencia_label", "text"}, {"mes", "integer"},   {"ano", "integer"},            {"competencia_inicio", "date"},
      {"competencia_fim", "date"}, {"nu_cnes", "text"},    {"no_unidade_saude", "text"},  {"nu_ine", "text"},
      {"no_equipe", "text"},    {"tipo_equipe", "text"},   {"numerador", "numeric"},      {"denominador", "numeric"},
      {"percentual", "numeric"}, {"classificacao", "text"}, {"nota_peso", "numeric"},     {"detalhes", "jsonb"}};
  return cols;
}

// Keeps a missing value as null, so the column holds NULL and not a text, while numbers and other
// values are written as text.
ordered_json text_or_null(const ordered_json& v) { return v.is_null() ? v : ordered_json(common::to_text(v)); }

}  // namespace

namespace {

// Each M2 row of the quadrimestres `$2` whose plain action was also recorded
// as shared: the same team, day, person or group and main professional.
// Null teams and days match each other, as in the aggregates' partitions.
std::string counted_as_shared_marks_sql(const std::string& nominal) {
  // The window looks for the twin type among the rows of the partition, and the type test outside
  // it limits the mark to the plain row. With one plain and one shared record in a partition, the
  // plain one gets TRUE and the shared one FALSE.
  auto shared_twin = [](const char* own, const char* key, const char* twin) {
    return std::string("(tipo_registro = '") + own + "' AND " + key + " IS NOT NULL AND profissional IS NOT NULL AND " +
           "BOOL_OR(tipo_registro = '" + twin + "') OVER (PARTITION BY quadrimestre, nu_ine, dt_registro, " + key +
           ", profissional))";
  };
  // IS DISTINCT FROM leaves rows with the right mark untouched, so the row count is the number of
  // marks changed and a second run over unchanged data gives 0. It also treats NULL as different
  // from FALSE, so undecided rows are settled as well.
  return "WITH keyed AS (SELECT n.id, n.quadrimestre, n.tipo_registro, n.nu_ine, n.dt_registro, "
         "n.contado_como_compartilhado AS stored, " +
         person_key_sql(true, "n") +
         " AS pessoa_key, NULLIF(n.detalhes->>'grupo_key', '') AS grupo_key, "
         "NULLIF(n.detalhes->>'profissional_principal_key', '') AS profissional FROM " +
         nominal +
         " n WHERE n.report = $1 AND n.quadrimestre = ANY($2::TEXT[])), "
         "marked AS (SELECT id, stored, COALESCE(" +
         shared_twin("ATENDIMENTO_INDIVIDUAL", "pessoa_key", "ATENDIMENTO_INDIVIDUAL_COMPARTILHADO") + " OR " +
         shared_twin("ATIVIDADE_COLETIVA", "grupo_key", "ATIVIDADE_COLETIVA_COMPARTILHADA") +
         ", FALSE) AS mark FROM keyed) UPDATE " + nominal +
         " t SET contado_como_compartilhado = m.mark FROM marked m WHERE t.id = m.id AND m.stored IS DISTINCT FROM "
         "m.mark";
}

std::int64_t mark_quadrimestres(db::Cursor& cur, const std::string& nominal, const std::vector<std::string>& quads) {
  if (quads.empty()) return 0;
  cur.execute(counted_as_shared_marks_sql(nominal), {std::string(EMULTI_M2), pg_text_array(quads)});
  return cur.rowcount();
}

}  // namespace

// Must run after the quadrimestre's nominal rows are in place, since the mark depends on the other
// rows of the same day and team. Returns how many marks changed.
std::int64_t mark_emulti_m2_counted_as_shared(db::Cursor& cur, const std::string& base, const std::string& quad) {
  return mark_quadrimestres(cur, emulti_nominal_table(base), {quad});
}

// One undecided row sends its whole quadrimestre through the marking, because a newly stored
// shared action can also change the mark of a plain row decided earlier. Returns 0 when nothing is
// undecided.
std::int64_t mark_undecided_emulti_m2_rows(db::Cursor& cur, const std::string& base) {
  const std::string nominal = emulti_nominal_table(base);
  cur.execute("SELECT DISTINCT quadrimestre FROM " + nominal +
                  " WHERE report = $1 AND contado_como_compartilhado IS NULL ORDER BY quadrimestre",
              {std::string(EMULTI_M2)});
  std::vector<std::string> quads;
  for (const auto& row : cur.fetchall()) quads.push_back(row["quadrimestre"].get<std::string>());
  return mark_quadrimestres(cur, nominal, quads);
}

// Accepts numerics delivered as numbers or as text. Null, empty text and text that does not start
// with a number give 0; strtod stops at the first character it cannot use, so '12.5x' gives 12.5.
double as_number(const ordered_json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string() && !v.get<std::string>().empty()) return std::strtod(v.get<std::string>().c_str(), nullptr);
  return 0;
}

// A table name cannot be a bound parameter, so the base passes through db::safe_base_suffix before
// it becomes part of the SQL text.
std::string emulti_aggregate_table(const std::string& base) {
  return db::client_table("orvalis_360_emulti", db::safe_base_suffix(base));
}
std::string emulti_nominal_table(const std::string& base) {
  return db::client_table("orvalis_360_emulti_nominal", db::safe_base_suffix(base));
}

// Returns the number of aggregate rows prepared for writing. An empty competencias list covers the
// whole range from start_quad to end_quad. No statement here begins or commits a transaction, so
// the delete and the insert belong together only within one held by the caller.
std::int64_t rebuild_saude_emulti_aggregates(db::Cursor& cur, const std::string& base, const std::string& quad,
                                             const std::string& report, const std::string& start_quad,
                                             const std::string& end_quad, const std::vector<std::string>& competencias) {
  const bool m2 = report != EMULTI_M1;
  const ordered_json cfg = emulti_config(report);
  const std::string agg = emulti_aggregate_table(base), nominal = emulti_nominal_table(base);
  const std::string months = pg_text_array(competencias);
  if (m2) mark_emulti_m2_counted_as_shared(cur, base, quad);
  cur.execute("WITH " + nominal_base_sql(nominal, m2) + (m2 ? ", " + m2_select() : " " + m1_select()),
              {quad, report, start_quad, end_quad, months});
  // Keyed by month and team, the same pair that identifies an aggregate row within a quadrimestre
  // and report. Since months are written YYYY-MM, the rows are also written in chronological
  // order, then by team.
  std::map<std::pair<std::string, std::string>, ordered_json> results;
  for (auto& row : cur.fetchall()) {
    if (row["nu_ine"].is_null()) continue;  // the aggregate table keeps a team per row
    results[{row["competencia"].get<std::string>(), row["nu_ine"].get<std::string>()}] = row;
  }
  std::vector<BatchRow> values;
  for (auto& [key, row] : results) {
    const double num = as_number(row["numerador"]), den = as_number(row["denominador"]);
    // A team with nothing on either side gets no row for the month, so that month stays out of its
    // mean on the dashboard. A positive numerator over a zero denominator is kept, with result 0.
    if (num <= 0 && den <= 0) continue;
    // M2 is a percentage, so 30 of 40 gives 75. M1 is a mean of attendances per person, so 6 over
    // 4 gives 1.5.
    double resultado = den ? round2(m2 ? num / den * 100.0 : num / den) : 0.0;
    ordered_json detalhes = {{"numerador_label", cfg["numerador_label"]},
                             {"denominador_label", cfg["denominador_label"]},
                             {"result_unit", cfg.value("result_unit", ordered_json())}};
    if (!m2) {
      detalhes["total_pessoas_atendidas_4m"] = den;
      detalhes["total_pessoas_consideradas"] = den;
      detalhes["janela_numerador"] = "4 meses ate o fim da competencia avaliada";
      detalhes["janela_denominador"] = "4 meses ate o fim da competencia avaliada";
    }
    const std::int64_t mes = as_int(row["mes"]), ano = as_int(row["ano"]);
    char inicio[16];
    // This is the first day of the month itself, not of the counting window: year 2024 and month 3
    // give 2024-03-01. The ten characters and the terminator fit the buffer.
    std::snprintf(inicio, sizeof inicio, "%04lld-%02lld-01", static_cast<long long>(ano), static_cast<long long>(mes));
    // Values follow the order of aggregate_columns. The team goes in as it is, because rows with a
    // null one were dropped above.
    values.push_back({quad, report, cfg["label"], row["competencia"], row["competencia_label"], mes, ano,
                      std::string(inicio), row["competencia_fim"], text_or_null(row["nu_cnes"]),
                      text_or_null(row["no_unidade_saude"]), row["nu_ine"], text_or_null(row["no_equipe"]),
                      text_or_null(row["tipo_equipe"]), num, den, resultado,
                      emulti_classificacao(report, resultado), cfg.value("nota_peso", 0), detalhes});
  }
  // Runs even when there is nothing to insert, so a month or team whose nominal rows have gone
  // also loses its old result. It comes after the new figures have been fetched. With an empty
  // list it clears all months of the quadrimestre and report.
  cur.execute("DELETE FROM " + agg +
                  " WHERE quadrimestre = $1 AND report = $2 AND (cardinality($3::TEXT[]) = 0 OR competencia = "
                  "ANY($3::TEXT[]))",
              {quad, report, months});
  if (!values.empty()) {
    BatchWriter writer(agg, aggregate_columns(), 1000, OnConflict::update_others,
                       {"quadrimestre", "report", "competencia", "nu_ine"}, {"updated_at"});
    writer.write(cur, values);
  }
  return static_cast<std::int64_t>(values.size());
}

// Reads only, and shares one filter and one parameter list among all its queries, so both tables
// must have the quadrimestre, report and nu_ine columns. The result has three grains: months over
// all teams, one entry per team and month, and the overall totals.
ordered_json get_orvalis_emulti_dashboard(db::Cursor& cur, const std::string& base, const std::string& quad,
                                          const std::string& report, const Control& controle,
                                          const std::vector<std::string>& allowed) {
  const bool m1 = report == EMULTI_M1;
  const ordered_json cfg = emulti_config(report);
  const std::string agg = emulti_aggregate_table(base), nominal = emulti_nominal_table(base);
  db::Params params{quad, report};
  std::string scope;
  // An empty list means no team restriction, not an empty result. The $3 placeholder and its
  // parameter are added together, so the statement and the list keep the same length.
  if (!allowed.empty()) {
    scope = " AND nu_ine = ANY($3::TEXT[])";
    params.emplace_back(pg_text_array(allowed));
  }
  const std::string where = " WHERE quadrimestre = $1 AND report = $2" + scope;

  cur.execute("SELECT competencia, competencia_label, mes, ano, MAX(competencia_fim) AS competencia_fim, "
              "COALESCE(SUM(numerador), 0) AS numerador, COALESCE(SUM(denominador), 0) AS denominador FROM " +
                  agg + where + " GROUP BY competencia, competencia_label, mes, ano ORDER BY ano, mes",
              params);
  ordered_json months = ordered_json::array(), month_keys = ordered_json::array();
  double summary_num = 0, best = -1;
  for (const auto& r : cur.fetchall()) {
    const double num = as_number(r["numerador"]), den = as_number(r["denominador"]);
    // The monthly result divides the summed figures, so larger teams weigh more here than in the
    // overall result. Teams with 10 of 10 and 10 of 90 give 20 for the month, while the mean of
    // their own results is 55.56.
    const double result = den ? round2(m1 ? num / den : num / den * 100.0) : 0.0;
    months.push_back({{"competencia", r["competencia"]},
                      {"competencia_label", r["competencia_label"]},
                      {"mes", as_int(r["mes"])},
                      {"ano", as_int(r["ano"])},
                      {"competencia_fim", r["competencia_fim"]},
                      {"pessoas", den},
                      {"numerador", num},
                      {"denominador", den},
                      {"percentual", result},
                      {"classificacao", emulti_classificacao(report, result)}});
    month_keys.push_back(r["competencia"]);
    // With monthly numerators of 30, 45 and 40, M1 reports the largest, 45, and M2 reports the
    // sum, 115. Starting best at -1 lets a first month of 0 be taken.
    if (m1) {
      if (num > best) best = num, summary_num = num;
    } else {
      summary_num += num;
    }
  }

  cur.execute("SELECT competencia, competencia_label, mes, ano, nu_cnes, no_unidade_saude, nu_ine, no_equipe, "
              "numerador, denominador, percentual, classificacao, detalhes FROM " +
                  agg + where + " ORDER BY ano, mes, no_equipe",
              params);
  ordered_json data = ordered_json::array();
  for (const auto& r : cur.fetchall()) {
    const std::string cls = common::to_text(r["classificacao"]);
    data.push_back({{"competencia", r["competencia"]},
                    {"competencia_label", r["competencia_label"]},
                    {"mes", as_int(r["mes"])},
                    {"ano", as_int(r["ano"])},
                    {"nu_cnes", r["nu_cnes"]},
                    {"no_unidade_saude", r["no_unidade_saude"]},
                    {"nu_ine", r["nu_ine"]},
                    {"no_equipe", r["no_equipe"]},
                    {"pessoas", as_number(r["denominador"])},
                    {"denominador", as_number(r["denominador"])},
                    {"numerador", as_number(r["numerador"])},
                    {"percentual", as_number(r["percentual"])},
                    {"classificacao", cls.empty() ? "Regular" : cls},
                    {"detalhes", r["detalhes"].is_null() ? ordered_json::object() : r["detalhes"]}});
  }

  // last_id is the largest order key within the filter and becomes 0 when no row matches.
  cur.execute("SELECT COALESCE(MAX(order_by), 0) AS last_id, COUNT(*) AS total_registros FROM " + nominal + where,
              params);
  ordered_json nominal_counts = cur.fetchone().value_or(ordered_json::object());
  cur.execute("SELECT COUNT(*) AS rows, COUNT(DISTINCT nu_ine) AS equipes FROM " + agg + where, params);
  ordered_json agg_counts = cur.fetchone().value_or(ordered_json::object());

  // Filter lists for the page, keyed by team and unit code. When a code appears with several
  // names, the last one in the sort order stays.
  ordered_json teams = ordered_json::object(), units = ordered_json::object(), areas = ordered_json::array();
  cur.execute("SELECT DISTINCT nu_ine, no_equipe FROM " + agg + where + " AND nu_ine IS NOT NULL ORDER BY no_equipe",
              params);
  for (const auto& r : cur.fetchall()) {
    const std::string ine = common::to_text(r["nu_ine"]);
    if (!ine.empty()) teams[ine] = r["no_equipe"];
  }
  cur.execute("SELECT DISTINCT nu_cnes, no_unidade_saude FROM " + agg + where +
                  " AND nu_cnes IS NOT NULL ORDER BY no_unidade_saude",
              params);
  for (const auto& r : cur.fetchall()) {
    const std::string cnes = common::to_text(r["nu_cnes"]);
    if (!cnes.empty()) units[cnes] = r["no_unidade_saude"];
  }
  cur.execute("SELECT DISTINCT nu_micro_area FROM " + nominal + where +
                  " AND COALESCE(nu_micro_area, '') <> '' ORDER BY nu_micro_area",
              params);
  for (const auto& r : cur.fetchall()) areas.push_back(r["nu_micro_area"]);

  // Every team weighs the same in the overall result: the mean of the
  // teams' own monthly means.
  struct Group {
    double num = 0, den = 0;
    std::vector<double> results;
  };
  // A vector keeps the teams in order of first appearance, at the price of a linear search. The
  // key includes the team name and the unit, so a team whose name or unit differs between months
  // forms separate groups.
  std::vector<std::pair<std::tuple<std::string, std::string, std::string, std::string>, Group>> groups;
  for (const auto& e : data) {
    // Null and empty text fall to the same fallback, so both kinds of missing value end up in one
    // group.
    auto text = [&](const char* k, const char* fallback) {
      const std::string t = e[k].is_null() ? "" : common::to_text(e[k]);
      return t.empty() ? std::string(fallback) : t;
    };
    auto key = std::make_tuple(text("nu_ine", "sem-ine"), text("no_equipe", "Sem equipe"), text("nu_cnes", ""),
                               text("no_unidade_saude", ""));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) {
      groups.push_back({key, Group{}});
      // The iterator is taken again because push_back may reallocate the vector and invalidate the
      // old one.
      it = std::prev(groups.end());
    }
    Group& g = it->second;
    g.num += e["numerador"].get<double>();
    const double den = e["denominador"].get<double>();
    // Monthly denominators of 20, 25 and 22 give 25 for M1 and 67 for M2, matching the way the
    // summary numerator is chosen.
    g.den = m1 ? std::max(g.den, den) : g.den + den;
    g.results.push_back(e["percentual"].get<double>());
  }
  double overall = 0, overall_den = 0;
  // A team with monthly results 40 and 60 has a mean of 50; with a second team at 80 the overall
  // result is 65. Only months that have an aggregate row enter a team's mean.
  for (const auto& [key, g] : groups) {
    double sum = 0;
    for (double r : g.results) sum += r;
    overall += g.results.empty() ? 0 : sum / static_cast<double>(g.results.size());
    overall_den += g.den;
  }
  // The guard avoids dividing zero by zero when the filter matches no team.
  overall = groups.empty() ? 0 : round2(overall / static_cast<double>(groups.size()));

  // The percentage is the mean of the team means, so it need not equal the numerator over the
  // denominator shown beside it.
  ordered_json totals = {{"numerador", round2(summary_num)},
                         {"denominador", round2(overall_den)},
                         {"percentual", overall},
                         {"percentual_agregado", overall},
                         {"criterio_percentual", "media_resultados_janelas_moveis_equipes"},
                         {"classificacao", emulti_classificacao(report, overall)},
                         {"competencias", months.size()},
                         {"equipes", as_int(agg_counts.value("equipes", ordered_json()))},
                         {"nota_peso", cfg.value("nota_peso", 0)}};
  // total_rows carries the overall denominator, while total_registros is the number of nominal
  // rows. The monthly list is sent under two keys with the same content.
  return {{"status", true},
          {"report", report},
          {"config", cfg},
          {"resumo_indicador_versao", SAUDE_DASHBOARD_RESUMO_VERSAO},
          {"totals", totals},
          {"competencias", months},
          {"competencias_resumo", months},
          {"data", data},
          {"searchable",
           {{"nu_ine_no_equipe", teams},
            {"nu_cnes_no_unidade_saude", units},
            {"nu_micro_area", areas},
            {"competencias", month_keys}}},
          {"last_id", as_int(nominal_counts.value("last_id", ordered_json()))},
          {"total_rows", round2(overall_den)},
          {"total_registros", as_int(nominal_counts.value("total_registros", ordered_json()))},
          {"controle_atualizacao", controle ? *controle : ordered_json(nullptr)}};
}

}  // namespace quorvel::indicators
