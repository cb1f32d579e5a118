// WhatsApp send marks of the reminder panel's appointment rows: whether a
// reminder went out, which date and time it announced and whether the
// appointment has moved since. Reads the runtime's tables, never writes.
#pragma once

#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::messaging {

// "%d/%m/%Y %H:%M" of a date-time text, or of a date with `hour`; "" when no
// date with a time can be read (a bare date, an empty hour).
std::string _agenda_schedule_display(const nlohmann::ordered_json& value,
                                     const nlohmann::ordered_json& hour = nullptr);
// The day of a schedule display as YYYY-MM-DD ("" for an empty display).
std::string _schedule_display_day(const std::string& shown);
// "%d/%m/%Y %H:%M" of a SISREG date or date-time (a date alone is midnight,
// an offset is not applied); "" for an empty value, the text unchanged when it
// does not read.
std::string _format_sisreg_datetime(const nlohmann::ordered_json& value);
// The display of a stored event name: a manual resend's "__reenvio__:<id>:<event>"
// shows as "Reenvio · <event>".
std::string _agenda_event_display(const nlohmann::ordered_json& value);

// The row identifiers (codigo_solicitacao, codigo_marcacao) that have a
// notification record of the integration.
std::set<std::string> _load_whatsapp_notificados(const std::string& cliente, const nlohmann::ordered_json& rows);

struct SentSchedule {
  std::string display;
  long long rank = 0;  // 0 for the newest message
};
// Identifier -> the newest 2xx message of the source that names it.
std::map<std::string, SentSchedule> _load_whatsapp_sent_schedules(const std::string& cliente,
                                                                  const nlohmann::ordered_json& rows,
                                                                  const std::string& source_type);

// Sets the send marks on every row of `rows` (an array, changed in place).
// std::invalid_argument for a `check_from` that is not a YYYY-MM-DD date.
void _mark_whatsapp_rows(const std::string& cliente, nlohmann::ordered_json& rows, const std::string& source_type = "",
                         const std::string& check_from = "");

}  // namespace quorvel::messaging
