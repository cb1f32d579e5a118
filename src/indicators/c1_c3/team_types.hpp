// Effective team types in PEC statements. The PEC records a federal type per
// team (tb_tipo_equipe.nu_ms), but the engine classifies a team by the
// profile in force for the client and quadrimestre: an eAP profile counts as
// type "76", an eSF profile (riverside eSF included) as "70", whatever the PEC
// says. Statement builders place the expression below where they select a
// team's type; its two lists travel as the bound text arrays
// %(perfil_eap_ines)s and %(perfil_esf_ines)s.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

struct EffectiveTypeLists {
  std::vector<std::string> perfil_eap_ines;  // profiles eap_20 / eap_30, sorted
  std::vector<std::string> perfil_esf_ines;  // profiles esf_40 / esfr_40, sorted
};

// The lists of a team-profile context (PERFIS_CARGA): its `em_carga` map when
// that is a map, else its `aplicados` map; null or anything else gives none.
EffectiveTypeLists parametros_tipos_efetivos(const nlohmann::ordered_json& perfis_carga);
// The lists of the current request's team-profile context.
EffectiveTypeLists parametros_tipos_efetivos();
// {"perfil_eap_ines": [...], "perfil_esf_ines": [...]} for a named-parameter record.
void add_tipos_efetivos_params(nlohmann::ordered_json& params, const EffectiveTypeLists& lists);

// The effective type of a team (text "76", "70" or the PEC code as text) as
// an SQL expression over a team INE column and its PEC type column, e.g.
// tipo_efetivo_sql("e.nu_ine", "t.nu_ms"). Both names come from the
// builders' own fixed texts and must be plain (qualified) column names.
std::string tipo_efetivo_sql(const std::string& ine_column, const std::string& type_column);

}  // namespace quorvel::indicators
