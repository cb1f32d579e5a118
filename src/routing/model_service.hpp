// The base address of the language-model service shared by the panel's
// analysis and the clinical-note assistant.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvel::routing {

inline constexpr const char* MODEL_SERVICE_DEFAULT_BASE_URL = "https://api.groq.com";

// The address is unusable: the message is the Portuguese text for the
// administrator.
class ModelServiceAddressError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// QUORVEL_V2_GROQ_BASE_URL (default the public API host) without trailing
// "/": HTTPS only, plain HTTP only to a loopback host; no user information,
// query or fragment.
std::string model_service_base_url();

}  // namespace quorvel::routing
