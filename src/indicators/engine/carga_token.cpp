/*
 * Derives the load service's token by keying an HMAC with the session secret, and compares
 * presented values with it.
 */
#include "indicators/engine/carga_token.hpp"

#include "config/session_secret.hpp"
#include "platform/digest.hpp"

namespace quorvel::indicators {

std::string carga_token_for(std::string_view secret) {
  return digest::hmac_sha256_hex(secret, CARGA_TOKEN_CONTEXT);
}

const std::string& carga_service_token() {
  // Initialised on the first call and kept, so a later change of the secret has no effect in this
  // process.
  static const std::string token = carga_token_for(config::session_secret());
  return token;
}

bool carga_token_matches(std::string_view presented) {
  return digest::constant_time_equal(presented, carga_service_token());
}

}  // namespace quorvel::indicators
