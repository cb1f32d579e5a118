// The care lines C4 to C7 (diabetes, hypertension, older persons, cervical
// and breast cancer prevention): their configuration (labels, practices
// with points, known limitations), the condition codes of C4 and C5 with the
// condition filters and labels of the lists, the column list a load page
// writes into the care-line table and the named parameters of one page.
//
// The per-person special reports (riverside, prison and street teams) are
// kept in the same table and shown by the same dashboard and list; their
// configuration and score come from the per-person registry, which installs
// itself through `set_per_person_reports`. Until it does, their keys are
// unknown here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "indicators/engine/batch_writer.hpp"

namespace quorvel::indicators {

inline constexpr const char* C4_DIABETES = "c4_diabetes";
inline constexpr const char* C5_HIPERTENSAO = "c5_hipertensao";
inline constexpr const char* C6_PESSOA_IDOSA = "c6_pessoa_idosa";
inline constexpr const char* C7_PREVENCAO_CANCER = "c7_prevencao_cancer";
inline constexpr const char* LINHA_CUIDADO_TABLE_PREFIX = "orvalis_360_linha_cuidado";
// First month end from which the molecular HPV test counts as cytology (YYYYMMDD).
inline constexpr std::int64_t C7_HPV_MOLECULAR_START_RAW = 20260101;

bool is_linha_cuidado_report(const std::string& report);

// What the per-person registry lends the care-line dashboard and list: its
// report keys, each report's configuration (same shape as a care-line one)
// and the select-list that scores a group of its rows (pessoas, numerador,
// denominador, percentual).
struct PerPersonReports {
  std::function<bool(const std::string& report)> has;
  std::function<nlohmann::ordered_json(const std::string& report)> config;
  std::function<std::string(const std::string& report)> score_sql;
};
// Installs the registry (an empty `has` removes it).
void set_per_person_reports(PerPersonReports reports);
// The installed registry when it knows the report.
std::optional<PerPersonReports> per_person_reports_for(const std::string& report);

// A fresh configuration record for a care-line or an installed per-person
// report; any other key gives the C4 configuration.
nlohmann::ordered_json linha_cuidado_config(const std::string& report);

// Practices g to i, written only by the per-person reports.
const std::vector<std::string>& LINHA_CUIDADO_COLUNAS_GI();
// The 58 columns a load page writes, in the page query's order, with their types.
const std::vector<BatchColumn>& LINHA_CUIDADO_INSERT_COLUMNS();
std::vector<std::string> linha_cuidado_insert_cols();

// `startQuad`..`endQuad` is the span of months the page computes (the run's
// open months); `candidateStartQuad`..`candidateEndQuad` the span whose
// registrations make a person a candidate: the whole quadrimestre, so that
// a month's rows are the same whichever months share the run (a person
// registered only in an earlier month still gets the month's row, not
// considered). Left empty, the candidate span is the computed one.
struct LinhaCuidadoPage {
  std::string report, quadrimestre, startQuad, endQuad;
  std::int64_t startQuadRaw = 0, endQuadRaw = 0, limit = 0, last_id = 0;
  std::string co_ibge;
  std::string candidateStartQuad, candidateEndQuad;  // YYYY-MM-DD
};
// The 24 named parameters of one load page; a report key that is no care
// line passes through with the C4 label.
nlohmann::ordered_json linha_cuidado_params(const LinhaCuidadoPage& page);

// --- Conditions of C4 and C5 ----------------------------------------------------
struct CondicaoCodigos {
  std::vector<std::string> ciap, cid;
};
// The codes of C4 or C5; none for another report.
const CondicaoCodigos* linha_cuidado_condicao(const std::string& report);
// The stored-row predicate of "ativa", "inativa" or "sem_informacao" (the
// value trimmed, case kept) for C4 and C5; none otherwise.
std::optional<std::string> linha_cuidado_condicao_filtro(const std::string& report, const nlohmann::ordered_json& valor);
// "Ativa" / "Inativa" for a record whose `condicao_ativa` is boolean true /
// false; "Sem informação" for anything else.
std::string linha_cuidado_condicao_rotulo(const nlohmann::ordered_json& detalhes);

}  // namespace quorvel::indicators
