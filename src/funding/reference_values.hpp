#pragma once

// Component I (the fixed amount per team profile, by municipal stratum for
// eSF and eAP) and the reference values (the quality amounts per profile and
// concept of the vigência in force), each with the operator's overrides kept
// in orvalis_360_valor_referencia (a missing row means the official amount).

#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::funding {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view CONCEITO_COMPONENTE_I = "componente_i";
inline constexpr std::string_view FONTE_COMPONENTE_I_ESB =
    "Componente I · FAQ do Novo Financiamento da APS (MS/Saps, 2024), Figura 2";
inline constexpr std::string_view FONTE_COMPONENTE_I_ECR = "Custeio fixo da eCR · Portaria GM/MS nº 7.799/2025, Art. 84";
inline constexpr std::string_view FONTE_COMPONENTE_I_EMULTI = "Componente I · Portaria GM/MS nº 635/2023, Art. 12";
inline constexpr std::string_view FONTE_COMPONENTE_I_ESF = "Componente I · Portaria GM/MS nº 3.493/2024, Art. 9º-B";

// Official Component I of a profile: the fixed amount, or the amount of the
// stratum (0 when the stratum or the profile has none).
double componente_i_oficial(std::string_view profile_key, int estrato);
// The pending text of a profile without a catalogued Component I, or "".
std::string_view componente_i_pendente(std::string_view profile_key);

// COMPONENT_I_SUMMARY {disponivel, estrato, origem, estrato_oficial,
// municipio, uf, valores: {profile: {valor, oficial, editado, aplicavel,
// pendente, fonte}}}.
Json finance_componente_i(const Json& base, const Json& co_ibge = nullptr);

// REFERENCE_VALUE_TABLE {profile: {label, component_ii, values: {concept:
// {valor, oficial, editado}}, fonte, vigencia_desde, sem_vigencia, substituto}}.
Json finance_reference_values(const Json& base, const Json& competencia = nullptr);

// {profile: {concept: amount in use}}.
Json finance_values_for(const Json& base, const Json& competencia = nullptr);

// Stores or removes one override from the operator's typed amount and
// answers {valor, oficial, editado}. Refusals (common::InvalidValue): "Base
// vazia.", "Base não informada.", "Modalidade inválida.", "Conceito
// inválido.", "Valor inválido.", "O valor não pode ser negativo.", "Valor
// acima do limite aceito.".
Json finance_save_reference_value(const Json& base, const Json& profile_key, const Json& conceito, const Json& valor,
                                  const Json& usuario = "");

}  // namespace quorvel::funding
