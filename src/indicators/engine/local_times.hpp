// A load's times as the pages show them: in the host's local time, as the
// board, the home page and the funding page show theirs, whatever the
// browser's zone.
#pragma once

#include <initializer_list>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

// Adds to `record` (an object; anything else is left as it is) the member
// "horario_local": for each of `members` that holds a readable date-time,
// that member's time in the host's local time ("05/03/2026 15:35").
void add_local_times(nlohmann::ordered_json& record, std::initializer_list<const char*> members);

// The same for a load's update-control record (its start, end, last write
// and last success).
void add_control_local_times(nlohmann::ordered_json& control);

}  // namespace quorvel::indicators
