#pragma once

// Constant tables of the federal primary-care funding model: the modality
// profiles with their amounts per concept, the official quality-value tables
// by vigência, the concept grading, the display order of modalities, the
// Component III reports per funding group and the implementation incentives.
// Built once on first use and never changed afterwards.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::funding {

using Json = nlohmann::ordered_json;

// Best to worst; the order of concept columns everywhere.
inline constexpr std::array<std::string_view, 4> CONCEITOS_REFERENCIA{"otimo", "bom", "suficiente", "regular"};

// Amount per concept, in CONCEITOS_REFERENCIA order.
using ConceptAmounts = std::array<double, 4>;

// Amount of one concept key; nothing for a key outside CONCEITOS_REFERENCIA.
std::optional<double> concept_amount(const ConceptAmounts& amounts, std::string_view concept_key);

// {"otimo": ..., "bom": ..., "suficiente": ..., "regular": ...}
Json concept_amounts_json(const ConceptAmounts& amounts);

struct ProfileRecord {
  std::string key;
  std::string label;
  bool component_ii = false;
  std::string desde;  // empty: always in force
  std::string antes;  // profile whose amounts stand in before `desde`
  ConceptAmounts values{};
};

// The twenty modality profiles, in display order.
const std::vector<ProfileRecord>& FINANCE_COMPONENT_VALUES();
const ProfileRecord* finance_profile(std::string_view key);

struct VigenciaRecord {
  std::string desde;
  std::string fonte;
  std::vector<std::pair<std::string, ConceptAmounts>> values;

  const ConceptAmounts* values_for(std::string_view profile_key) const;
  // {"desde", "fonte", "values": {profile: {concept: amount}}}, as sent to the browser.
  Json to_json() const;
};

// Official quality-value tables in ascending order of `desde`; never empty.
const std::vector<VigenciaRecord>& FINANCE_QUALIDADE_VIGENCIAS();

// The profile keys of FINANCE_COMPONENT_VALUES, in order.
const std::vector<std::string>& MODALIDADE_ORDEM();

// Component III report keys per funding group, in group order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& COMPONENT_III_REPORTS();
const std::vector<std::string>* component_iii_reports(std::string_view group);

// One-off implementation incentive per profile, in map order.
const std::vector<std::pair<std::string, double>>& INCENTIVO_IMPLANTACAO();
std::optional<double> incentivo_implantacao(std::string_view profile_key);
inline constexpr std::string_view FONTE_IMPLANTACAO =
    "Incentivo de implantação · Portaria GM/MS nº 9.591/2025, Art. 9º-C (parcela única)";

// Concept key earned by `score` out of `maximum`. `component` 2 (the number)
// grades with the Component II thresholds, anything else with Component III's.
std::string finance_concept(const Json& score, const Json& component, const Json& maximum = 10);

// "Ótimo", "Bom", "Suficiente"; "Regular" for "regular" and anything else.
std::string finance_concept_label(const Json& value);

// Position in MODALIDADE_ORDEM; 20 for any other key.
int finance_modalidade_rank(const Json& profile_key);

// Sort key of a funding team row: (modality rank, -gap_total, team). A
// gap_total text that does not read as a number throws std::invalid_argument.
using TeamRowOrder = std::tuple<int, double, std::string>;
TeamRowOrder finance_ordenacao_equipe(const Json& row);

}  // namespace quorvel::funding
