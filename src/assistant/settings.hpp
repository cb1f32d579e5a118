// The clinical-note assistant: per-client configuration (the one HTTPS origin
// of the client's PEC page and the on/off switch) and assistant sessions.
#pragma once

namespace quorvel::assistant {

// Path prefix of every assistant API route.
inline constexpr const char* PREFIX = "/api/pec-assistente";

// Creates the configuration and session tables with their indexes when they
// are missing (one committed batch), then the activation table step of
// `pec_assistente_ativacao`. The client table `cd_clientes` must exist.
// Repeated runs change nothing; errors propagate.
void ensure_assistant_schema();

}  // namespace quorvel::assistant
