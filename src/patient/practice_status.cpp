/*
 * Turns loosely typed status values into a fixed set of keys, and lists of practice results into
 * one status and one recommendation. A single value passes through value_text and
 * normalized_status to status_fields, which takes label and colour from the same table that
 * decided the key. A list is first reduced by effective_practices, and aggregate_status then
 * applies a fixed precedence to what is left. The tables are function-local statics, built at
 * first use and never changed, so references and views into them stay valid while the program
 * runs.
 */
#include "patient/practice_status.hpp"

#include <algorithm>
#include <cctype>

namespace quorvel::patient {

namespace {

// An unknown key falls back to the sem_registro row through one further call. That row must stay
// in the table, or the recursion would not end.
const StatusMeta& meta_of(std::string_view key) {
  for (const auto& meta : status_meta()) {
    if (meta.key == key) return meta;
  }
  return meta_of("sem_registro");
}

using StatusSet = std::vector<std::string_view>;

bool in(std::string_view value, const StatusSet& set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

std::string trimmed(std::string_view text) {
  // The cast matters for accented UTF-8 text: isspace is undefined for negative char values other
  // than EOF.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string value_text(const ordered_json& value) {
  if (json::is_missing(value)) return {};
  if (value.is_string()) return value.get<std::string>();
  // False was already caught as missing, so a boolean here can only be true.
  if (value.is_boolean()) return "True";
  return value.dump();
}

const std::vector<StatusMeta>& status_meta() {
  static const std::vector<StatusMeta> meta = {
      {"alcancado", "Alcançado", "success"},
      {"ainda_pode_alcancar", "Ainda pode alcançar", "warning"},
      {"prazo_perdido", "Prazo perdido", "danger"},
      {"dispensado", "Dispensado", "secondary"},
      {"nao_ha_tempo", "Sem tempo hábil", "danger"},
      {"ainda_nao_aplicavel", "Ainda não aplicável", "info"},
      {"nao_aplicavel", "Não aplicável", "secondary"},
      {"sem_registro", "Sem registro na carga concluída", "secondary"},
      {"indisponivel", "Dados indisponíveis", "secondary"},
  };
  return meta;
}

// Only keys match, not labels: " Alcancado " becomes alcancado, while "Alcançado" with its cedilla
// ends as sem_registro.
std::string normalized_status(const ordered_json& value) {
  std::string text = trimmed(value_text(value));
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& meta : status_meta()) {
    if (meta.key == text) return text;
  }
  return "sem_registro";
}

ordered_json status_fields(const ordered_json& value) {
  const std::string status = normalized_status(value);
  const auto& meta = meta_of(status);
  ordered_json fields = ordered_json::object();
  fields["status"] = status;
  fields["status_label"] = std::string(meta.label);
  fields["cor"] = std::string(meta.color);
  fields["atendido"] = status == "alcancado";
  fields["alcancavel"] = in(status, {"ainda_nao_aplicavel", "ainda_pode_alcancar"});
  return fields;
}

// The weights of each listed indicator add up to 100, for instance c3 with 10 + 10 × 9.
const std::vector<PracticeWeightRow>& practice_weights() {
  static const std::vector<PracticeWeightRow> rows = {
      {"c2", {{"a", 20}, {"b", 20}, {"c", 20}, {"d", 20}, {"e", 20}}},
      {"c3",
       {{"a", 10}, {"b", 9}, {"c", 9}, {"d", 9}, {"e", 9}, {"f", 9}, {"g", 9}, {"h", 9}, {"i", 9}, {"j", 9}, {"k", 9}}},
      {"c4_diabetes", {{"a", 20}, {"b", 15}, {"c", 15}, {"d", 20}, {"e", 15}, {"f", 15}}},
      {"c5_hipertensao", {{"a", 25}, {"b", 25}, {"c", 25}, {"d", 25}}},
      {"c6_pessoa_idosa", {{"a", 25}, {"b", 25}, {"c", 25}, {"d", 25}}},
      {"c7_prevencao_cancer", {{"a", 20}, {"b", 30}, {"c", 30}, {"d", 20}}},
  };
  return rows;
}

int practice_weight(std::string_view indicator, std::string_view practice) {
  for (const auto& row : practice_weights()) {
    if (row.indicator != indicator) continue;
    for (const auto& [key, weight] : row.weights) {
      if (key == practice) return weight;
    }
  }
  return 1;
}

const std::vector<std::string_view>& pbf_completion_stages() {
  static const std::vector<std::string_view> stages = {"BENEFICIARIO", "CIDADAO_PEC", "FAI", "FVDT",
                                                       "FAC",          "FP",          "VINCULO", "ACOMP"};
  return stages;
}

ordered_json code_entry(std::string_view kind, std::string_view value, std::string_view description) {
  ordered_json entry = ordered_json::object();
  entry["tipo"] = std::string(kind);
  entry["codigo"] = std::string(value);
  entry["descricao"] = std::string(description);
  return entry;
}

namespace {

std::string practice_status_text(const ordered_json& practice) {
  return practice.is_object() && practice.contains("status") ? value_text(practice["status"]) : std::string();
}

}  // namespace

// Statuses are compared exactly as stored, without trimming or lower-casing. An element that is no
// object or has no status is kept, its status reading as empty text; input that is no array gives
// an empty array.
ordered_json effective_practices(const ordered_json& practices) {
  ordered_json kept = ordered_json::array();
  if (!practices.is_array()) return kept;
  for (const auto& practice : practices) {
    if (!in(practice_status_text(practice), {"dispensado", "nao_aplicavel"})) kept.push_back(practice);
  }
  return kept;
}

std::string aggregate_status(const ordered_json& practices, bool eligible) {
  if (!eligible) return "nao_aplicavel";
  std::vector<std::string> statuses;
  for (const auto& practice : effective_practices(practices)) statuses.push_back(practice_status_text(practice));
  // Must come before the all_of test, which is true for an empty list and would report alcancado
  // when no practice is left to count.
  if (statuses.empty()) return "dispensado";
  const auto any = [&](const StatusSet& set) {
    return std::any_of(statuses.begin(), statuses.end(), [&](const std::string& s) { return in(s, set); });
  };
  if (std::all_of(statuses.begin(), statuses.end(), [](const std::string& s) { return s == "alcancado"; })) {
    return "alcancado";
  }
  // One open practice outweighs lost ones: alcancado, prazo_perdido and ainda_nao_aplicavel
  // together give ainda_pode_alcancar. Without the open one the result is prazo_perdido, and
  // alcancado beside sem_registro falls through to the last return.
  if (any({"ainda_nao_aplicavel", "ainda_pode_alcancar"})) return "ainda_pode_alcancar";
  if (any({"nao_ha_tempo", "prazo_perdido"})) return "prazo_perdido";
  return "sem_registro";
}

std::string next_practice_recommendation(const ordered_json& practices, std::string_view fallback) {
  static const std::vector<StatusSet> groups = {
      {"ainda_pode_alcancar"}, {"ainda_nao_aplicavel"}, {"sem_registro"}, {"nao_ha_tempo", "prazo_perdido"}};
  if (practices.is_array()) {
    // Groups form the outer loop, so status beats list position: a reachable practice listed last
    // wins over a first one without a record.
    for (const auto& group : groups) {
      for (const auto& practice : practices) {
        // No group holds the empty text, so a practice that gets past this line is an object with
        // a status.
        if (!in(practice_status_text(practice), group)) continue;
        const std::string recommendation =
            practice.contains("recomendacao") ? trimmed(value_text(practice["recomendacao"])) : std::string();
        // A blank recommendation does not end the search; the next practice of the group, then the
        // next group, is tried.
        if (!recommendation.empty()) return recommendation;
      }
    }
  }
  return std::string(fallback);
}

}  // namespace quorvel::patient
