/*
 * Reads one page of a pregnancy cohort by key: the per-person statement is wrapped in a CTE, cut
 * to rows whose ordem lies beyond the caller's last id, and bound with the family's parameters
 * plus two paging ones. Each row is assembled by montar_linha and, if a callback is given,
 * reshaped by it. Passing the returned last_id back in fetches the next page.
 */
#include "indicators/special_teams/integral_page.hpp"

#include <algorithm>
#include <stdexcept>

#include "indicators/engine/named_sql.hpp"
#include "indicators/special_teams/person_query.hpp"
#include "indicators/special_teams/special_load.hpp"
#include "indicators/team_catalogue/special_reports.hpp"

namespace quorvel::indicators {

using Json = nlohmann::ordered_json;

std::string sql_coorte_integral(std::string_view familia, std::string_view chave) {
  // The inner statement sorts by team first, so the outer ORDER BY is needed for LIMIT to cut on
  // ordem alone. With 294 days, a pregnancy begun on 2025-01-01 stays in the cohort up to a
  // cut-off of 2025-10-22.
  return "WITH coorte_integral AS (\n" + sql_pessoas(familia, chave) +
         "\n)\nSELECT * FROM coorte_integral\n"
         "WHERE ordem > %(integral_last_id)s::BIGINT\n"
         "  AND (extra ->> 'inicio_gestacao')::DATE + %(dias_gestacao)s::INTEGER >= %(fim)s::DATE\n"
         "ORDER BY ordem\nLIMIT %(integral_limit)s::INTEGER";
}

Json ler_integral_pagina(pec::Cursor& cur, const std::string& quad, const std::string& report, const Dia& corte,
                         std::int64_t last_id, std::int64_t limit, const LinhaDaCoorte& linha_da_coorte) {
  const auto it = std::find_if(RELATORIOS_INDEPENDENTES.begin(), RELATORIOS_INDEPENDENTES.end(),
                               [&](const auto& par) { return par.first == report; });
  if (it == RELATORIOS_INDEPENDENTES.end()) throw std::out_of_range(report);
  const std::string chave(it->second);
  // Both accepted blocks put inicio_gestacao into extra and the pregnancy id into ordem, and the
  // cohort filter and the paging rest on these two.
  if (chave != "p2_gestacao" && chave != "cr2_gestacao")
    throw std::invalid_argument("Esta consulta integral é exclusiva de P2/CR2.");
  const std::string familia = familia_do_relatorio(chave);
  const auto ines = equipes_do_tipo(cur, familia);
  const std::int64_t desde = std::max<std::int64_t>(0, last_id);
  if (ines.empty()) return {{"linhas", Json::array()}, {"page_rows", 0}, {"last_id", desde}};
  Json params = parametros(familia, corte, Json(ines));
  params["integral_last_id"] = desde;
  params["integral_limit"] = std::max<std::int64_t>(1, limit);
  const BoundSql q = bind_named(sql_coorte_integral(familia, chave), params);
  cur.execute(q.sql, q.params);
  const auto rows = cur.fetchall();
  Json linhas = Json::array();
  std::int64_t ultimo = desde;
  bool algum = false;
  for (const auto& r : rows) {
    Json linha = montar_linha(quad, chave, familia, corte, r, corte);
    // Read before the push_back below, which may move linha away.
    const std::int64_t ordem = linha["order_by"].get<std::int64_t>();
    ultimo = algum ? std::max(ultimo, ordem) : ordem;
    algum = true;
    linhas.push_back(linha_da_coorte ? linha_da_coorte(report, linha, iso(corte)) : std::move(linha));
  }
  return {{"linhas", std::move(linhas)}, {"page_rows", rows.size()}, {"last_id", ultimo}};
}

}  // namespace quorvel::indicators
