#include "indicators/special_teams/person_load.hpp"

#include <algorithm>
#include <stdexcept>

#include "indicators/engine/team_profiles.hpp"
#include "indicators/special_teams/riverside_derivation.hpp"
#include "indicators/team_catalogue/riverside.hpp"
#include "indicators/team_catalogue/special_reports.hpp"
#include "teams/team_types.hpp"

namespace quorvel::indicators {

bool carga_ribeirinha(const std::string& report) {
  const auto& k = CHAVES_ESFR();
  return report == R1 || std::find(k.begin(), k.end(), report) != k.end();
}

CargaPorPessoa carregar_relatorio_por_pessoa(db::Cursor& cur, const std::string& base, const std::string& quad,
                                             const std::string& report) {
  if (!carga_ribeirinha(report)) throw std::invalid_argument("Relatorio desconhecido: " + report);
  const auto ines = ines_do_perfil(cur, base, std::string(teams::PERFIL_ESFR_40), quad);
  const auto n = static_cast<std::int64_t>(ines.size());
  if (report == R1)
    return {0, n, "R1 acompanha o C1 (" + std::to_string(n) + " equipe(s) eSFR marcada(s))."};
  const auto r = derivar(cur, base, quad, report, nlohmann::ordered_json(ines));
  if (r.pendente && !r.pendente->empty()) throw std::runtime_error(*r.pendente);
  if (ines.empty()) return {0, 0, "Nenhuma equipe marcada como eSFR neste cliente."};
  return {r.linhas, r.equipes,
          std::to_string(r.linhas) + " linha(s) de " + std::to_string(r.equipes) +
              " equipe(s) eSFR, derivadas do C correspondente."};
}

}  // namespace quorvel::indicators
