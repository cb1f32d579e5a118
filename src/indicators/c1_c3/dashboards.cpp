#include "indicators/c1_c3/dashboards.hpp"

#include <stdexcept>

#include "common/text.hpp"
#include "indicators/c1_c3/classification.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/nominal/list.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

std::string table_of(const char* prefix, const std::string& base) {
  return "public." + db::client_table(prefix, db::safe_base_suffix(base));
}

std::int64_t int_of(const ordered_json& v) {
  if (v.is_null()) return 0;
  auto n = common::whole_number(v);
  return n ? *n : 0;
}

ordered_json text_or_null(const ordered_json& v) { return v.is_null() ? ordered_json() : v; }

// The rows in scope: the quadrimestre, the team scope and the riverside rule
// ("$?" markers; values in `params`).
struct Scope {
  std::string where;
  db::Params params;
};

Scope scope_of(db::Cursor& cur, const std::string& base, const std::string& quad,
               const std::vector<std::string>& allowed, bool r1) {
  Scope s{"quadrimestre = $?", {quad}};
  if (!allowed.empty()) {
    s.where += " AND nu_ine = ANY($?::TEXT[])";
    s.params.emplace_back(pg_text_array(allowed));
  }
  const auto riverside = riverside_ines(cur, base, quad);
  if (r1) {
    s.where += " AND nu_ine = ANY($?::TEXT[]) AND nu_cbo = ANY($?::TEXT[])";
    s.params.emplace_back(pg_text_array(riverside));
    s.params.emplace_back(pg_text_array(R1_CBOS()));
  } else if (!riverside.empty()) {
    // Rows without an INE count whether or not the client has riverside teams.
    s.where += " AND (nu_ine IS NULL OR NOT (nu_ine = ANY($?::TEXT[])))";
    s.params.emplace_back(pg_text_array(riverside));
  }
  return s;
}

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
  for (const auto& m : months) list.push_back(m["competencia"]);
  return {{"nu_ine_no_equipe", teams}, {"nu_cnes_no_unidade_saude", units}, {"nu_micro_area", areas},
          {"competencias", list}};
}

ordered_json controle_json(const Control& c) { return c ? *c : ordered_json(); }

}  // namespace

const std::vector<std::string>& R1_CBOS() {
  static const std::vector<std::string> v = {"225142", "225170", "225130", "223565", "223505"};
  return v;
}

std::string c1_table(const std::string& base) { return table_of("orvalis_360_c1", base); }
std::string c2_table(const std::string& base) { return table_of("orvalis_360_c2", base); }
std::string c3_table(const std::string& base) { return table_of("orvalis_360_c3", base); }

ordered_json get_orvalis_c1_dashboard(db::Cursor& cur, const std::string& base, const std::string& quad,
                                      const Control& controle, const std::string& report,
                                      const std::vector<std::string>& allowed) {
  const bool r1 = report == R1_REPORT();
  if (!r1 && report != C1_REPORT) throw std::invalid_argument("Relatorio desconhecido: " + report);
  const std::string t = c1_table(base);
  const Scope s = scope_of(cur, base, quad, allowed, r1);
  const std::string counts =
      "COUNT(*) FILTER (WHERE nu_identificador IN ('1', '2'))::INTEGER AS numerador, "
      "COUNT(*) FILTER (WHERE nu_identificador IN ('1', '2', '4', '5', '6'))::INTEGER AS denominador";
  auto item_percent = [r1](std::int64_t num, std::int64_t den, ordered_json& item) {
    item["numerador"] = num;
    item["denominador"] = den;
    if (den != 0) {
      const double p = percent_of(static_cast<double>(num), static_cast<double>(den));
      item["percentual"] = p;
      item["classificacao"] = c1_classificacao(p);
    } else if (r1) {
      item["percentual"] = nullptr;
      item["classificacao"] = "";
    } else {
      item["percentual"] = 0;
      item["classificacao"] = c1_classificacao(0);
    }
  };
  ordered_json months = ordered_json::array();
  std::int64_t total_num = 0, total_den = 0;
  for (const auto& r : run(cur, "SELECT competencia, competencia_label, mes, ano, MAX(competencia_fim)::TEXT AS "
                                "competencia_fim, " + counts + " FROM " + t + " WHERE " + s.where +
                                " GROUP BY competencia, competencia_label, mes, ano ORDER BY ano, mes", s)) {
    ordered_json item = month_keys(r);
    item["competencia_fim"] = text_or_null(r.value("competencia_fim", ordered_json()));
    const std::int64_t num = int_of(r["numerador"]), den = int_of(r["denominador"]);
    item_percent(num, den, item);
    total_num += num;
    total_den += den;
    months.push_back(item);
  }
  ordered_json data = ordered_json::array();
  std::vector<ordered_json> for_mean;
  for (const auto& r : run(cur, "SELECT competencia, competencia_label, mes, ano, nu_cnes, no_unidade_saude, nu_ine, "
                                "no_equipe, " + counts + " FROM " + t + " WHERE " + s.where +
                                " GROUP BY competencia, competencia_label, mes, ano, nu_cnes, no_unidade_saude, "
                                "nu_ine, no_equipe ORDER BY ano, mes, no_equipe", s)) {
    ordered_json item = month_keys(r);
    team_keys(item, r);
    const std::int64_t num = int_of(r["numerador"]), den = int_of(r["denominador"]);
    item_percent(num, den, item);
    if (!r1 || den > 0) for_mean.push_back(item);
    data.push_back(item);
  }
  auto counters = run(cur, "SELECT COALESCE(MAX(order_by), 0)::BIGINT AS last_id, COUNT(*)::INTEGER AS total_rows FROM " +
                               t + " WHERE " + s.where, s);
  const ordered_json c = counters.empty() ? ordered_json::object() : counters.front();
  ordered_json search = searchable(cur, t, s, months);
  const ordered_json mean = media_das_medias_por_equipe(for_mean);
  ordered_json totals = {{"numerador", total_num},
                         {"denominador", total_den},
                         {"percentual", mean},
                         {"percentual_agregado", total_den ? ordered_json(percent_of(total_num, total_den)) : ordered_json(0)},
                         {"criterio_percentual", "media_das_medias_equipes"},
                         {"classificacao", c1_classificacao(mean.get<double>())},
                         {"competencias", months.size()},
                         {"equipes", search["nu_ine_no_equipe"].size()}};
  const std::int64_t rows = int_of(c.value("total_rows", ordered_json()));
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
          {"total_considerados", rows},
          {"total_nao_considerados", 0},
          {"controle_atualizacao", controle_json(controle)}};
}

namespace {

ordered_json scored_dashboard(db::Cursor& cur, const std::string& t, const std::string& base, const std::string& quad,
                              const Control& controle, const std::vector<std::string>& allowed, const char* report,
                              const char* people_key) {
  const Scope s = scope_of(cur, base, quad, allowed, false);
  const std::string eligible = s.where + " AND elegivel_indicador";
  const std::string counts = "COUNT(*)::INTEGER AS pessoas, COALESCE(SUM(pontos), 0)::BIGINT AS numerador";
  auto fill = [people_key](const db::Row& r, ordered_json& item) {
    const std::int64_t num = int_of(r["numerador"]), people = int_of(r["pessoas"]);
    const std::int64_t den = people * 100;
    item["numerador"] = num;
    item["denominador"] = den;
    item[people_key] = people;
    const double p = den ? percent_of(static_cast<double>(num), static_cast<double>(den)) : 0.0;
    item["percentual"] = den ? ordered_json(p) : ordered_json(0);
    item["classificacao"] = c2_classificacao(p);
    return std::pair{num, den};
  };
  ordered_json months = ordered_json::array();
  std::int64_t total_num = 0, total_den = 0;
  for (const auto& r : run(cur, "SELECT competencia, competencia_label, mes, ano, MAX(competencia_fim)::TEXT AS "
                                "competencia_fim, " + counts + " FROM " + t + " WHERE " + eligible +
                                " GROUP BY competencia, competencia_label, mes, ano ORDER BY ano, mes", s)) {
    ordered_json item = month_keys(r);
    item["competencia_fim"] = text_or_null(r.value("competencia_fim", ordered_json()));
    auto [num, den] = fill(r, item);
    total_num += num;
    total_den += den;
    months.push_back(item);
  }
  ordered_json data = ordered_json::array();
  std::vector<ordered_json> for_mean;
  for (const auto& r : run(cur, "SELECT competencia, competencia_label, mes, ano, nu_cnes, no_unidade_saude, nu_ine, "
                                "no_equipe, " + counts + " FROM " + t + " WHERE " + eligible +
                                " GROUP BY competencia, competencia_label, mes, ano, nu_cnes, no_unidade_saude, "
                                "nu_ine, no_equipe ORDER BY ano, mes, no_equipe", s)) {
    ordered_json item = month_keys(r);
    team_keys(item, r);
    fill(r, item);
    for_mean.push_back(item);
    data.push_back(item);
  }
  auto counters = run(cur,
                      "SELECT COALESCE(MAX(order_by), 0)::BIGINT AS last_id, COUNT(*)::INTEGER AS total_rows, "
                      "COUNT(*) FILTER (WHERE elegivel_indicador)::INTEGER AS total_considerados, "
                      "COUNT(*) FILTER (WHERE NOT elegivel_indicador)::INTEGER AS total_nao_considerados, "
                      "COUNT(DISTINCT nu_ine) FILTER (WHERE elegivel_indicador)::INTEGER AS equipes FROM " +
                          t + " WHERE " + s.where,
                      s);
  const ordered_json c = counters.empty() ? ordered_json::object() : counters.front();
  const ordered_json mean = media_das_medias_por_equipe(for_mean);
  ordered_json totals = {{"numerador", total_num},
                         {"denominador", total_den},
                         {"percentual", mean},
                         {"percentual_agregado", total_den ? ordered_json(percent_of(total_num, total_den)) : ordered_json(0)},
                         {"criterio_percentual", "media_das_medias_equipes"},
                         {"classificacao", c2_classificacao(mean.get<double>())},
                         {"competencias", months.size()},
                         {"equipes", int_of(c.value("equipes", ordered_json()))}};
  return {{"status", true},
          {"report", report},
          {"resumo_indicador_versao", SAUDE_DASHBOARD_RESUMO_VERSAO},
          {"totals", totals},
          {"competencias", months},
          {"competencias_resumo", months},
          {"data", data},
          {"searchable", searchable(cur, t, s, months)},
          {"last_id", int_of(c.value("last_id", ordered_json()))},
          {"total_rows", int_of(c.value("total_rows", ordered_json()))},
          {"total_considerados", int_of(c.value("total_considerados", ordered_json()))},
          {"total_nao_considerados", int_of(c.value("total_nao_considerados", ordered_json()))},
          {"controle_atualizacao", controle_json(controle)}};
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

std::int64_t normalize_orvalis_c3_competencias(db::Cursor& cur, const std::string& base, const std::string& quad,
                                               const std::string& start_quad, const std::string& end_quad,
                                               const std::vector<std::string>& open_months) {
  if (open_months.empty()) return 0;
  const std::string m = "LEAST(GREATEST(dt_fim_puerperio, $2::DATE), $3::DATE)";
  cur.execute("UPDATE " + c3_table(base) + " SET competencia = TO_CHAR(" + m + ", 'YYYY-MM'), competencia_label = TO_CHAR(" +
                  m + ", 'MM/YYYY'), mes = EXTRACT(MONTH FROM " + m + ")::INTEGER, ano = EXTRACT(YEAR FROM " + m +
                  ")::INTEGER, competencia_fim = (DATE_TRUNC('month', " + m +
                  ") + INTERVAL '1 month - 1 day')::DATE WHERE quadrimestre = $1 AND dt_fim_puerperio IS NOT NULL "
                  "AND competencia = ANY($4::TEXT[]) AND TO_CHAR(" + m + ", 'YYYY-MM') = ANY($4::TEXT[]) AND ("
                  "competencia IS DISTINCT FROM TO_CHAR(" + m + ", 'YYYY-MM') OR competencia_label IS DISTINCT FROM "
                  "TO_CHAR(" + m + ", 'MM/YYYY') OR competencia_fim IS DISTINCT FROM (DATE_TRUNC('month', " + m +
                  ") + INTERVAL '1 month - 1 day')::DATE)",
              {quad, start_quad, end_quad, pg_text_array(open_months)});
  return cur.rowcount();
}

}  // namespace quorvel::indicators
