// WhatsApp consumption of a client: how many messages went out successfully
// in a report period and what they cost at the fixed price per message, or
// the list of those messages page by page. One handler serves the reminder
// panel (appointment and other messages) and the survey panel (survey
// messages). Reads the runtime's send history only.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "messaging/console/values.hpp"
#include "platform/http_router.hpp"

namespace quorvel::web {

inline constexpr double WHATSAPP_VALOR_UNITARIO_BRL = 0.035;

// " AND (<survey message>)" for "satisfaction", " AND NOT (<survey message>)"
// for any other source; holds no parameters.
std::string _whatsapp_consumo_source_sql(const std::string& source);

// "(61) 99999-0001" / "(61) 3333-0001" for 11 / 10 digits (a leading 55 of
// 12 or 13 digits dropped); any other value's own text, "" for null.
using messaging::_format_phone_br;
// The day of a date, a date-time or an ISO text as "%d/%m/%Y" in local time.
std::string _format_satisfaction_date(const nlohmann::ordered_json& value);

// Template, patient and event read out of a stored message text.
struct WppMessageFields {
  std::string template_name, paciente, evento;
};
WppMessageFields _parse_wpp_message(const nlohmann::ordered_json& message);

// GET /painel/esus_sisreg/whatsapp_consumo_kpi and
// /painel/pesquisa_satisfacao/whatsapp_consumo_kpi.
http::Response esus_sisreg_whatsapp_consumo(http::Request& request);

}  // namespace quorvel::web
