#include "indicators/oral_health/dashboard.hpp"

#include <map>

#include "common/text.hpp"
#include "indicators/c1_c3/classification.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/oral_health/aggregates.hpp"
#include "indicators/oral_health/config.hpp"
#include "indicators/oral_health/denominators.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

std::int64_t as_int(const ordered_json& v) {
  if (v.is_null()) return 0;
  auto n = common::whole_number(v);
  return n ? *n : 0;
}

std::string text(const ordered_json& v) { return v.is_null() ? "" : common::to_text(v); }

// A percentage that is the integer 0 when there is no denominator.
ordered_json ratio(double num, double den) { return den != 0 ? ordered_json(round_percent(num / den * 100.0)) : ordered_json(0); }

ordered_json name_map(db::Cursor& cur, const std::string& sql, const db::Params& params, const char* key,
                      const char* name, bool key_fallback = false) {
  cur.execute(sql, params);
  ordered_json out = ordered_json::object();
  for (const auto& r : cur.fetchall()) {
    const std::string k = text(r[key]);
    if (k.empty()) continue;
    const std::string n = text(r[name]);
    out[k] = key_fallback && n.empty() ? ordered_json(k) : r[name];
  }
  return out;
}

ordered_json value_list(db::Cursor& cur, const std::string& sql, const db::Params& params) {
  cur.execute(sql, params);
  ordered_json out = ordered_json::array();
  for (const auto& r : cur.fetchall()) out.push_back(r.front());
  return out;
}

std::map<std::string, std::int64_t> month_counts(db::Cursor& cur, const std::string& sql, const db::Params& params) {
  cur.execute(sql, params);
  std::map<std::string, std::int64_t> out;
  for (const auto& r : cur.fetchall()) out[text(r["competencia"])] = as_int(r["total"]);
  return out;
}

}  // namespace

ordered_json get_orvalis_bucal_dashboard(db::Cursor& cur, const std::string& base, const std::string& quad,
                                         const std::string& report, const Control& controle,
                                         const std::vector<std::string>& allowed) {
  const ordered_json cfg = saude_bucal_config(report);
  const bool b1 = report == BUCAL_B1, b2 = report == BUCAL_B2, b4 = report == BUCAL_B4;
  const bool procs = report == BUCAL_B3 || report == BUCAL_B5 || report == BUCAL_B6;
  const std::string agg = bucal_aggregate_table(base), nominal = bucal_nominal_table(base);
  db::Params params{quad, report};
  std::string scope;
  if (!allowed.empty()) {
    scope = " AND nu_ine = ANY($3::TEXT[])";
    params.emplace_back(pg_text_array(allowed));
  }
  const std::string where = " WHERE quadrimestre = $1 AND report = $2" + scope;

  cur.execute("SELECT competencia, competencia_label, mes, ano, MAX(competencia_fim) AS competencia_fim, "
              "COALESCE(SUM(numerador), 0)::NUMERIC AS numerador, COALESCE(SUM(denominador), 0)::NUMERIC AS denominador "
              "FROM " + agg + where + " GROUP BY competencia, competencia_label, mes, ano ORDER BY ano, mes",
              params);
  ordered_json months = ordered_json::array(), month_keys = ordered_json::array();
  double sum_num = 0, sum_den = 0, max_den = 0;
  for (const auto& r : cur.fetchall()) {
    const double num = bucal_number(r["numerador"]), den = bucal_number(r["denominador"]);
    const ordered_json pct = ratio(num, den);
    months.push_back({{"competencia", r["competencia"]},
                      {"competencia_label", r["competencia_label"]},
                      {"mes", as_int(r["mes"])},
                      {"ano", as_int(r["ano"])},
                      {"competencia_fim", r["competencia_fim"]},
                      {"pessoas", den},
                      {"numerador", num},
                      {"denominador", den},
                      {"percentual", pct},
                      {"classificacao", saude_bucal_classificacao(report, pct)}});
    month_keys.push_back(r["competencia"]);
    sum_num += num;
    sum_den += den;
    max_den = std::max(max_den, den);
  }

  cur.execute("SELECT competencia, competencia_label, mes, ano, nu_cnes, no_unidade_saude, nu_ine, no_equipe, "
              "numerador, denominador, percentual, classificacao, detalhes FROM " + agg + where +
                  " ORDER BY ano, mes, no_equipe",
              params);
  ordered_json data = ordered_json::array();
  std::vector<ordered_json> team_items;
  for (const auto& r : cur.fetchall()) {
    const std::string cls = text(r["classificacao"]);
    const ordered_json det = r["detalhes"].is_object() ? r["detalhes"] : ordered_json::object();
    data.push_back({{"competencia", r["competencia"]},
                    {"competencia_label", r["competencia_label"]},
                    {"mes", as_int(r["mes"])},
                    {"ano", as_int(r["ano"])},
                    {"nu_cnes", r["nu_cnes"]},
                    {"no_unidade_saude", r["no_unidade_saude"]},
                    {"nu_ine", r["nu_ine"]},
                    {"no_equipe", r["no_equipe"]},
                    {"pessoas", bucal_number(r["denominador"])},
                    {"numerador", bucal_number(r["numerador"])},
                    {"denominador", bucal_number(r["denominador"])},
                    {"percentual", bucal_number(r["percentual"])},
                    {"classificacao", cls.empty() ? "Regular" : cls},
                    {"detalhes", det}});
    team_items.push_back(data.back());
  }

  cur.execute("SELECT COALESCE(MAX(order_by), 0)::BIGINT AS last_id, COUNT(*)::BIGINT AS total_registros FROM " +
                  nominal + where,
              params);
  ordered_json counters = cur.fetchone().value_or(ordered_json::object());
  std::int64_t total_registros = as_int(counters.value("total_registros", ordered_json()));
  if (procs) {
    cur.execute("SELECT COUNT(*)::BIGINT AS n FROM " + nominal + where + " AND (is_numerador OR is_denominador)", params);
    total_registros = as_int(cur.fetchone().value_or(ordered_json::object()).value("n", ordered_json()));
  }
  std::map<std::string, std::int64_t> population, nominal_counts;
  std::int64_t b2_passiveis = 0;
  if (b1) {
    population = month_counts(cur,
                              "SELECT competencia, COUNT(DISTINCT (nu_ine, detalhes->>'nu_cns_profissional', " +
                                  saude_bucal_nominal_identity_sql() + "))::BIGINT AS total FROM " + nominal + where +
                                  " AND source_key LIKE 'pop:%' GROUP BY competencia",
                              params);
    total_registros = population.empty() ? 0 : population.rbegin()->second;
  }
  if (b2) {
    cur.execute("SELECT COUNT(*) FILTER (WHERE source_key LIKE 'atd:%')::BIGINT AS eventos, COUNT(*) FILTER (WHERE "
                "source_key LIKE 'aptb2:%')::BIGINT AS passiveis FROM " + nominal + where,
                params);
    auto r = cur.fetchone().value_or(ordered_json::object());
    total_registros = as_int(r.value("eventos", ordered_json()));
    b2_passiveis = as_int(r.value("passiveis", ordered_json()));
  }
  if (b4) {
    nominal_counts = month_counts(cur,
                                  "SELECT competencia, COUNT(DISTINCT (nu_ine, " + saude_bucal_nominal_identity_sql(true) +
                                      "))::BIGINT AS total FROM " + nominal + where +
                                      " AND (is_numerador OR is_denominador) GROUP BY competencia",
                                  params);
    total_registros = 0;
    for (const auto& [m, n] : nominal_counts) total_registros += n;
  } else if (!b1) {
    const std::string event = b2 ? "source_key LIKE 'atd:%'" : "(is_numerador OR is_denominador)";
    nominal_counts = month_counts(cur,
                                  "SELECT competencia, COUNT(*)::BIGINT AS total FROM " + nominal + where + " AND " +
                                      event + " GROUP BY competencia",
                                  params);
  }

  cur.execute("SELECT COUNT(DISTINCT nu_ine)::BIGINT AS equipes FROM " + agg + where, params);
  const std::int64_t equipes = as_int(cur.fetchone().value_or(ordered_json::object()).value("equipes", ordered_json()));
  const ordered_json teams = name_map(
      cur, "SELECT DISTINCT nu_ine, no_equipe FROM " + agg + where + " AND nu_ine IS NOT NULL ORDER BY no_equipe", params,
      "nu_ine", "no_equipe");
  const ordered_json units =
      name_map(cur,
               "SELECT DISTINCT nu_cnes, no_unidade_saude FROM " + agg + where +
                   " AND nu_cnes IS NOT NULL ORDER BY no_unidade_saude",
               params, "nu_cnes", "no_unidade_saude");
  const ordered_json areas = value_list(
      cur, "SELECT DISTINCT nu_micro_area FROM " + nominal + where + " AND COALESCE(nu_micro_area, '') <> '' ORDER BY 1",
      params);
  ordered_json dentists = ordered_json::object(), b1_esb = ordered_json::object(), b1_linked = ordered_json::object();
  ordered_json b1_areas = ordered_json::array(), b1_first_areas = ordered_json::array();
  if (b1 || b2)
    dentists = name_map(cur,
                        "SELECT DISTINCT NULLIF(detalhes->>'nu_cns_profissional', '') AS nu_cns, no_profissional FROM " +
                            nominal + where +
                            " AND NULLIF(detalhes->>'nu_cns_profissional', '') IS NOT NULL ORDER BY no_profissional, nu_cns",
                        params, "nu_cns", "no_profissional", true);
  if (b1) {
    const std::string pop = where + " AND source_key LIKE 'pop:%'";
    b1_esb = name_map(cur,
                      "SELECT DISTINCT nu_ine, no_equipe FROM " + nominal + pop +
                          " AND COALESCE(nu_ine, '') <> '' ORDER BY no_equipe",
                      params, "nu_ine", "no_equipe");
    b1_linked = name_map(cur,
                         "SELECT DISTINCT NULLIF(detalhes->>'nu_ine_vinculada', '') AS nu_ine, "
                         "NULLIF(detalhes->>'no_equipe_vinculada', '') AS no_equipe FROM " + nominal + pop +
                             " AND COALESCE(detalhes->>'nu_ine_vinculada', '') <> '' ORDER BY no_equipe",
                         params, "nu_ine", "no_equipe");
    b1_areas = value_list(cur,
                          "SELECT DISTINCT nu_micro_area FROM " + nominal + pop +
                              " AND COALESCE(nu_micro_area, '') <> '' ORDER BY 1",
                          params);
    b1_first_areas = value_list(cur,
                                "SELECT DISTINCT nu_micro_area FROM " + nominal + where +
                                    " AND source_key LIKE 'atd:%' AND COALESCE(nu_micro_area, '') <> '' ORDER BY 1",
                                params);
  }

  // Each team's mean of its stored monthly percentages, then the mean of
  // those means.
  const ordered_json mean = media_das_medias_por_equipe(team_items);
  double public_total = sum_den;
  if (b1 && !months.empty()) public_total = months.back()["denominador"].get<double>();
  if (b4 && !months.empty()) public_total = max_den;
  std::int64_t populacao = 0;
  if (b1 && !months.empty()) {
    auto it = population.find(text(months.back()["competencia"]));
    populacao = it == population.end() ? 0 : it->second;
  }
  ordered_json people = ordered_json::array();
  for (const auto& m : months) {
    const std::string comp = text(m["competencia"]);
    const double den = m["denominador"].get<double>();
    ordered_json pop_value = 0, registros;
    if (b1) {
      auto it = population.find(comp);
      const double n = it == population.end() ? 0.0 : static_cast<double>(it->second);
      pop_value = n;
      registros = n;
    } else {
      auto it = nominal_counts.find(comp);
      registros = it == nominal_counts.end() ? m["pessoas"].get<double>() : static_cast<double>(it->second);
    }
    people.push_back({{"competencia", m["competencia"]},
                      {"competencia_label", m["competencia_label"]},
                      {"mes", m["mes"]},
                      {"ano", m["ano"]},
                      {"pessoas", m["pessoas"].get<double>()},
                      {"numerador", m["numerador"]},
                      {"denominador", den},
                      {"populacao_cadastrada", pop_value},
                      {"pessoas_consideradas", den},
                      {"pessoas_nao_consideradas", 0},
                      {"registros_nominais", registros}});
  }
  const ordered_json totals = {{"numerador", round_percent(sum_num)},
                               {"denominador", round_percent(sum_den)},
                               {"percentual", mean},
                               {"percentual_agregado", ratio(sum_num, sum_den)},
                               {"criterio_percentual", "media_das_medias_equipes"},
                               {"classificacao", saude_bucal_classificacao(report, mean)},
                               {"competencias", months.size()},
                               {"equipes", equipes},
                               {"nota_peso", cfg.value("nota_peso", 0)}};
  return {{"status", true},
          {"report", report},
          {"config", cfg},
          {"resumo_indicador_versao", SAUDE_DASHBOARD_RESUMO_VERSAO},
          {"totals", totals},
          {"competencias", months},
          {"competencias_resumo", people},
          {"data", data},
          {"populacao_cadastrada", populacao},
          {"b2_passiveis_total", b2_passiveis},
          {"searchable",
           {{"nu_ine_no_equipe", teams},
            {"nu_cnes_no_unidade_saude", units},
            {"nu_micro_area", areas},
            {"b1_equipe_esb", b1_esb},
            {"b1_equipe_vinculada", b1_linked},
            {"b1_micro_area", b1_areas},
            {"b1_micro_area_primeiras", b1_first_areas},
            {"bucal_dentistas", dentists},
            {"competencias", month_keys}}},
          {"last_id", as_int(counters.value("last_id", ordered_json()))},
          {"total_rows", round_percent(public_total)},
          {"total_registros", total_registros},
          {"controle_atualizacao", controle ? *controle : ordered_json(nullptr)}};
}

}  // namespace quorvel::indicators
