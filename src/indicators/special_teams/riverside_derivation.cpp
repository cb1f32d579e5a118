/*
 * Rebuilds one riverside report in the client's care-line table: old rows of the key go first,
 * then the source is checked, then a single INSERT ... SELECT writes the new ones. The SQL text
 * comes from the builder registered for the key in FONTES(), with table names put in as text and
 * values bound as parameters. For keys that carry a follow-up record, a second pass reads the
 * inserted rows back and merges the record into `detalhes`. Both passes share one cursor, so a
 * result has to be taken from it before the next statement runs.
 */
#include "indicators/special_teams/riverside_derivation.hpp"

#include <set>
#include <stdexcept>
#include <vector>

#include "common/text.hpp"
#include "indicators/engine/connection.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/special_teams/integral_hook.hpp"
#include "indicators/special_teams/riverside_rows.hpp"
#include "indicators/team_catalogue/special_reports.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using Json = nlohmann::ordered_json;

namespace {

// A row takes two bind parameters, so a full batch sends 1000, far below PostgreSQL's limit of
// 65535 per statement.
constexpr std::size_t LOTE_INTEGRAL = 500;

// The search resumes after the inserted text, so a replacement that itself contains `de` is not
// replaced again. `de` must not be empty.
std::string substituir(std::string s, const std::string& de, const std::string& para) {
  for (std::size_t p = 0; (p = s.find(de, p)) != std::string::npos; p += para.size()) s.replace(p, de.size(), para);
  return s;
}

// The set sorts the codes and drops duplicates and blanks: 12, "12 " and "" give the one code
// "12". Anything but an array gives an empty list, which derivar takes as no teams.
std::vector<std::string> lista_de_equipes(const Json& ines) {
  std::set<std::string> s;
  if (ines.is_array())
    for (const auto& v : ines) {
      const auto t = common::strip(common::to_text(v));
      if (!t.empty()) s.insert(t);
    }
  return {s.begin(), s.end()};
}

// to_regclass yields NULL for an unknown table, where a direct SELECT would raise an error and
// abort the caller's transaction.
bool tabela_existe(db::Cursor& cur, const std::string& nome) {
  cur.execute("SELECT to_regclass($1) IS NOT NULL AS existe", {"public." + db::quote_ident(nome)});
  const auto row = cur.fetchone();
  return row && row->begin() != row->end() && row->begin()->is_boolean() && row->begin()->get<bool>();
}

DerivacaoEsfr esperando(std::size_t equipes, std::string motivo) {
  return {0, static_cast<std::int64_t>(equipes), std::move(motivo)};
}

}  // namespace

DerivacaoEsfr derivar(db::Cursor& cur, const std::string& base, const std::string& quad, std::string_view chave,
                      const Json& ines) {
  const auto it = FONTES().find(chave);
  if (it == FONTES().end()) throw std::out_of_range("sem derivação para " + std::string(chave));
  const auto& fonte = it->second;
  const std::string destino = db::client_table_name("orvalis_360_linha_cuidado", base);
  const std::string origem = db::client_table_name("orvalis_360_" + fonte.tabela, base);
  const auto equipes = lista_de_equipes(ines);

  // The delete comes before the team and source checks, so an empty team list or a pending result
  // leaves no rows of this key for the quadrimestre.
  cur.execute("DELETE FROM public." + db::quote_ident(destino) + " WHERE quadrimestre = $1 AND report = $2",
              {quad, std::string(chave)});
  if (equipes.empty()) return {};
  if (!tabela_existe(cur, origem))
    return esperando(equipes.size(), "A carga do " + fonte.carga_de + " ainda não gravou dados deste cliente.");
  // Sources that need a later-added column must have it, and have it filled for the eligible rows
  // of these teams. One eligible row with NULL there holds back the whole report; ineligible rows
  // do not count.
  if (fonte.coluna_nova) {
    if (!coluna_existe(cur, origem, *fonte.coluna_nova))
      return esperando(equipes.size(), "Aguardando nova carga do C correspondente (falta a contagem que o R usa).");
    cur.execute("SELECT COUNT(*) AS n FROM public." + db::quote_ident(origem) +
                    " WHERE quadrimestre = $1 AND elegivel_indicador = TRUE AND nu_ine::TEXT = ANY($2::TEXT[]) AND " +
                    db::quote_ident(*fonte.coluna_nova) + " IS NULL",
                {quad, pg_text_array(equipes)});
    const auto row = cur.fetchone();
    if (row && row->value("n", 0LL) > 0)
      return esperando(equipes.size(), "Aguardando nova carga do C correspondente (há linhas sem a contagem que o R usa).");
  }
  const auto* relatorio = relatorio_especial(chave);
  if (!relatorio) throw std::out_of_range("sem título para " + std::string(chave));
  // The table names go in before bind_named, since an identifier cannot be a bound parameter.
  std::string sql = substituir(fonte.sql(), "{dest}", db::quote_ident(destino));
  sql = substituir(sql, "{src}", db::quote_ident(origem));
  const auto bound = bind_named(sql, {{"quad", quad},
                                      {"report", std::string(chave)},
                                      {"label", relatorio->titulo},
                                      {"ines", Json(equipes)}});
  cur.execute(bound.sql, bound.params);
  // The insert's row count is read here because aplicar_integral runs other statements on the same
  // cursor.
  DerivacaoEsfr r{cur.rowcount(), static_cast<std::int64_t>(equipes.size()), std::nullopt};
  if (tem_integral(chave)) aplicar_integral(cur, destino, quad, chave);
  return r;
}

std::int64_t aplicar_integral(db::Cursor& cur, const std::string& destino, const std::string& quad,
                              std::string_view chave, const std::optional<std::string>& hoje) {
  const std::string tabela = "public." + db::quote_ident(destino);
  cur.execute(
      "SELECT id, competencia_fim, dt_nascimento, detalhes, visitas_intervalo_dias, count_a, count_b, count_c, "
      "count_d, count_e, count_f, count_g, count_h, count_i, pratica_a_ok, pratica_b_ok, pratica_c_ok, "
      "pratica_d_ok, pratica_e_ok, pratica_f_ok, pratica_g_ok, pratica_h_ok, pratica_i_ok FROM " +
          tabela + " WHERE quadrimestre = $1 AND report = $2 ORDER BY id",
      {quad, std::string(chave)});
  // The rows are fetched whole, which frees the cursor for the updates below.
  const auto linhas = cur.fetchall();
  std::vector<std::pair<Json, Json>> registros;  // (id, follow-up record)
  for (auto linha : linhas) {
    // This changes the in-memory copy handed to para_a_linha. Text that does not parse becomes an
    // empty object there, while the stored value is merged in SQL further down.
    if (linha["detalhes"].is_string()) {
      linha["detalhes"] = quorvel::json::parse_or_discarded(linha["detalhes"].get<std::string>());
    }
    if (linha["detalhes"].is_discarded()) linha["detalhes"] = Json::object();
    auto registro = para_a_linha(chave, linha, hoje);
    if (!registro || registro->is_null() || registro->empty()) continue;
    registros.emplace_back(linha["id"], std::move(*registro));
  }
  std::int64_t total = 0;
  // With 1200 records the batches are 0 to 499, 500 to 999 and 1000 to 1199; with none, no
  // statement runs.
  for (std::size_t ini = 0; ini < registros.size(); ini += LOTE_INTEGRAL) {
    const std::size_t fim = std::min(registros.size(), ini + LOTE_INTEGRAL);
    std::string valores;
    db::Params params;
    for (std::size_t i = ini; i < fim; ++i) {
      // Placeholder numbers follow the parameters already pushed: the second row of a batch starts
      // at k = 2 and becomes ($3::BIGINT, $4::TEXT).
      const auto k = params.size();
      valores += (valores.empty() ? "" : ", ") + ("($" + std::to_string(k + 1) + "::BIGINT, $" +
                                                  std::to_string(k + 2) + "::TEXT)");
      params.push_back(db::Param::from_json(registros[i].first));
      // Invalid UTF-8 is replaced instead of making dump throw.
      params.push_back(registros[i].second.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    // The || operator replaces an earlier `integral` key and keeps the other keys; without
    // COALESCE a NULL `detalhes` would stay NULL.
    cur.execute("UPDATE " + tabela +
                    " AS d SET detalhes = COALESCE(d.detalhes, '{}'::JSONB) || jsonb_build_object('integral', "
                    "v.registro::JSONB) FROM (VALUES " + valores + ") AS v(id, registro) WHERE d.id = v.id",
                params);
    total += cur.rowcount();
  }
  return total;
}

}  // namespace quorvel::indicators
