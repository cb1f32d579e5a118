// The C2 (child development) and C3 (pregnancy and puerperium) cards, read
// from the client's published integral follow-up generation.
#pragma once

#include <string>

#include "platform/json.hpp"

namespace quorvel::patient {

using ordered_json = nlohmann::ordered_json;

// The card of `report_key` ("c2" or "c3") for the citizen; `suffix` is the
// client's table suffix.
ordered_json integral_indicator(const std::string& suffix, const std::string& quad, const ordered_json& identity,
                                const std::string& document, const std::string& report_key);

// The practice's deadline or window text from the row's dates.
std::string integral_deadline(const std::string& report_key, const std::string& practice, const ordered_json& row);
// Whether the practice scores now and until when.
std::string integral_validity(const std::string& report_key, const std::string& practice, const ordered_json& row,
                              const std::string& status);
// Practice letter -> the generation's suggested action.
ordered_json integral_action_map(const ordered_json& row);
// The counted progress of a practice; null for an exempt or inapplicable one.
ordered_json integral_progress(const std::string& report_key, const std::string& practice, const ordered_json& row,
                               const std::string& status);
// Which C3 exams of practice g or h are still missing; "" otherwise.
std::string c3_exam_recommendation(const std::string& practice, const ordered_json& row);

}  // namespace quorvel::patient
