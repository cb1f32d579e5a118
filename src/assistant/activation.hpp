// Activation of the clinical-note assistant for one professional of a client:
// one-time activation codes and the browser credential they are exchanged for.
#pragma once

namespace quorvel::assistant {

// Days an activation code stays valid.
inline constexpr int CODIGO_DIAS = 30;

// Creates the activation table and its professional index when they are
// missing (one committed batch). The client table `cd_clientes` must exist.
void ensure_activation_schema();

}  // namespace quorvel::assistant
