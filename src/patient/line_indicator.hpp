// The care-line cards C4 to C7, read from the latest competência of the
// client's completed care-line load.
#pragma once

#include <optional>
#include <string>

#include "patient/practice_rules.hpp"

namespace quorvel::patient {

ordered_json line_indicator(const std::string& suffix, const std::string& quad, const ordered_json& identity,
                            const std::string& document, const std::string& report);

// Why a practice does not count, or until when an achieved one keeps counting.
std::string line_validity(const std::string& report, const std::string& practice, const ordered_json& row,
                          const std::string& status, std::optional<Date> quadrimester_end);
// The practice's counted progress (the two-visit rule for home visits);
// null for an exempt or inapplicable practice or one without a unit.
ordered_json line_progress(const std::string& report, const std::string& practice, const ordered_json& row,
                           const std::string& status);

}  // namespace quorvel::patient
