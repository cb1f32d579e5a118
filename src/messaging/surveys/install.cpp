#include "messaging/surveys/install.hpp"

#include "messaging/runtime/runtime.hpp"
#include "messaging/surveys/detection.hpp"

namespace quorvel::messaging {

void install_satisfaction_survey(WhatsAppRuntime& rt) {
  rt.satisfaction_source = [] { return detect_satisfaction_once(); };
}

}  // namespace quorvel::messaging
