// The multiprofessional (eMulti) indicators M1 and M2: report configuration,
// occupation (CBO) code sets, the source offsets of the order keys, the
// result classification and the identification predicates of professionals
// and citizens. Constant data and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

inline constexpr const char* EMULTI_M1 = "m1_media_atendimentos";
inline constexpr const char* EMULTI_M2 = "m2_acoes_interprofissionais";

inline constexpr std::int64_t EMULTI_M1_AI_OFFSET = 1000000000000LL;
inline constexpr std::int64_t EMULTI_M1_AC_OFFSET = 2000000000000LL;
inline constexpr std::int64_t EMULTI_M2_AI_OFFSET = 3000000000000LL;
inline constexpr std::int64_t EMULTI_M2_AC_OFFSET = 4000000000000LL;
inline constexpr std::int64_t EMULTI_M2_CC_OFFSET = 5000000000000LL;
inline constexpr std::int64_t EMULTI_M2_OI_OFFSET = 6000000000000LL;

inline constexpr const char* EMULTI_CBOS_NOVOS_DESDE = "2025-12-01";

using CodeList = std::vector<std::string>;
const CodeList& EMULTI_CBOS();                       // 27
const CodeList& EMULTI_CBOS_NOVOS();                 // 5
const CodeList& EMULTI_ESF_CBOS();
const CodeList& EMULTI_EAP_CBOS();
const CodeList& EMULTI_ECR_CBOS();
const CodeList& EMULTI_VALID_SHARED_CBOS();          // 45, sorted
const CodeList& EMULTI_VALID_COLLECTIVE_CBOS();      // 48, sorted
const CodeList& EMULTI_SUPERIOR_CBOS();              // 26
const CodeList& EMULTI_VALID_SHARED_ODONTO_CBOS();   // 29, sorted
// AND (COALESCE(n.nu_cbo, '') NOT IN (...) OR comp.competencia_fim >= DATE '2025-12-01')
const std::string& EMULTI_CBOS_NOVOS_NA_COMPETENCIA();

nlohmann::ordered_json emulti_config(const std::string& report);
// "Otimo", "Bom", "Suficiente" or "Regular"; a text that is not a number throws.
std::string emulti_classificacao(const std::string& report, const nlohmann::ordered_json& valor);
std::string emulti_profissional_identificado_sql(const std::string& alias);
std::string emulti_cidadao_identificado_sql(const std::string& alias);

// Rounding to 2 decimals of the exact binary value, an exact tie to the even digit.
double round2(double value);

}  // namespace quorvel::indicators
