// The credential between the engine's callers and the load service: the
// lower-case hexadecimal HMAC-SHA256 of the session secret with the text
// "quorvel-carga-service-v1", sent in the header X-Quorvel-Carga-Token.
// Every process computes it from the secret it shares; it never travels on
// a command line, in the environment or in a log.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::indicators {

inline constexpr std::string_view CARGA_TOKEN_HEADER = "X-Quorvel-Carga-Token";
inline constexpr std::string_view CARGA_TOKEN_CONTEXT = "quorvel-carga-service-v1";

// The token of a secret.
std::string carga_token_for(std::string_view secret);
// The token of this installation (computed once per process).
const std::string& carga_service_token();
// Whether a header value is the installation's token (constant-time).
bool carga_token_matches(std::string_view presented);

}  // namespace quorvel::indicators
