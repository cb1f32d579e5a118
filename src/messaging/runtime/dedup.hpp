// Duplicate checks of appointment notices: the notified record
// (wpp_agenda_notified), the waiting queue rows and the sent history.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "messaging/runtime/settings.hpp"

namespace quorvel::messaging {

// Whether the appointment was notified for this event, or a message for it
// is waiting in the queue. Blank identifiers or event: false, no query.
bool _already_notified(const std::string& integration_name, const nlohmann::ordered_json& agenda_ids,
                       const std::string& evento);
// Records every identifier of the task under its effective event (one batch).
void _mark_notified(const MessageTask& task);
// The newest successful history row of the same notice: {id,
// whatsapp_message_id, status_code, response_body}, or none.
std::optional<nlohmann::ordered_json> _sent_history_for_task(const MessageTask& task);

}  // namespace quorvel::messaging
