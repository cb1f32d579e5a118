/*
 * Picks, from a report key, the function that turns a percentage into a class, and classes one
 * team's month with it. The two-argument classificacao_da_equipe_no_mes hands the picked rule and
 * the standard bands to the longer overload, which works on the rows.
 */
#include "indicators/overall/report_classifier.hpp"

#include "indicators/c1_c3/classification.hpp"
#include "indicators/emulti/catalogue.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/oral_health/config.hpp"
#include "indicators/team_catalogue/bands_weights.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

Classificador classificador_do_relatorio(const std::string& report) {
  if (report == "c1_mais_acesso") return [](double p) { return c1_classificacao(p); };
  if (report == "c3_gestacao_puerperio") return [](double p) { return c3_classificacao(p); };
  if (report == "c2_cuidado_infantil" || in_set(LINHA_CUIDADO_REPORTS(), report) ||
      in_set(POR_PESSOA_REPORTS(), report))
    return [](double p) { return c2_classificacao(p); };
  if (report == R1_REPORT()) return [](double p) { return classificar_acesso(ordered_json(p)); };
  // The report is captured by value, since the returned function is called after the reference
  // parameter is gone.
  if (in_set(SAUDE_BUCAL_REPORTS(), report))
    return [report](double p) { return saude_bucal_classificacao(report, p); };
  if (in_set(EMULTI_REPORTS(), report))
    return [report](double p) { return emulti_classificacao(report, ordered_json(p)); };
  // An empty function, not a default band: calling it would throw std::bad_function_call, so a
  // caller has to test it first.
  return {};
}

std::string classificacao_da_equipe_no_mes(const std::string& report, const ordered_json& linhas) {
  return classificacao_da_equipe_no_mes(report, linhas, classificador_do_relatorio(report),
                                        [](double p) { return classificar_padrao(ordered_json(p)); });
}

}  // namespace quorvel::indicators
