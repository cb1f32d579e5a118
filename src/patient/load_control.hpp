// The last successful load of a report, as the indicator loads record it in
// public.orvalis_360_controle under the panel orvalis_360.
#pragma once

#include <optional>
#include <string>

#include "platform/json.hpp"

namespace quorvel::patient {

using ordered_json = nlohmann::ordered_json;

// {status, last_success_at, finished_at, updated_at, rows_processed, message}
// while the report's current status is success with a success time; none
// otherwise (also without the control table).
std::optional<ordered_json> successful_control(const std::string& suffix, const std::string& quad,
                                               const std::string& report);

// The load's time (last success, else the last change) as ISO text.
std::string control_updated_at(const ordered_json& control);
// The rows the load reported, 0 when empty.
long long control_rows(const ordered_json& control);

}  // namespace quorvel::patient
