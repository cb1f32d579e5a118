// The clinical-note assistant: per-client configuration (the one HTTPS origin
// of the client's PEC page and the on/off switch) and assistant sessions.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::assistant {

// Path prefix of every assistant API route.
inline constexpr const char* PREFIX = "/api/pec-assistente";

// Creates the configuration and session tables with their indexes when they
// are missing (one committed batch), then the activation table step of
// `pec_assistente_ativacao`. The client table `cd_clientes` must exist.
// Repeated runs change nothing; errors propagate.
void ensure_assistant_schema();

// The assistant settings of a client for the admin page (only `id_cliente` of
// the client record is read): `active` and `pec_origin` of its configuration
// (off and empty without one), `api_origin` (the public base URL without its
// trailing "/") and `api_endpoint` (that origin, PREFIX and "/contexto"; a
// site-relative path without an origin).
nlohmann::ordered_json admin_payload(const nlohmann::ordered_json& client, const std::string& public_base_url = "");

}  // namespace quorvel::assistant
