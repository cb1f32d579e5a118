// The satisfaction detection run: for every integration whose survey is on,
// the new finished attendances and home visits of the client's PEC become
// events and, when they pass the survey rules, survey messages; then older
// rows get their missing reporting details and today's pending surveys
// without a queue row are pushed again.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "messaging/runtime/settings.hpp"

namespace quorvel::messaging {

// The run summary over every integration, or the skip record while the
// in-memory send queue holds more than the skip threshold. Only the loading
// of the integrations and the queue size can make it throw.
nlohmann::ordered_json detect_satisfaction_once();
// One integration: its totals record, or a skip record. Failures of the PEC
// or of the survey steps end up in `error` (and `detail_backfill_error`).
nlohmann::ordered_json _detect_satisfaction_integration(const std::shared_ptr<Integration>& integration);

}  // namespace quorvel::messaging
