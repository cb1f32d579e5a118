// e-SUS source of appointment reminders: the appointment events of each
// client's PEC (every audit record of an appointment created in the last
// days for a later date) become message tasks, filtered by the status rules
// and the send lists and held off when already notified.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "messaging/runtime/settings.hpp"

namespace quorvel::messaging {

// Options of one integration's detection. With `agenda_rows` the PEC is not
// read; with `task_sink` the tasks are handed back instead of queued; a
// resend id skips the already-notified test.
struct EsusDetectOptions {
  std::optional<std::vector<nlohmann::ordered_json>> agenda_rows;
  std::vector<MessageTask>* task_sink = nullptr;
  std::string resend_request_id;
};

// One run over every integration: the run summary, or the queue skip record.
nlohmann::ordered_json detect_esus_once();
// One integration: its totals record or a skip item.
nlohmann::ordered_json _detect_esus_integration(const std::shared_ptr<Integration>& integration,
                                                const EsusDetectOptions& options = {});
// The PEC statement ($1 the client's IBGE code, $2 the lookback in days).
const std::string& esus_agenda_query();

}  // namespace quorvel::messaging
