/*
 * Builds the C1, C2 and C3 dashboard JSON from per-client tables, and moves C3 rows to the month
 * in which their puerperium ends. A dashboard call first builds a Scope, the WHERE text with its
 * bound values, then a DashboardRule with the counting SQL, the item filler and the band, and
 * hands both to build_dashboard. That function runs the month, team and counters statements and
 * the searchable lists under the same scope. The dashboards group by the month columns that
 * normalize_orvalis_c3_competencias rewrites, so its changes show only in dashboards built after
 * it.
 */
#include "indicators/c1_c3/dashboards.hpp"

#include <functional>
#include <stdexcept>
#include <utility>

#include "common/text.hpp"
#include "indicators/c1_c3/classification.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/nominal/list.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// A table name cannot be a bound parameter and is spliced into the SQL text, so `base` goes
// through safe_base_suffix first.
std::string table_of(const char* prefix, const std::string& base) {
  return "public." + db::client_table(prefix, db::safe_base_suffix(base));
}

// Null and values that whole_number cannot read both become 0, so a missing count never stops a
// dashboard.
std::int64_t int_of(const ordered_json& v) {
  if (v.is_null()) return 0;
  auto n = common::whole_number(v);
  return n ? *n : 0;
}

ordered_json text_or_null(const ordered_json& v) { return v.is_null() ? ordered_json() : v; }

// The rows in scope: the quadrimestre, the team scope and the riverside rule
// ("$?" markers; values in `params`).
struct Scope {
  // Each "$?" pairs by position with an entry of `params`, so a condition and its value must be
  // appended together and in the same order.
  std::string where;
  db::Params params;
};

Scope scope_of(db::Cursor& cur, const std::string& base, const std::string& quad,
               const std::vector<std::string>& allowed, bool r1) {
  Scope s{"quadrimestre = $?", {quad}};
  // An empty `allowed` means no team restriction, not an empty result.
  if (!allowed.empty()) {
    s.where += " AND nu_ine = ANY($?::TEXT[])";
    s.params.emplace_back(pg_text_array(allowed));
  }
  const auto riverside = riverside_ines(cur, base, quad);
  // The R1 report keeps only riverside teams and the R1 occupations, on top of any `allowed`
  // teams; the other reports exclude the riverside teams instead.
  if (r1) {
    s.where += " AND nu_ine = ANY($?::TEXT[]) AND nu_cbo = ANY($?::TEXT[])";
    s.params.emplace_back(pg_text_array(riverside));
    s.params.emplace_back(pg_text_array(R1_CBOS()));
  } else if (!riverside.empty()) {
    // Rows without an INE count whether or not the client has riverside teams.
    s.where += " AND (nu_ine IS NULL OR NOT (nu_ine = ANY($?::TEXT[])))";
    // For a null INE the ANY comparison yields NULL, and WHERE would drop the row without the IS
    // NULL branch.
    s.params.emplace_back(pg_text_array(riverside));
  }
  return s;
}

// Binds the whole of `s.params`, so `sql` must contain the scope's where text exactly once and no
// "$?" of its own.
db::Rows run(db::Cursor& cur, const std::string& sql, const Scope& s) {
  cur.execute(numbered(sql), s.params);
  return cur.fetchall();
}

ordered_json month_keys(const db::Row& r) {
  ordered_json item = ordered_json::object();
  item["competencia"] = text_or_null(r.value("competencia", ordered_json()));
  item["competencia_label"] = text_or_null(r.value("competencia_label", ordered_json()));
  item["mes"] = int_of(r.value("mes", ordered_json()));
  item["ano"] = int_of(r.value("ano", ordered_json()));
  return item;
}

void team_keys(ordered_json& item, const db::Row& r) {
  for (const char* k : {"nu_cnes", "no_unidade_saude", "nu_ine", "no_equipe"}) item[k] = text_or_null(r.value(k, ordered_json()));
}


// The searchable lists shared by the three dashboards.
ordered_json searchable(db::Cursor& cur, const std::string& table, const Scope& s, const ordered_json& months) {
  ordered_json teams = ordered_json::object(), units = ordered_json::object(), areas = ordered_json::array();
  for (const auto& r : run(cur, "SELECT DISTINCT nu_ine, no_equipe FROM " + table + " WHERE " + s.where +
                                    " AND nu_ine IS NOT NULL ORDER BY no_equipe", s)) {
    const std::string k = common::to_text(r["nu_ine"]);
    // An INE stored under several names stays one key and keeps the name sorted last. The size of
    // this object is the team count of the C1 totals.
    if (!k.empty()) teams[k] = r["no_equipe"];
  }
  for (const auto& r : run(cur, "SELECT DISTINCT nu_cnes, no_unidade_saude FROM " + table + " WHERE " + s.where +
                                    " AND nu_cnes IS NOT NULL ORDER BY no_unidade_saude", s)) {
    const std::string k = common::to_text(r["nu_cnes"]);
    if (!k.empty()) units[k] = r["no_unidade_saude"];
  }
  for (const auto& r : run(cur, "SELECT DISTINCT nu_micro_area FROM " + table + " WHERE " + s.where +
                                    " AND nu_micro_area IS NOT NULL AND nu_micro_area <> '' ORDER BY nu_micro_area", s))
    areas.push_back(r["nu_micro_area"]);
  ordered_json list = ordered_json::array();
  // The months come from the month items already built, so a month whose rows all fail the item
  // condition is not offered.
  for (const auto& m : months) list.push_back(m["competencia"]);
  return {{"nu_ine_no_equipe", teams}, {"nu_cnes_no_unidade_saude", units}, {"nu_micro_area", areas},
          {"competencias", list}};
}

ordered_json controle_json(const Control& c) { return c ? *c : ordered_json(); }

}  // namespace

std::string c1_table(const std::string& base) { return table_of("orvalis_360_c1", base); }
std::string c2_table(const std::string& base) { return table_of("orvalis_360_c2", base); }
std::string c3_table(const std::string& base) { return table_of("orvalis_360_c3", base); }

namespace {

// What differs between the dashboards: the count columns of the item
// statements, the rows they count, how an item's figures are filled (it
// returns numerator and denominator and says whether the item enters the
// mean of team means), the band and the counters statement.
struct DashboardRule {
  // These columns must carry the aliases that `fill` reads, "numerador" and "denominador" or
  // "pessoas", because the same text goes into both the month and the team statement.
  std::string counts;
  // Extends the scope's where text and may add only conditions without markers, since the
  // statement is still run with the scope's own values.
  std::string item_where;
  std::function<std::pair<std::int64_t, std::int64_t>(const db::Row&, ordered_json&, bool& in_mean)> fill;
  std::string (*band)(double);
  // Has to give `last_id` and `total_rows`; `equipes` and the considered counts are optional and
  // have fallbacks in build_dashboard.
  std::string counters;
};

// Totals are summed from the month items, while the headline percentage comes from the team items,
// so the two grouped statements must use the same counts and filter. With `equipes_from_counters`
// the team count is read from the counters row, otherwise from the searchable teams.
ordered_json build_dashboard(db::Cursor& cur, const std::string& t, const Scope& s, const Control& controle,
                             const std::string& report, const DashboardRule& rule, bool equipes_from_counters) {
  const std::string group = " GROUP BY competencia, competencia_label, mes, ano";
  ordered_json months = ordered_json::array();
  std::int64_t total_num = 0, total_den = 0;
  bool unused = true;
  // The closing date is aggregated instead of grouped, so differing dates inside one month do not
  // split it into two items.
  for (const auto& r : run(cur, "SELECT competencia, competencia_label, mes, ano, MAX(competencia_fim)::TEXT AS "
                                "competencia_fim, " + rule.counts + " FROM " + t + " WHERE " + rule.item_where + group +
                                " ORDER BY ano, mes", s)) {
    ordered_json item = month_keys(r);
    item["competencia_fim"] = text_or_null(r.value("competencia_fim", ordered_json()));
    // The mean flag is ignored here, because only team items feed the mean.
    auto [num, den] = rule.fill(r, item, unused);
    total_num += num;
    total_den += den;
    months.push_back(item);
  }
  ordered_json data = ordered_json::array();
  std::vector<ordered_json> for_mean;
  // Names and units are part of the grouping, so a renamed team gets separate rows in `data`; the
  // mean later joins them again by INE.
  for (const auto& r : run(cur, "SELECT competencia, competencia_label, mes, ano, nu_cnes, no_unidade_saude, nu_ine, "
                                "no_equipe, " + rule.counts + " FROM " + t + " WHERE " + rule.item_where + group +
                                ", nu_cnes, no_unidade_saude, nu_ine, no_equipe ORDER BY ano, mes, no_equipe", s)) {
    ordered_json item = month_keys(r);
    team_keys(item, r);
    bool in_mean = true;
    rule.fill(r, item, in_mean);
    // An item left out of the mean is still listed in `data`.
    if (in_mean) for_mean.push_back(item);
    data.push_back(item);
  }
  // Uses the plain scope and not `item_where`, so for C2 and C3 `total_rows` also counts people
  // who are not eligible.
  auto counters = run(cur, "SELECT " + rule.counters + " FROM " + t + " WHERE " + s.where, s);
  const ordered_json c = counters.empty() ? ordered_json::object() : counters.front();
  ordered_json search = searchable(cur, t, s, months);
  const ordered_json mean = media_das_medias_por_equipe(for_mean);
  const std::int64_t rows = int_of(c.value("total_rows", ordered_json()));
  // The two percentages can differ widely: teams with 1 of 10 and 90 of 90 give a mean of (10 +
  // 100) / 2 = 55, but an aggregate of 91 of 100 = 91. The classification follows the mean.
  ordered_json totals = {
      {"numerador", total_num},
      {"denominador", total_den},
      {"percentual", mean},
      {"percentual_agregado", total_den ? ordered_json(percent_of(total_num, total_den)) : ordered_json(0)},
      {"criterio_percentual", "media_das_medias_equipes"},
      {"classificacao", rule.band(mean.get<double>())},
      {"competencias", months.size()},
      {"equipes", equipes_from_counters ? ordered_json(int_of(c.value("equipes", ordered_json())))
                                        : ordered_json(search["nu_ine_no_equipe"].size())}};
  // When the counters give no `total_considerados`, as for C1, all rows in scope count as
  // considered.
  return {{"status", true},
          {"report", report},
          {"resumo_indicador_versao", SAUDE_DASHBOARD_RESUMO_VERSAO},
          {"totals", totals},
          {"competencias", months},
          {"competencias_resumo", months},
          {"data", data},
          {"searchable", search},
          {"last_id", int_of(c.value("last_id", ordered_json()))},
          {"total_rows", rows},
          {"total_considerados", c.contains("total_considerados") ? int_of(c["total_considerados"]) : rows},
          {"total_nao_considerados", int_of(c.value("total_nao_considerados", ordered_json()))},
          {"controle_atualizacao", controle_json(controle)}};
}

}  // namespace

ordered_json get_orvalis_c1_dashboard(db::Cursor& cur, const std::string& base, const std::string& quad,
                                      const Control& controle, const std::string& report,
                                      const std::vector<std::string>& allowed) {
  const bool r1 = report == R1_REPORT();
  const Scope s = scope_of(cur, base, quad, allowed, r1);
  DashboardRule rule;
  // Identifiers '1' and '2' count on both sides, so the ratio cannot pass 100 percent; identifiers
  // outside the five listed count on neither. Rows '1', '1', '4' and '3' give 2 of 3, that is
  // 66.67, "Ótimo".
  rule.counts =
      "COUNT(*) FILTER (WHERE nu_identificador IN ('1', '2'))::INTEGER AS numerador, "
      "COUNT(*) FILTER (WHERE nu_identificador IN ('1', '2', '4', '5', '6'))::INTEGER AS denominador";
  rule.item_where = s.where;
  rule.fill = [r1](const db::Row& r, ordered_json& item, bool& in_mean) {
    const std::int64_t num = int_of(r["numerador"]), den = int_of(r["denominador"]);
    item["numerador"] = num;
    item["denominador"] = den;
    if (den != 0) {
      const double p = percent_of(static_cast<double>(num), static_cast<double>(den));
      item["percentual"] = p;
      item["classificacao"] = c1_classificacao(p);
    } else if (r1) {
      // An R1 team-month without demand has no result and stays out of the mean.
      item["percentual"] = nullptr;
      item["classificacao"] = "";
      in_mean = false;
    } else {
      // Outside R1 a team-month without demand counts as a real 0 and lowers the mean: teams at 60
      // and 0 average 30, where R1 would leave the second out and report 60.
      item["percentual"] = 0;
      item["classificacao"] = c1_classificacao(0);
    }
    return std::pair{num, den};
  };
  rule.band = c1_classificacao;
  rule.counters = "COALESCE(MAX(order_by), 0)::BIGINT AS last_id, COUNT(*)::INTEGER AS total_rows";
  return build_dashboard(cur, c1_table(base), s, controle, report, rule, false);
}

namespace {

// Shared by C2 and C3, which differ only in table, report key and the name under which the number
// of people is shown. Both use the C2 band, which is also what c3_classificacao returns.
ordered_json scored_dashboard(db::Cursor& cur, const std::string& t, const std::string& base, const std::string& quad,
                              const Control& controle, const std::vector<std::string>& allowed, const char* report,
                              const char* people_key) {
  const Scope s = scope_of(cur, base, quad, allowed, false);
  DashboardRule rule;
  rule.counts = "COUNT(*)::INTEGER AS pessoas, COALESCE(SUM(pontos), 0)::BIGINT AS numerador";
  // The eligibility test adds no marker, so the scope's values still line up.
  rule.item_where = s.where + " AND elegivel_indicador";
  rule.fill = [people_key](const db::Row& r, ordered_json& item, bool&) {
    const std::int64_t num = int_of(r["numerador"]), people = int_of(r["pessoas"]);
    // Each person can bring 100 points, which makes the percentage the average score: three people
    // with 100, 50 and 60 give 210 of 300, that is 70, "Bom".
    const std::int64_t den = people * 100;
    item["numerador"] = num;
    item["denominador"] = den;
    item[people_key] = people;
    const double p = den ? percent_of(static_cast<double>(num), static_cast<double>(den)) : 0.0;
    item["percentual"] = den ? ordered_json(p) : ordered_json(0);
    item["classificacao"] = c2_classificacao(p);
    return std::pair{num, den};
  };
  rule.band = c2_classificacao;
  // A null `elegivel_indicador` passes neither filter, so the two considered counts can add up to
  // less than `total_rows`. `equipes` counts only teams with an eligible person, whereas the
  // searchable list also names the others.
  rule.counters =
      "COALESCE(MAX(order_by), 0)::BIGINT AS last_id, COUNT(*)::INTEGER AS total_rows, "
      "COUNT(*) FILTER (WHERE elegivel_indicador)::INTEGER AS total_considerados, "
      "COUNT(*) FILTER (WHERE NOT elegivel_indicador)::INTEGER AS total_nao_considerados, "
      "COUNT(DISTINCT nu_ine) FILTER (WHERE elegivel_indicador)::INTEGER AS equipes";
  return build_dashboard(cur, t, s, controle, report, rule, true);
}

}  // namespace

ordered_json get_orvalis_c2_dashboard(db::Cursor& cur, const std::string& base, const std::string& quad,
                                      const Control& controle, const std::vector<std::string>& allowed) {
  return scored_dashboard(cur, c2_table(base), base, quad, controle, allowed, C2_REPORT, "criancas");
}

ordered_json get_orvalis_c3_dashboard(db::Cursor& cur, const std::string& base, const std::string& quad,
                                      const Control& controle, const std::vector<std::string>& allowed) {
  return scored_dashboard(cur, c3_table(base), base, quad, controle, allowed, C3_REPORT, "gestantes");
}

// Files each row under the month of its puerperium end, held inside the quadrimestre, and returns
// the number of rows changed. Parameters are numbered by hand because $2 and $3 recur in each
// derived expression. $4 exists only when `open_months` is given, and the bound list is chosen by
// the same test so that both agree.
std::int64_t normalize_orvalis_c3_competencias(db::Cursor& cur, const std::string& base, const std::string& quad,
                                               const std::string& start_quad, const std::string& end_quad,
                                               const std::optional<std::vector<std::string>>& open_months) {
  // A given but empty list means no month is open, so nothing is updated; an absent list lifts the
  // month restriction altogether.
  if (open_months && open_months->empty()) return 0;
  // For a quadrimestre from 2025-01-01 to 2025-04-30, an end on 2025-05-12 becomes 2025-04-30 and
  // one on 2024-12-20 becomes 2025-01-01. PostgreSQL's GREATEST and LEAST skip nulls, so a null
  // end would turn into the start date; the IS NOT NULL condition below prevents that.
  const std::string m = "LEAST(GREATEST(dt_fim_puerperio, $2::DATE), $3::DATE)";
  // The last day is the first of the month plus one month minus one day: 2025-02-10 gives
  // 2025-02-01 and then 2025-02-28.
  const std::string month = "TO_CHAR(" + m + ", 'YYYY-MM')", label = "TO_CHAR(" + m + ", 'MM/YYYY')",
                    last_day = "(DATE_TRUNC('month', " + m + ") + INTERVAL '1 month - 1 day')::DATE";
  // The test is on the derived month: a row filed under a closed month
  // whose puerperium ends in an open one moves into it.
  cur.execute("UPDATE " + c3_table(base) + " SET competencia = " + month + ", competencia_label = " + label +
                  ", mes = EXTRACT(MONTH FROM " + m + ")::INTEGER, ano = EXTRACT(YEAR FROM " + m +
                  ")::INTEGER, competencia_fim = " + last_day +
                  " WHERE quadrimestre = $1 AND dt_fim_puerperio IS NOT NULL" +
                  (open_months ? " AND " + month + " = ANY($4::TEXT[])" : std::string()) +
                  " AND (competencia IS DISTINCT FROM " + month + " OR competencia_label IS DISTINCT FROM " + label +
                  " OR competencia_fim IS DISTINCT FROM " + last_day + ")",
              open_months ? db::Params{quad, start_quad, end_quad, pg_text_array(*open_months)}
                          : db::Params{quad, start_quad, end_quad});
  // IS DISTINCT FROM treats a null column as different and skips rows that already agree, so
  // repeating the call on unchanged data returns 0.
  return cur.rowcount();
}

}  // namespace quorvel::indicators
