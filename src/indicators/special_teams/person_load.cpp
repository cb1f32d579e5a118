/*
 * Loads one special report for one client and period, choosing the path by the report key. Prison
 * and street-clinic reports are read from the PEC and replaced in the care-line table; R1 just
 * counts the marked teams; the other riverside reports are left to derivar. All writes go through
 * the caller's cursor, so the caller decides whether they last.
 */
#include "indicators/special_teams/person_load.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/user_error.hpp"
#include "indicators/care_lines/config.hpp"
#include "indicators/care_lines/dashboard.hpp"
#include "indicators/engine/batch_writer.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/engine/team_profiles.hpp"
#include "indicators/special_teams/riverside_derivation.hpp"
#include "indicators/special_teams/special_load.hpp"
#include "indicators/team_catalogue/riverside.hpp"
#include "indicators/team_catalogue/special_catalogue.hpp"
#include "indicators/team_catalogue/special_reports.hpp"
#include "teams/team_types.hpp"

namespace quorvel::indicators {

namespace {

// The extra columns follow the common care-line ones, and gravar_linhas_especiais finds detalhes
// by that order. A name starting with count_ is typed integer, any other boolean.
const std::vector<BatchColumn>& colunas_especiais() {
  static const std::vector<BatchColumn> v = [] {
    std::vector<BatchColumn> out = LINHA_CUIDADO_INSERT_COLUMNS();
    for (const auto& c : LINHA_CUIDADO_COLUNAS_GI())
      out.push_back({c, c.rfind("count_", 0) == 0 ? "integer" : "boolean"});
    return out;
  }();
  return v;
}

}  // namespace

bool carga_ribeirinha(const std::string& report) {
  const auto& k = CHAVES_ESFR();
  return report == R1 || std::find(k.begin(), k.end(), report) != k.end();
}

bool carga_especial_pec(const std::string& report) {
  const auto& k = TODAS_AS_CHAVES();
  return std::find(k.begin(), k.end(), report) != k.end();
}

std::int64_t gravar_linhas_especiais(db::Cursor& cur, const std::string& base, const std::string& quad,
                                     const std::string& report, const std::vector<std::string>& competencias,
                                     const nlohmann::ordered_json& linhas) {
  const std::string tabela = linha_cuidado_table(base);
  // The old rows of the same months go first, so a repeated load does not double them. With no
  // months given, nothing is deleted.
  if (!competencias.empty())
    cur.execute("DELETE FROM " + tabela + " WHERE quadrimestre = $1 AND report = $2 AND competencia = ANY($3::TEXT[])",
                {quad, report, pg_text_array(competencias)});
  std::vector<BatchRow> valores;
  valores.reserve(linhas.size());
  for (const auto& l : linhas) {
    BatchRow v = batch_row(l, colunas_especiais());
    // detalhes is the last of the common columns, not of the whole row, hence the size of the
    // common list minus one. A value that is no object is replaced by {}.
    auto& detalhes = v[LINHA_CUIDADO_INSERT_COLUMNS().size() - 1];
    if (!detalhes.is_object()) detalhes = nlohmann::ordered_json::object();
    valores.push_back(std::move(v));
  }
  if (!valores.empty()) BatchWriter(tabela, colunas_especiais(), 2000).write(cur, valores);
  return static_cast<std::int64_t>(valores.size());
}

CargaPorPessoa carregar_relatorio_por_pessoa(db::Cursor& cur, pec::Cursor* cur_esus, const std::string& base,
                                             const std::string& quad, const std::string& report,
                                             const std::vector<std::string>& competencias) {
  if (carga_especial_pec(report)) {
    if (!cur_esus) throw std::invalid_argument("Conexão e-SUS ausente para " + report);
    const auto lido = ler_quadrimestre(*cur_esus, quad, report, competencias);
    const auto equipes = lido["equipes"].get<std::int64_t>();
    // Runs even when no team was found, so that rows of an earlier load of these months are
    // removed before the zero result is returned.
    const std::int64_t n = gravar_linhas_especiais(cur, base, quad, report, competencias, lido["linhas"]);
    if (equipes == 0) return {0, 0, "Nenhuma equipe deste tipo no e-SUS do cliente."};
    return {n, equipes, std::to_string(n) + " linha(s) de " + std::to_string(equipes) + " equipe(s)."};
  }
  if (!carga_ribeirinha(report)) throw std::invalid_argument("Relatorio desconhecido: " + report);
  const auto ines = ines_do_perfil(cur, base, std::string(teams::PERFIL_ESFR_40), quad);
  const auto n = static_cast<std::int64_t>(ines.size());
  // R1 returns before derivar is called and reports 0 rows along with its number of teams.
  if (report == R1)
    return {0, n, "R1 acompanha o C1 (" + std::to_string(n) + " equipe(s) eSFR marcada(s))."};
  const auto r = derivar(cur, base, quad, report, nlohmann::ordered_json(ines));
  // Tested before the empty-team answer, so a derivation that is still waiting for its source load
  // raises its text even when no team is marked.
  if (r.pendente && !r.pendente->empty()) throw common::UserError(*r.pendente);
  if (ines.empty()) return {0, 0, "Nenhuma equipe marcada como eSFR neste cliente."};
  return {r.linhas, r.equipes,
          std::to_string(r.linhas) + " linha(s) de " + std::to_string(r.equipes) +
              " equipe(s) eSFR, derivadas do C correspondente."};
}

}  // namespace quorvel::indicators
