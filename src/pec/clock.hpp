// The clocks of the PEC connection layer: monotonic seconds for idle ages,
// waits and the setting and schema caches, Unix seconds for the metering
// windows. Tests move both forward together.
#pragma once

namespace quorvel::pec {

// Monotonic seconds and Unix seconds as this layer sees them.
double _agora();
double _agora_unix();
// Sleeps `segundos` of real time; nothing for zero or less.
void dormir(double segundos);

namespace detail {

// Moves both clocks forward (tests only).
void _avancar_relogio(double segundos);

}  // namespace detail

}  // namespace quorvel::pec
