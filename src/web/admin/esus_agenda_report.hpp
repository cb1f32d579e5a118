// The reminder panel's e-SUS APS agenda report: one page of the appointments
// booked in the client's PEC for a period (only those booked before their
// day), in the row shape of the SISREG report, each with its WhatsApp send
// marks. Reads the PEC on a pooled read-only connection and writes nothing.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

// The client's messaging integration record completed with its base, its
// municipality code and, when the record has no PEC address or user, the
// client's own active "e-SUS APS" connection row as a JDBC address; null when
// it comes out empty.
nlohmann::ordered_json _satisfaction_integration_for_context(const nlohmann::ordered_json& context,
                                                             const std::string& cliente);

// GET /painel/esus_sisreg/esus_aps_agenda_report.
http::Response esus_aps_agenda_report(http::Request& request);

}  // namespace quorvel::web
