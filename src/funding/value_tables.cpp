/*
 * Holds the funding amounts as function-local statics and the lookups, grading and sort key built
 * on them. FINANCE_COMPONENT_VALUES is the root: its row order gives the modality order and rank,
 * and its amounts are copied into the dated quality tables, where the newest one then overrides
 * some. Lookups scan linearly and return pointers into these unchanging tables, or nothing for an
 * unknown key. Grading and sorting take loose JSON, so they first settle what a missing or empty
 * value means.
 */
#include "funding/value_tables.hpp"

#include <stdexcept>

#include "common/text.hpp"
#include "funding/money.hpp"
#include "teams/funding_profiles.hpp"

namespace quorvel::funding {

namespace {

// A value that counts as nothing when the rules read a number.
bool blank(const Json& v) {
  // Covers null, empty text, false and empty containers. The number 0 and text made of spaces are
  // not blank.
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_boolean() && !v.get<bool>()) || ((v.is_array() || v.is_object()) && v.empty());
}

// Builds owning strings from the string views of the teams constants.
std::vector<std::string> keys_of(auto const& list) { return {list.begin(), list.end()}; }

}  // namespace

// Amounts carry no names, so the position of the key in CONCEITOS_REFERENCIA selects the amount:
// "bom" is index 1, which gives 6000 for esf_40.
std::optional<double> concept_amount(const ConceptAmounts& amounts, std::string_view concept_key) {
  for (std::size_t i = 0; i < CONCEITOS_REFERENCIA.size(); ++i) {
    if (CONCEITOS_REFERENCIA[i] == concept_key) return amounts[i];
  }
  return std::nullopt;
}

Json concept_amounts_json(const ConceptAmounts& amounts) {
  Json out = Json::object();
  for (std::size_t i = 0; i < CONCEITOS_REFERENCIA.size(); ++i) out[std::string(CONCEITOS_REFERENCIA[i])] = amounts[i];
  return out;
}

const std::vector<ProfileRecord>& FINANCE_COMPONENT_VALUES() {
  static const std::vector<ProfileRecord> table = {
      {"esf_40", "eSF · 40h", true, "", "", {8000, 6000, 4000, 2000}},
      {"esfr_40", "eSFR · 40h", true, "202508", "esf_40", {8000, 6000, 4000, 2000}},
      {"eap_30", "eAP · 30h", true, "", "", {4000, 3000, 2000, 1000}},
      {"eap_20", "eAP · 20h", true, "", "", {3000, 2250, 1500, 750}},
      {"emulti_ampliada", "eMulti · Ampliada", false, "", "", {9000, 6750, 4500, 2250}},
      {"emulti_complementar", "eMulti · Complementar", false, "", "", {6000, 4500, 3000, 1500}},
      {"emulti_estrategica", "eMulti · Estratégica", false, "", "", {3000, 2250, 1500, 750}},
      {"esb_i_comum", "eSB · I comum", false, "", "", {2449, 1836.75, 1224.50, 612.25}},
      {"esb_ii_comum", "eSB · II comum", false, "", "", {3267, 2450.25, 1633.50, 816.75}},
      {"esb_i_quil", "eSB · I quilombola/assentamento", false, "", "", {3673.50, 2755.13, 1836.75, 918.38}},
      {"esb_ii_quil", "eSB · II quilombola/assentamento", false, "", "", {4900.50, 3675.38, 2450.25, 1225.13}},
      {"esb_i_30h", "eSB · I 30h", false, "202601", "", {1875, 1500, 1125, 750}},
      {"esb_i_20h", "eSB · I 20h", false, "202601", "", {1250, 1000, 750, 500}},
      {"ecr_iii", "eCR · Modalidade III", false, "202508", "", {8000, 6000, 4000, 2000}},
      {"ecr_ii", "eCR · Modalidade II", false, "202508", "", {7000, 5250, 3500, 1750}},
      {"ecr_i", "eCR · Modalidade I", false, "202508", "", {6000, 4500, 3000, 1500}},
      {"eapp_ampliada_30", "eAPP · Ampliada 30h", false, "202508", "", {8000, 6000, 4000, 2000}},
      {"eapp_ampliada_20", "eAPP · Ampliada 20h", false, "202508", "", {6000, 4500, 3000, 1500}},
      {"eapp_essencial_30", "eAPP · Essencial 30h", false, "202508", "", {7000, 5250, 3500, 1750}},
      {"eapp_essencial_20", "eAPP · Essencial 20h", false, "202508", "", {5000, 3750, 2500, 1250}},
  };
  return table;
}

// The pointer stays valid for the rest of the program because the table is static and not
// modified.
const ProfileRecord* finance_profile(std::string_view key) {
  for (const auto& p : FINANCE_COMPONENT_VALUES()) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

// Null means that this vigência has no row for the profile, as with ecr_i in the 202405 table.
const ConceptAmounts* VigenciaRecord::values_for(std::string_view profile_key) const {
  for (const auto& [key, amounts] : values) {
    if (key == profile_key) return &amounts;
  }
  return nullptr;
}

Json VigenciaRecord::to_json() const {
  Json table = Json::object();
  for (const auto& [key, amounts] : values) table[key] = concept_amounts_json(amounts);
  return Json{{"desde", desde}, {"fonte", fonte}, {"values", table}};
}

const std::vector<VigenciaRecord>& FINANCE_QUALIDADE_VIGENCIAS() {
  static const std::vector<VigenciaRecord> table = [] {
    // Copies amounts from the component table, so editing an amount there also changes every
    // vigência that does not override it. Each key passed must exist in that table, because the
    // lookup result is dereferenced directly.
    auto own = [](std::initializer_list<const char*> keys) {
      std::vector<std::pair<std::string, ConceptAmounts>> out;
      for (const char* k : keys) out.emplace_back(k, finance_profile(k)->values);
      return out;
    };
    const std::initializer_list<const char*> first_ten = {
        "esf_40",      "eap_30",       "eap_20",     "emulti_ampliada", "emulti_complementar",
        "emulti_estrategica", "esb_i_comum", "esb_ii_comum", "esb_i_quil", "esb_ii_quil"};
    // Profiles whose first month is 202508, hence absent from the 202405 table and present in both
    // later ones.
    const std::initializer_list<const char*> added_2508 = {"esfr_40",          "ecr_iii",          "ecr_ii",
                                                           "ecr_i",            "eapp_ampliada_30", "eapp_ampliada_20",
                                                           "eapp_essencial_30", "eapp_essencial_20"};
    VigenciaRecord v2405{"202405", "Portaria GM/MS nº 3.493/2024, Anexo XCIX-B", own(first_ten)};
    VigenciaRecord v2508{"202508", "Portaria GM/MS nº 7.799/2025, Anexo II (Anexo XCIX-B)", own(first_ten)};
    for (auto& e : own(added_2508)) v2508.values.push_back(e);
    VigenciaRecord v2601{"202601", "Portaria GM/MS nº 9.591/2025, Anexo XCIX-B", own(first_ten)};
    for (auto& e : own({"esb_i_30h", "esb_i_20h"})) v2601.values.push_back(e);
    for (auto& e : own(added_2508)) v2601.values.push_back(e);
    // Replaces amounts in the 202601 table only. For esb_i_comum, "bom" stays 1836.75 in the two
    // earlier tables and in the component table, and becomes 2000 from 202601.
    const std::pair<const char*, ConceptAmounts> revised[] = {
        {"esb_i_comum", {2500, 2000, 1500, 1000}},
        {"esb_ii_comum", {3300, 2500, 1700, 1200}},
        {"esb_i_quil", {3750, 3000, 2250, 1500}},
        {"esb_ii_quil", {4950, 3750, 2550, 1800}},
    };
    // Overwrites rows already present; a revised key without a row in the table would be skipped
    // silently, so this must follow the inserts above.
    for (const auto& [key, amounts] : revised) {
      for (auto& [k, a] : v2601.values) {
        if (k == key) a = amounts;
      }
    }
    // Keep ascending by start month when adding a table, as the header promises callers.
    return std::vector<VigenciaRecord>{v2405, v2508, v2601};
  }();
  return table;
}

const std::vector<std::string>& MODALIDADE_ORDEM() {
  static const std::vector<std::string> order = [] {
    std::vector<std::string> out;
    for (const auto& p : FINANCE_COMPONENT_VALUES()) out.push_back(p.key);
    return out;
  }();
  return order;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& COMPONENT_III_REPORTS() {
  // The last three groups take their keys from the teams constants, so a change there reaches this
  // table without an edit here.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> reports = {
      {"esf_eap",
       {"c1_mais_acesso", "c2_cuidado_infantil", "c3_gestacao_puerperio", "c4_diabetes", "c5_hipertensao",
        "c6_pessoa_idosa", "c7_prevencao_cancer"}},
      {"esb",
       {"b1_primeira_consulta", "b2_tratamento_concluido", "b3_taxa_exodontia", "b4_escovacao_supervisionada",
        "b5_procedimentos_preventivos", "b6_tratamento_restaurador"}},
      {"emulti", {"m1_media_atendimentos", "m2_acoes_interprofissionais"}},
      {"esfr", keys_of(teams::ESFR_KEYS)},
      {"eapp", keys_of(teams::CHAVES_EAPP)},
      {"ecr", keys_of(teams::CHAVES_ECR)},
  };
  return reports;
}

const std::vector<std::string>* component_iii_reports(std::string_view group) {
  for (const auto& [g, keys] : COMPONENT_III_REPORTS()) {
    if (g == group) return &keys;
  }
  return nullptr;
}

const std::vector<std::pair<std::string, double>>& INCENTIVO_IMPLANTACAO() {
  // Profiles without an entry, such as esf_40 or esb_i_comum, have no incentive, and the lookup
  // below answers nothing for them rather than zero.
  static const std::vector<std::pair<std::string, double>> incentives = {
      {"esb_i_30h", 3000},         {"esb_i_20h", 2000},         {"emulti_ampliada", 36000},
      {"emulti_complementar", 24000}, {"emulti_estrategica", 12000}, {"esfr_40", 50000},
      {"ecr_iii", 36000},          {"ecr_ii", 28000},           {"ecr_i", 20000},
      {"eapp_ampliada_30", 40000}, {"eapp_ampliada_20", 30000}, {"eapp_essencial_30", 35000},
      {"eapp_essencial_20", 25000},
  };
  return incentives;
}

std::optional<double> incentivo_implantacao(std::string_view profile_key) {
  for (const auto& [key, amount] : INCENTIVO_IMPLANTACAO()) {
    if (key == profile_key) return amount;
  }
  return std::nullopt;
}

// Rescales the score to 0..10 before grading, so 4 out of 5 is graded as 8: "bom" for Component II
// but "otimo" for Component III.
std::string finance_concept(const Json& score, const Json& component, const Json& maximum) {
  // A blank score counts as 0, and a blank or zero maximum as 10, which also avoids dividing by
  // zero.
  std::optional<double> numeric = blank(score) ? std::optional<double>(0.0) : finance_number(score);
  std::optional<double> max_numeric = blank(maximum) ? std::optional<double>(10.0) : finance_number(maximum);
  if (max_numeric && *max_numeric == 0.0) max_numeric = 10.0;
  // If either value does not read as a number, both are reset to 0 out of 10, which grades as
  // "regular".
  if (!numeric || !max_numeric) {
    numeric = 0.0;
    max_numeric = 10.0;
  }
  // A negative maximum gives 0 instead of turning the sign of the score around.
  const double normalized = *max_numeric > 0 ? (*numeric / *max_numeric) * 10.0 : 0.0;
  // Only a JSON number selects these thresholds; the text "2" is graded as Component III.
  const bool component_ii = component.is_number() && component.get<double>() == 2.0;
  if (component_ii) {
    // The top bound is exclusive and the lower ones inclusive: 8.5 is still "bom", 7 is "bom" and
    // 5 is "suficiente".
    if (normalized > 8.5) return "otimo";
    if (normalized >= 7) return "bom";
    if (normalized >= 5) return "suficiente";
    return "regular";
  }
  // Here 7.5 is still "bom", 5 is already "bom", and exactly 2.5 falls to "regular".
  if (normalized > 7.5) return "otimo";
  if (normalized >= 5) return "bom";
  if (normalized > 2.5) return "suficiente";
  return "regular";
}

std::string finance_concept_label(const Json& value) {
  if (value.is_string()) {
    const auto& v = value.get_ref<const std::string&>();
    if (v == "otimo") return "Ótimo";
    if (v == "bom") return "Bom";
    if (v == "suficiente") return "Suficiente";
  }
  return "Regular";
}

int finance_modalidade_rank(const Json& profile_key) {
  const std::string key = common::to_text(profile_key);
  const auto& order = MODALIDADE_ORDEM();
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == key) return static_cast<int>(i);
  }
  // An unknown key ranks one past the last modality, so its team sorts after all known ones.
  return static_cast<int>(order.size());
}

TeamRowOrder finance_ordenacao_equipe(const Json& row) {
  // Stands in for absent fields and must outlive the references below. The contains checks are
  // required because indexing a const JSON object needs the key to exist.
  const Json none;
  const Json& profile = row.is_object() && row.contains("profile_key") ? row["profile_key"] : none;
  const Json& gap = row.is_object() && row.contains("gap_total") ? row["gap_total"] : none;
  const Json& team = row.is_object() && row.contains("team") ? row["team"] : none;
  double gap_total = 0.0;
  // A blank gap sorts as zero, whereas other unreadable values throw, so a caller sorting rows
  // must expect the exception.
  if (!blank(gap)) {
    const auto g = finance_number(gap);
    if (!g) throw std::invalid_argument("gap_total is not a number: " + common::to_text(gap));
    gap_total = *g;
  }
  // Negating the gap puts larger gaps first in an ascending sort: within one modality, 1200 gives
  // -1200 and precedes 500. Zero is kept apart so that the key does not hold a negative zero. Team
  // text breaks ties.
  return {finance_modalidade_rank(profile), gap_total == 0.0 ? 0.0 : -gap_total, common::to_text(team)};
}

}  // namespace quorvel::funding
