/*
 * Splits a client's teams into two INE lists by load profile, and builds the CASE expression that
 * looks a team up in them. The two halves meet only through the parameter names, so a statement
 * holding the expression also needs add_tipos_efetivos_params on its record.
 */
#include "indicators/c1_c3/team_types.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "indicators/engine/request_state.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

EffectiveTypeLists parametros_tipos_efetivos(const ordered_json& perfis_carga) {
  EffectiveTypeLists out;
  if (!perfis_carga.is_object()) return out;
  ordered_json profiles = ordered_json::object();
  auto em_carga = perfis_carga.find("em_carga");
  if (em_carga != perfis_carga.end() && em_carga->is_object()) {
    // An empty em_carga map still wins: aplicados is not consulted and both lists stay empty.
    profiles = *em_carga;
  } else {
    auto aplicados = perfis_carga.find("aplicados");
    if (aplicados != perfis_carga.end() && aplicados->is_object()) profiles = *aplicados;
  }
  for (auto it = profiles.begin(); it != profiles.end(); ++it) {
    if (!it.value().is_string()) continue;
    const std::string p = it.value().get<std::string>();
    // With {"A": "eap_20", "B": "esfr_40", "C": "x"}, A joins the first list and B the second; C
    // joins neither and keeps its PEC type.
    if (p == "eap_20" || p == "eap_30") out.perfil_eap_ines.push_back(it.key());
    if (p == "esf_40" || p == "esfr_40") out.perfil_esf_ines.push_back(it.key());
  }
  std::sort(out.perfil_eap_ines.begin(), out.perfil_eap_ines.end());
  std::sort(out.perfil_esf_ines.begin(), out.perfil_esf_ines.end());
  return out;
}

EffectiveTypeLists parametros_tipos_efetivos() { return parametros_tipos_efetivos(request_state().perfis_carga); }

void add_tipos_efetivos_params(ordered_json& params, const EffectiveTypeLists& lists) {
  params["perfil_eap_ines"] = lists.perfil_eap_ines;
  params["perfil_esf_ines"] = lists.perfil_esf_ines;
}

std::string tipo_efetivo_sql(const std::string& ine_column, const std::string& type_column) {
  // The names are spliced into the statement, not bound, so the whole string must match: e.nu_ine
  // passes, a.b.c throws.
  static const std::regex column(R"([A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)?)");
  if (!std::regex_match(ine_column, column) || !std::regex_match(type_column, column))
    throw std::invalid_argument("Coluna invalida.");
  // A null INE matches neither list and falls to ELSE.
  return "CASE WHEN " + ine_column + " = ANY(%(perfil_eap_ines)s::TEXT[]) THEN '76' WHEN " + ine_column +
         " = ANY(%(perfil_esf_ines)s::TEXT[]) THEN '70' ELSE " + type_column + "::TEXT END";
}

}  // namespace quorvel::indicators
