// Whether a load request is the first page of its load. The request key
// `uniqStarted` is read differently by the families of loads; each rule has
// one named reader here, and every branch uses the reader of its rule.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

// Load-page cycle (every per-client table loaded page by page): a JSON
// number equal to 1 or the boolean true. The text "1" is not a first page.
bool first_page_of_cycle(const nlohmann::ordered_json& uniq_started);
// Registration and follow-up: the cycle's rule.
bool first_page_of_registration(const nlohmann::ordered_json& uniq_started);
// Production panel generation: the cycle's rule.
bool first_page_of_production_panel(const nlohmann::ordered_json& uniq_started);
// Integral follow-up generation, and the team-profile start of a full load:
// the value read as a whole number (absent, null, false, 0 and "" count as
// 0, true as 1, a number is cut toward zero, a text must hold a whole
// number) equals 1. A text that holds no whole number throws
// std::invalid_argument.
bool first_page_of_integral(const nlohmann::ordered_json& uniq_started);
bool first_page_for_profiles(const nlohmann::ordered_json& uniq_started);

}  // namespace quorvel::indicators
