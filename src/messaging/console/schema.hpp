// The inbound-message index of stored webhook payloads: one row per message
// found under entry/changes/value/messages of each stored event, kept by a
// trigger on the events table, so that the console finds the events of one
// sender and counts them without reading every payload.
#pragma once

namespace quorvel::messaging {

// The searched columns of a send joined in one text, the expression of the
// trigram index of the console's free-text search: a text found in one of
// the columns is found in it.
inline constexpr const char* SENT_SEARCH_TEXT =
    "CAST(id AS TEXT) || ' ' || COALESCE(integration_name, '') || ' ' || COALESCE(service_type, '') || ' ' || "
    "COALESCE(telefone, '') || ' ' || COALESCE(mensagem, '') || ' ' || COALESCE(response_body, '') || ' ' || "
    "COALESCE(agenda_id, '') || ' ' || COALESCE(data_agenda, '') || ' ' || COALESCE(hora_agenda, '') || ' ' || "
    "COALESCE(CAST(status_code AS TEXT), '')";

// Inside a schema migration scope creates the index table, its trigger and
// indexes and fills it for the events stored before, and the trigram index
// of the sends' search text; outside it only checks the installed schema.
void _ensure_inbound_message_index();

}  // namespace quorvel::messaging
