// The reminder panel's manual resend of one appointment reminder: the
// appointment read again from its origin and handed to the runtime's resend
// queue; in batch mode only while it lies in the batch period and its time
// still differs from the last reminder. A repeated request id queues nothing.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

// POST /painel/esus_sisreg/reenviar (JSON or form body, form token).
http::Response esus_sisreg_reenviar(http::Request& request);

// The fields that the send marks read, rebuilt from an origin record (the
// SISREG hits of one appointment, or one PEC appointment row).
nlohmann::ordered_json _agenda_resend_schedule_row(const std::string& source_type,
                                                   const nlohmann::ordered_json& record);

}  // namespace quorvel::web
