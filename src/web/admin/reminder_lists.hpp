// The reminder panel's send lists and unit locations: the units and
// professionals allowed to receive appointment reminders (per source), the
// unit picker that searches the client's PEC, and the Google Maps link of
// each unit, whose save also puts the unit on the send list of both sources.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

// The rules grouped by source: exactly "sisreg", "esus" and "ambos", in list
// order; a rule of any other source is in no group.
nlohmann::ordered_json _agenda_unit_rules_payload(const nlohmann::ordered_json& rules);
nlohmann::ordered_json _agenda_professional_rules_payload(const nlohmann::ordered_json& rules);

// Puts the CNES on the integration's unit send list of both sources (created,
// or renamed and active again; its link token and message stay).
void _enable_agenda_unit_from_location(const std::string& integration_name, const std::string& nu_cnes,
                                       const std::string& unit_name);

// POST /painel/esus_sisreg/agenda_units and /agenda_professionals.
http::Response esus_sisreg_agenda_units(http::Request& request);
http::Response esus_sisreg_agenda_professionals(http::Request& request);
// GET /painel/esus_sisreg/unit_options and POST /painel/esus_sisreg/unit_maps.
http::Response esus_sisreg_unit_options(http::Request& request);
http::Response esus_sisreg_unit_maps(http::Request& request);

}  // namespace quorvel::web
