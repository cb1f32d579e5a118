// The fixed vocabulary of the patient indicator context: practice statuses
// with their labels and colour tokens, practice weights, the PBF load stages
// that must all have succeeded, code entries, and the two rules that turn a
// list of practice results into an indicator's status and next recommendation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace quorvel::patient {

using ordered_json = nlohmann::ordered_json;

struct StatusMeta {
  std::string_view key;
  std::string_view label;
  std::string_view color;
};

// Every status, in its fixed order.
const std::vector<StatusMeta>& status_meta();

// The value as text, trimmed and lower-cased, when it is a known status key;
// otherwise "sem_registro".
std::string normalized_status(const ordered_json& value);

// {status, status_label, cor, atendido, alcancavel} for a status value.
ordered_json status_fields(const ordered_json& value);

struct PracticeWeightRow {
  std::string_view indicator;
  std::vector<std::pair<std::string_view, int>> weights;
};

const std::vector<PracticeWeightRow>& practice_weights();

// The listed weight; 1 for an indicator or practice the table does not list.
int practice_weight(std::string_view indicator, std::string_view practice);

// The PBF load stages, in order, as the PBF load control records them.
const std::vector<std::string_view>& pbf_completion_stages();

// A code entry {tipo, codigo, descricao}.
ordered_json code_entry(std::string_view kind, std::string_view value, std::string_view description = "");

// The practices whose status (as text) is neither "dispensado" nor
// "nao_aplicavel", in order.
ordered_json effective_practices(const ordered_json& practices);

// The status of an indicator from its practice results.
std::string aggregate_status(const ordered_json& practices, bool eligible);

inline constexpr std::string_view DEFAULT_RECOMMENDATION = "Manter o acompanhamento e os registros atualizados.";

// The trimmed recommendation of the first practice, by status group
// (still reachable, not yet applicable, no record, lost), that has one;
// `fallback` unchanged when none does.
std::string next_practice_recommendation(const ordered_json& practices,
                                         std::string_view fallback = DEFAULT_RECOMMENDATION);

// A value's text the way rows are read: missing values (null, false, 0, "")
// give the empty text; strings as they are; other values in JSON form.
std::string value_text(const ordered_json& value);

// The text without surrounding white space.
std::string trimmed(std::string_view text);

}  // namespace quorvel::patient
