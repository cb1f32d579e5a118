/*
 * Sets a runtime's three callbacks, each a thin lambda that delegates to detection or rule code.
 */
#include "messaging/sources/install.hpp"

#include "messaging/rules/send_lists.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/sources/esus_detection.hpp"
#include "messaging/sources/sisreg_detection.hpp"

namespace quorvel::messaging {

void install_appointment_sources(WhatsAppRuntime& rt) {
  rt.esus_source = [] { return detect_esus_once(); };
  // Holds rt by reference, so the callback must not outlive it.
  rt.sisreg_source = [&rt] { return detect_sisreg_apart(rt); };
  rt.rules_check = [](const MessageTask& task) { _assert_task_rules_still_allow(task); };
}

}  // namespace quorvel::messaging
