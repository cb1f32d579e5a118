// Plugs the appointment sources and the send-time re-check into a runtime.
#pragma once

namespace quorvel::messaging {

class WhatsAppRuntime;

// e-SUS and SISREG detection runs and the send-list re-check before each send.
void install_appointment_sources(WhatsAppRuntime& rt);

}  // namespace quorvel::messaging
