// Plugs the satisfaction detection run into a runtime (its scheduler thread
// and the manual run route).
#pragma once

namespace quorvel::messaging {

class WhatsAppRuntime;

void install_satisfaction_survey(WhatsAppRuntime& rt);

}  // namespace quorvel::messaging
