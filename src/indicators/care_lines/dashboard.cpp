/*
 * Builds the dashboard answer for one report and quadrimestre from the rows already stored in the
 * client's care-line table; it computes no practice itself. The report picks a scoring mode, which
 * supplies the aggregate columns shared by the month and team queries. One scope, a predicate with
 * its parameters, is used by all queries on the table, and the scored ones narrow it to eligible
 * rows. Month rows feed the pooled totals and are kept for the summary of people, so they must be
 * read first; team rows feed the mean that becomes the headline percentage.
 */
#include "indicators/care_lines/dashboard.hpp"

#include <cerrno>
#include <cstdlib>
#include <map>

#include "common/text.hpp"
#include "indicators/c1_c3/classification.hpp"
#include "indicators/care_lines/config.hpp"
#include "indicators/care_lines/scoring.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/nominal/list.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

constexpr const char* kR6 = "r6_prevencao_cancer";

// `points` averages the stored points, `c7` scores by subgroup counts, and `per_person` borrows
// its SQL from the installed registry.
enum class Mode { points, c7, per_person };

std::int64_t int_of(const ordered_json& v) {
  if (v.is_null()) return 0;
  auto n = common::whole_number(v);
  return n ? *n : 0;
}

// The number a row's value holds, as std::stod reads its text (leading
// blanks, then the longest number), 0 when it holds none or one out of
// range. Read without throwing: empty texts are common in these rows.
double number_of(const ordered_json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return 0;
  const std::string& text = v.get_ref<const std::string&>();
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so an old ERANGE would turn a good
  // number into 0.
  errno = 0;
  const double n = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || errno == ERANGE) return 0;
  return n;
}

ordered_json text_or_null(const ordered_json& v) { return v.is_null() ? ordered_json() : v; }

// The placeholders in `where` and the values in `params` are appended in step and must stay in the
// same order. A query embeds `where` once and adds no placeholder of its own, score columns
// included, because `run` binds nothing but these values.
struct Scope {
  std::string where;
  db::Params params;
};

Scope scope_of(db::Cursor& cur, const std::string& base, const std::string& quad, const std::string& report,
               const std::vector<std::string>& allowed, bool riverside_rule) {
  Scope s{"quadrimestre = $? AND report = $?", {quad, report}};
  // An empty list adds no predicate and so means every team. A non-empty one also drops rows
  // without an INE, because NULL = ANY(...) is not true.
  if (!allowed.empty()) {
    s.where += " AND nu_ine = ANY($?::TEXT[])";
    s.params.emplace_back(pg_text_array(allowed));
  }
  if (riverside_rule) {
    const auto riverside = riverside_ines(cur, base, quad);
    // Rows without an INE count whether or not the client has riverside teams.
    if (!riverside.empty()) {
      // For a row without an INE the inner comparison is NULL, and NOT NULL is still NULL, so
      // without the IS NULL arm the row would vanish.
      s.where += " AND (nu_ine IS NULL OR NOT (nu_ine = ANY($?::TEXT[])))";
      s.params.emplace_back(pg_text_array(riverside));
    }
  }
  return s;
}

db::Rows run(db::Cursor& cur, const std::string& sql, const Scope& s) {
  cur.execute(numbered(sql), s.params);
  return cur.fetchall();
}

// Whatever the mode, the SQL must name `pessoas`, `numerador`, `denominador` and `percentual`,
// which `fill_figures` reads; a missing one would show as 0. Per-person mode needs an installed
// registry that knows the report, as the lookup result is dereferenced directly.
std::string score_columns(Mode mode, const std::string& report) {
  std::string cols;
  if (mode == Mode::c7) {
    cols = linha_cuidado_c7_score_sql();
  } else if (mode == Mode::per_person) {
    cols = per_person_reports_for(report)->score_sql(report);
  } else {
    // Each row can earn 100 points: three rows with 80, 60 and 100 give 240 over 300, so 80
    // percent. The casts to NUMERIC keep the division from being cut to whole numbers.
    cols = "COUNT(*)::INTEGER AS pessoas, COALESCE(SUM(pontos), 0)::NUMERIC AS numerador, "
           "(COUNT(*) * 100)::NUMERIC AS denominador, "
           "CASE WHEN COUNT(*) > 0 THEN COALESCE(SUM(pontos), 0)::NUMERIC / (COUNT(*) * 100)::NUMERIC * 100 "
           "ELSE 0 END AS percentual";
  }
  // Adds numerator and denominator for two age bands, bounds included, so ages 25 and 64 both
  // count in the first. The text starts with a comma and relies on the score columns ending
  // without one.
  if (report == kR6)
    cols += ", COUNT(*) FILTER (WHERE idade BETWEEN 25 AND 64 AND pratica_a_ok)::INTEGER AS r6_num_a, "
            "COUNT(*) FILTER (WHERE idade BETWEEN 25 AND 64)::INTEGER AS r6_den_a, "
            "COUNT(*) FILTER (WHERE idade BETWEEN 9 AND 14 AND pratica_b_ok)::INTEGER AS r6_num_b, "
            "COUNT(*) FILTER (WHERE idade BETWEEN 9 AND 14)::INTEGER AS r6_den_b";
  return cols;
}

ordered_json month_keys(const db::Row& r) {
  return {{"competencia", text_or_null(r.value("competencia", ordered_json()))},
          {"competencia_label", text_or_null(r.value("competencia_label", ordered_json()))},
          {"mes", int_of(r.value("mes", ordered_json()))},
          {"ano", int_of(r.value("ano", ordered_json()))}};
}

// The figures of a monthly or team item; returns (unrounded numerator, denominator).
std::pair<double, double> fill_figures(ordered_json& item, const db::Row& r, const std::string& report) {
  if (report == kR6)
    for (const char* k : {"r6_num_a", "r6_den_a", "r6_num_b", "r6_den_b"}) item[k] = int_of(r.value(k, ordered_json()));
  const double num = number_of(r.value("numerador", ordered_json()));
  const double den = number_of(r.value("denominador", ordered_json()));
  const double pct = number_of(r.value("percentual", ordered_json()));
  // The item shows the rounded numerator, while the caller gets the unrounded one back, so that
  // rounding differences do not pile up in the totals.
  item["numerador"] = round_percent(num);
  item["denominador"] = den;
  item["pessoas"] = int_of(r.value("pessoas", ordered_json()));
  item["percentual"] = pct;
  item["classificacao"] = c2_classificacao(pct);
  return {num, den};
}

// Teams, units and micro-areas come from the whole scope, including people not considered, so
// those can be searched too. The months come from the scored list and cover just those with
// eligible rows.
ordered_json searchable(db::Cursor& cur, const std::string& t, const Scope& s, const ordered_json& months) {
  ordered_json teams = ordered_json::object(), units = ordered_json::object(), areas = ordered_json::array();
  for (const auto& r : run(cur, "SELECT DISTINCT nu_ine, no_equipe FROM " + t + " WHERE " + s.where +
                                    " AND nu_ine IS NOT NULL ORDER BY no_equipe", s)) {
    // The query removes NULL keys but not empty ones, hence the test below. If one INE has several
    // names, the last in name order replaces the others.
    const std::string k = common::to_text(r["nu_ine"]);
    if (!k.empty()) teams[k] = r["no_equipe"];
  }
  for (const auto& r : run(cur, "SELECT DISTINCT nu_cnes, no_unidade_saude FROM " + t + " WHERE " + s.where +
                                    " AND nu_cnes IS NOT NULL ORDER BY no_unidade_saude", s)) {
    const std::string k = common::to_text(r["nu_cnes"]);
    if (!k.empty()) units[k] = r["no_unidade_saude"];
  }
  for (const auto& r : run(cur, "SELECT DISTINCT nu_micro_area FROM " + t + " WHERE " + s.where +
                                    " AND nu_micro_area IS NOT NULL AND nu_micro_area <> '' ORDER BY nu_micro_area", s))
    areas.push_back(r["nu_micro_area"]);
  ordered_json list = ordered_json::array();
  for (const auto& m : months) list.push_back(m["competencia"]);
  return {{"nu_ine_no_equipe", teams}, {"nu_cnes_no_unidade_saude", units}, {"nu_micro_area", areas},
          {"competencias", list}};
}

}  // namespace

// A table name cannot be bound as a parameter and is joined into the SQL text, so it is built from
// the suffix `safe_base_suffix` returns.
std::string linha_cuidado_table(const std::string& base) {
  return "public." + db::client_table(LINHA_CUIDADO_TABLE_PREFIX, db::safe_base_suffix(base));
}

ordered_json get_orvalis_linha_cuidado_dashboard(db::Cursor& cur, const std::string& base, const std::string& quad,
                                                 const std::string& report, const Control& controle,
                                                 const std::vector<std::string>& allowed) {
  const ordered_json cfg = linha_cuidado_config(report);
  const Mode mode = report == C7_PREVENCAO_CANCER ? Mode::c7
                    : is_linha_cuidado_report(report) ? Mode::points
                                                      : Mode::per_person;
  const std::string t = linha_cuidado_table(base);
  // Care lines leave riverside teams out; per-person reports keep them, since those teams have a
  // report of that kind.
  const Scope s = scope_of(cur, base, quad, report, allowed, mode != Mode::per_person);
  const std::string cols = score_columns(mode, report);
  const std::string eligible = s.where + " AND elegivel_indicador";

  std::map<std::string, std::int64_t> c7_counts;
  // Starts each subgroup's pair at zero so that the C7 aggregate finds every key even without
  // rows. In other modes the map stays empty and the summing loop below does nothing.
  if (mode == Mode::c7)
    for (const auto& g : C7_SUBGRUPOS()) c7_counts["c7_num_" + g.letter] = c7_counts["c7_den_" + g.letter] = 0;

  ordered_json months = ordered_json::array();
  std::map<std::string, std::pair<double, double>> month_figures;
  double total_num = 0, total_den = 0;
  for (const auto& r : run(cur, "SELECT competencia, competencia_label, mes, ano, MAX(competencia_fim)::TEXT AS "
                                "competencia_fim, " + cols + " FROM " + t + " WHERE " + eligible +
                                    " GROUP BY competencia, competencia_label, mes, ano ORDER BY ano, mes", s)) {
    ordered_json item = month_keys(r);
    item["competencia_fim"] = text_or_null(r.value("competencia_fim", ordered_json()));
    const auto [num, den] = fill_figures(item, r, report);
    total_num += num;
    total_den += den;
    for (auto& [k, v] : c7_counts) v += int_of(r.value(k, ordered_json()));
    // Keeps the rounded numerator, so the summary of people shows the same figure as the month
    // list.
    month_figures[common::to_text(item["competencia"])] = {item["numerador"].get<double>(), den};
    months.push_back(std::move(item));
  }

  ordered_json data = ordered_json::array();
  std::vector<ordered_json> team_items;
  for (const auto& r : run(cur, "SELECT competencia, competencia_label, mes, ano, nu_cnes, no_unidade_saude, nu_ine, "
                                "no_equipe, " + cols + " FROM " + t + " WHERE " + eligible +
                                    " GROUP BY competencia, competencia_label, mes, ano, nu_cnes, no_unidade_saude, "
                                    "nu_ine, no_equipe ORDER BY ano, mes, no_equipe", s)) {
    ordered_json item = month_keys(r);
    for (const char* k : {"nu_cnes", "no_unidade_saude", "nu_ine", "no_equipe"}) item[k] = text_or_null(r.value(k, ordered_json()));
    fill_figures(item, r, report);
    // The copy must come before the move on the next line, which leaves `item` without its
    // content.
    team_items.push_back(item);
    data.push_back(std::move(item));
  }

  // Counts rows and people side by side. A person with four monthly rows, three of them eligible,
  // adds 4 to `total_registros`, 1 to `total_rows`, and 1 to both `total_considerados` and
  // `total_nao_considerados`; those last two can therefore add up to more than `total_rows`.
  const auto counter_rows = run(
      cur, "SELECT COALESCE(MAX(order_by), 0)::BIGINT AS last_id, COUNT(*)::INTEGER AS total_registros, "
           "COUNT(DISTINCT order_by)::INTEGER AS total_rows, "
           "COUNT(*) FILTER (WHERE elegivel_indicador)::INTEGER AS total_registros_considerados, "
           "COUNT(*) FILTER (WHERE NOT elegivel_indicador)::INTEGER AS total_registros_nao_considerados, "
           "COUNT(DISTINCT order_by) FILTER (WHERE elegivel_indicador)::INTEGER AS total_considerados, "
           "COUNT(DISTINCT order_by) FILTER (WHERE NOT elegivel_indicador)::INTEGER AS total_nao_considerados, "
           "COUNT(DISTINCT nu_ine) FILTER (WHERE elegivel_indicador)::INTEGER AS equipes FROM " + t + " WHERE " + s.where,
      s);
  const ordered_json c = counter_rows.empty() ? ordered_json::object() : counter_rows.front();

  ordered_json people = ordered_json::array();
  for (const auto& r : run(cur, "SELECT competencia, competencia_label, mes, ano, COUNT(DISTINCT order_by)::INTEGER AS "
                                "pessoas, COUNT(DISTINCT order_by) FILTER (WHERE elegivel_indicador)::INTEGER AS "
                                "pessoas_consideradas, COUNT(DISTINCT order_by) FILTER (WHERE NOT elegivel_indicador)"
                                "::INTEGER AS pessoas_nao_consideradas FROM " + t + " WHERE " + s.where +
                                    " GROUP BY competencia, competencia_label, mes, ano ORDER BY ano, mes", s)) {
    ordered_json item = month_keys(r);
    for (const char* k : {"pessoas", "pessoas_consideradas", "pessoas_nao_consideradas"}) item[k] = int_of(r[k]);
    // This query has no eligibility filter, so a month in which nobody was considered appears here
    // without an entry in `month_figures` and gets zeros.
    auto it = month_figures.find(common::to_text(item["competencia"]));
    item["numerador"] = it == month_figures.end() ? 0.0 : it->second.first;
    item["denominador"] = it == month_figures.end() ? 0.0 : it->second.second;
    people.push_back(std::move(item));
  }

  ordered_json search = searchable(cur, t, s, months);
  // The headline figure and its classification come from the team items, whereas
  // `percentual_agregado` pools everything. Months of 240/300 and 100/200 pool to 340/500, which
  // is not the mean of 80 and 50.
  const ordered_json mean = media_das_medias_por_equipe(team_items);
  ordered_json agregado;
  if (mode == Mode::c7) {
    ordered_json counts = ordered_json::object();
    for (const auto& [k, v] : c7_counts) counts[k] = v;
    // C7 is recomputed from the subgroup counts summed over the months, not from the summed
    // numerators and denominators.
    agregado = linha_cuidado_c7_percentual_contagens(counts);
  } else {
    agregado = total_den > 0 ? ordered_json(percent_of(total_num, total_den)) : ordered_json(0);
  }
  // Without scored months the totals are written as integer 0, where a double would be serialized
  // as 0.0.
  const bool any_month = !months.empty();
  ordered_json totals = {
      {"numerador", any_month ? ordered_json(total_num) : ordered_json(0)},
      {"denominador", any_month ? ordered_json(total_den) : ordered_json(0)},
      {"percentual", mean},
      {"percentual_agregado", agregado},
      {"criterio_percentual", "media_das_medias_equipes"},
      {"classificacao", c2_classificacao(number_of(mean))},
      {"competencias", months.size()},
      {"equipes", int_of(c.value("equipes", ordered_json()))},
      {"nota_peso", cfg.contains("nota_peso") && !cfg["nota_peso"].is_null() ? cfg["nota_peso"] : ordered_json(2)}};
  return {{"status", true},
          {"report", report},
          {"config", cfg},
          {"resumo_indicador_versao", SAUDE_DASHBOARD_RESUMO_VERSAO},
          {"totals", totals},
          {"competencias", months},
          {"competencias_resumo", people},
          {"data", data},
          {"searchable", search},
          {"last_id", int_of(c.value("last_id", ordered_json()))},
          {"total_rows", int_of(c.value("total_rows", ordered_json()))},
          {"total_registros", int_of(c.value("total_registros", ordered_json()))},
          {"total_considerados", int_of(c.value("total_considerados", ordered_json()))},
          {"total_nao_considerados", int_of(c.value("total_nao_considerados", ordered_json()))},
          {"total_registros_considerados", int_of(c.value("total_registros_considerados", ordered_json()))},
          {"total_registros_nao_considerados", int_of(c.value("total_registros_nao_considerados", ordered_json()))},
          {"controle_atualizacao", controle ? *controle : ordered_json()}};
}

}  // namespace quorvel::indicators
