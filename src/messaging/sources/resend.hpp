// Manual resend of one appointment reminder: the record read afresh from
// its origin (a PEC appointment row, or the hits of one SISREG group) is
// built into the message the detection would build, without the
// already-notified test, under an event key of its own, and stored as a
// "pending" queue row for the sending process. Idempotent per request id.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::messaging {

// {status, queued, replayed, queue_id, queue_status, data, hora}. Refusals
// are common::UserError (shown to the administrator); a failed rule re-check
// or insert is a std::runtime_error.
nlohmann::ordered_json queue_agenda_resend(const std::string& integration_name, const std::string& source_type,
                                           const nlohmann::ordered_json& source_record,
                                           const std::string& request_id);

// Inside the caller's transaction: the request's newest queue row when it
// belongs to the same appointment (and booking), none when the request has
// none; common::UserError when the id was used for another one.
std::optional<nlohmann::ordered_json> _existing_agenda_resend(db::Cursor& cur, const std::string& integration_name,
                                                              const std::string& service_type,
                                                              const std::string& request_id,
                                                              const std::vector<std::string>& aliases,
                                                              const std::string& target_marcacao = "");
nlohmann::ordered_json _agenda_resend_result(const nlohmann::ordered_json& row, bool replayed);

}  // namespace quorvel::messaging
