// Wires the manual generation of the indicator engine to the load tracking
// and the global load lock of the load scheduling side.
#pragma once

namespace quorvel::entry {

void install_manual_load_hooks();

}  // namespace quorvel::entry
