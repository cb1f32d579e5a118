// The reading side of the update state record: the repaired record (a dead
// apply closed as failed, a staged release that is no longer newer hidden),
// the duration estimate and the status payload of the updates page.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvel::update {

using json = nlohmann::ordered_json;

json read_application_state(bool report_storage_errors = false);
// {} or {estimate_seconds, estimate_source}.
json read_estimate();
json update_state();

}  // namespace quorvel::update
