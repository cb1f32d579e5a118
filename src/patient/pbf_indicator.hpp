// The Bolsa Família (PBF) follow-up card of a citizen: the health
// conditionalities of the client's PBF vigência, once the PBF load of that
// vigência has completed every stage.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "patient/practice_rules.hpp"

namespace quorvel::patient {

// The client's saved vigência, else the settings store's.
std::string pbf_selected_vigencia(const std::string& suffix);
// First and last day of a vigência ending in 01 or 02.
std::pair<std::optional<Date>, std::optional<Date>> pbf_vigencia_period(const std::string& vigencia);
// "1ª Vigência 2025", "2ª Vigência 2025"; "" for an invalid vigência.
std::string pbf_vigencia_label(const std::string& vigencia);

// At most two beneficiary rows of the vigência matching the citizen's
// documents (and birth date), newest first, with the match kind.
std::pair<std::vector<ordered_json>, std::string> pbf_fetch_rows(const std::string& table, const std::string& vigencia,
                                                                 const ordered_json& identity,
                                                                 const std::string& document);
// Whether every stage of the vigência's load succeeded, ACOMP last, and when.
std::pair<bool, std::string> pbf_completed_load(const std::string& suffix, const std::string& vigencia);

struct PbfPracticeArgs {
  bool achieved = false;
  Date period_end;
  std::string evidence;
  std::string recommendation;
};
ordered_json pbf_practice(const std::string& key, const PbfPracticeArgs& args);

// The PBF card, or none when the citizen is no beneficiary of the vigência.
std::optional<ordered_json> pbf_indicator(const std::string& suffix, const ordered_json& identity,
                                          const std::string& document);

}  // namespace quorvel::patient
