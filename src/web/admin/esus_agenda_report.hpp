// The reminder panel's e-SUS APS agenda report: one page of the appointments
// booked in the client's PEC for a period (only those booked before their
// day), in the row shape of the SISREG report, each with its WhatsApp send
// marks. Reads the PEC on a pooled read-only connection and writes nothing.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

// GET /painel/esus_sisreg/esus_aps_agenda_report.
http::Response esus_aps_agenda_report(http::Request& request);

}  // namespace quorvel::web
