// Funding rules of the federal primary-care funding model.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::teams {

using Json = nlohmann::ordered_json;

// =============================================================================
// Team funding groups and profile decisions (used by the team-profile
// services: questionnaire and snapshot of applied profiles).
// =============================================================================

// --- Value table: the twenty modality profiles, in display order, with their labels.
struct PerfilFinanciamento {
  std::string_view key;
  std::string_view label;
};
inline constexpr std::array<PerfilFinanciamento, 20> FINANCE_COMPONENT_VALUES{{
    {"esf_40", "eSF · 40h"},
    {"esfr_40", "eSFR · 40h"},
    {"eap_30", "eAP · 30h"},
    {"eap_20", "eAP · 20h"},
    {"emulti_ampliada", "eMulti · Ampliada"},
    {"emulti_complementar", "eMulti · Complementar"},
    {"emulti_estrategica", "eMulti · Estratégica"},
    {"esb_i_comum", "eSB · I comum"},
    {"esb_ii_comum", "eSB · II comum"},
    {"esb_i_quil", "eSB · I quilombola/assentamento"},
    {"esb_ii_quil", "eSB · II quilombola/assentamento"},
    {"esb_i_30h", "eSB · I 30h"},
    {"esb_i_20h", "eSB · I 20h"},
    {"ecr_iii", "eCR · Modalidade III"},
    {"ecr_ii", "eCR · Modalidade II"},
    {"ecr_i", "eCR · Modalidade I"},
    {"eapp_ampliada_30", "eAPP · Ampliada 30h"},
    {"eapp_ampliada_20", "eAPP · Ampliada 20h"},
    {"eapp_essencial_30", "eAPP · Essencial 30h"},
    {"eapp_essencial_20", "eAPP · Essencial 20h"},
}};
// The label of a profile of the value table, or none.
std::optional<std::string_view> finance_profile_label(std::string_view key);

// --- Groups.
inline constexpr std::array<std::string_view, 6> GROUP_KEYS{"esf_eap", "esb", "emulti", "esfr", "eapp", "ecr"};
inline constexpr std::array<std::string_view, 2> GRUPOS_QUE_EXIGEM_MODALIDADE{"eapp", "ecr"};

struct PerfilDoGrupo {
  std::string_view group;
  std::string_view key;
};
inline constexpr std::array<PerfilDoGrupo, 6> FALLBACK_PROFILE{{
    {"esf_eap", "eap_30"},
    {"esb", "esb_i_comum"},
    {"emulti", "emulti_estrategica"},
    {"esfr", "esfr_40"},
    {"eapp", "eapp_essencial_20"},
    {"ecr", "ecr_i"},
}};
std::string_view fallback_profile(std::string_view group);
// The profiles an operator may choose for a group (empty for esfr, eapp, ecr).
std::vector<std::string> group_profile_options(std::string_view group);

// --- Report keys that mark the special groups.
inline constexpr std::array<std::string_view, 6> ESFR_KEYS{"r1_mais_acesso", "r2_cuidado_infantil",
                                                           "r3_gestacao_puerperio", "r4_diabetes",
                                                           "r5_hipertensao", "r6_prevencao_cancer"};
inline constexpr std::array<std::string_view, 6> CHAVES_EAPP{"p1_mais_acesso", "p2_gestacao",
                                                             "p3_hipertensao_diabetes", "p4_rastreio_ist",
                                                             "p5_tuberculose", "p6_cancer_colo"};
inline constexpr std::array<std::string_view, 4> CHAVES_ECR{"cr1_mais_acesso", "cr2_gestacao", "cr3_rastreio_ist",
                                                            "cr4_tuberculose"};

// Every key of the team-type catalogue's option lists except esf_40.
const std::vector<std::string>& PERFIS_CONFIRMADOS_PELO_OPERADOR();
bool confirmado_pelo_operador(std::string_view key);

// Team row of an overall payload -> group key.
std::string finance_team_group(const Json& team);
// Team row and group -> non-empty ordered candidate profile keys.
std::vector<std::string> finance_team_profiles(const Json& team, std::string_view group);
// Operator-set modalities (INE -> profile key). An unusable base raises
// "Base vazia."; a failed read gives an empty object.
Json finance_enquadramentos(const Json& base);

// TEAM_PROFILE_DECISION records.
Json finance_team_profile(const Json& team, std::string_view group, const Json& enquadramentos = nullptr,
                          const Json& perfis = nullptr);
Json finance_applied_team_profile(const Json& team, std::string_view group, const Json& payload,
                                  const Json& legacy_enquadramentos = nullptr, const Json& legacy_perfis = nullptr);

namespace detail {

// The legacy 20-hour eAP INEs of cd_clientes.eap_equipes_20h; empty on any failure.
std::vector<std::string> _eap_20h_legado(std::string_view suffix);

}  // namespace detail

}  // namespace quorvel::teams
