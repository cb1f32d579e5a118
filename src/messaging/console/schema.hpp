// The inbound-message index of stored webhook payloads: one row per message
// found under entry/changes/value/messages of each stored event, kept by a
// trigger on the events table, so that the console finds the events of one
// sender and counts them without reading every payload.
#pragma once

namespace quorvel::messaging {

// Inside a schema migration scope creates the index table, its trigger and
// indexes and fills it for the events stored before; outside it only checks
// the installed schema.
void _ensure_inbound_message_index();

}  // namespace quorvel::messaging
