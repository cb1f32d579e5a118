#pragma once

// Team funding groups, candidate profiles and profile decisions, and the
// operator's modality choice and confirmation. The decisions themselves are
// shared with the team-profile services and live with them; this header
// gathers them under the funding names and adds what only funding uses.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "teams/funding_profiles.hpp"

namespace quorvel::funding {

using Json = nlohmann::ordered_json;

// Group key to display label, in order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> GROUP_LABELS{{
    {"esf_eap", "eSF / eAP"},
    {"esb", "eSB"},
    {"emulti", "eMulti"},
    {"esfr", "eSFR"},
    {"eapp", "eAPP"},
    {"ecr", "eCR"},
}};
using teams::GRUPOS_QUE_EXIGEM_MODALIDADE;
inline constexpr std::array<std::string_view, 2> GRUPOS_COM_COMPONENTE_II{"esf_eap", "esfr"};
// Whether a team of the group under the profile receives Component II.
bool finance_pays_component_ii(std::string_view profile_key, std::string_view group);
inline constexpr std::string_view MOTIVO_SEM_MODALIDADE =
    "Confirme a modalidade da equipe na coluna Modalidade do Financiamento APS: sem essa escolha a eCR/eAPP não "
    "recebe valor calculado.";

// Special groups and the report keys that mark their teams, in order.
struct GrupoEspecial {
  std::string_view group;
  std::span<const std::string_view> reports;
};
inline constexpr std::array<GrupoEspecial, 3> GRUPOS_ESPECIAIS{{
    {"esfr", teams::ESFR_KEYS},
    {"eapp", teams::CHAVES_EAPP},
    {"ecr", teams::CHAVES_ECR},
}};

using teams::CHAVES_EAPP;
using teams::CHAVES_ECR;
using teams::ESFR_KEYS;
using teams::fallback_profile;
using teams::finance_applied_team_profile;
using teams::finance_enquadramentos;
using teams::finance_team_group;
using teams::finance_team_profile;
using teams::finance_team_profiles;
using teams::group_profile_options;
using teams::PERFIS_CONFIRMADOS_PELO_OPERADOR;

// Whether the profile had no quality-value table in force in the competência
// (its `desde` later than that of the vigência in force).
bool finance_perfil_sem_vigencia(const Json& profile_key, const Json& competencia = "");

// Stores (or, for an empty key, removes) the operator-set modality of a team,
// after freezing the published payloads that lack their applied profiles, then
// brings the team back into the calculation. Answers the exclusion record
// {ine, financing_excluded false, finance_refresh}. Refusals
// (common::InvalidValue): "Base ou INE não informado.", "Modalidade
// inválida.", "Esta modalidade exige a confirmação de perfil na coluna
// Modalidade do Financiamento APS.", "Cliente não encontrado.".
Json finance_save_enquadramento(const Json& base, const Json& nu_ine, const Json& profile_key, const Json& group = "",
                                const Json& no_equipe = "", const Json& usuario = "");

// Confirms a modality through the team-profile answers, or for
// "nao_calcular" takes the team out of the calculation. Refuses a blank key
// with "Escolha a modalidade da equipe."; the answer service's refusals pass.
Json finance_confirm_profile(const Json& base, const Json& ine, const Json& profile_key,
                             const std::optional<Json>& allowed_ines = std::nullopt);

}  // namespace quorvel::funding
