/*
 * Reads the model service's base URL from the environment, or takes the default, and returns it
 * only after checking its form. Plain HTTP is accepted for a loopback host alone. The result has
 * no trailing slash, and a bad address raises ModelServiceAddressError.
 */
#include "routing/model_service.hpp"

#include <cctype>

#include "auth/client_address.hpp"
#include "common/text.hpp"
#include "config/bootstrap.hpp"

namespace quorvel::routing {

namespace {

std::string lower_ascii(std::string s) {
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string model_service_base_url() {
  std::string url = config::env_nonempty("QUORVEL_V2_GROQ_BASE_URL").value_or(MODEL_SERVICE_DEFAULT_BASE_URL);
  url = common::strip(url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The lower-case copy serves only the scheme test; the returned URL keeps its case.
  const std::string low = lower_ascii(url);
  const bool https = low.rfind("https://", 0) == 0;
  if (!https && low.rfind("http://", 0) != 0) throw ModelServiceAddressError("Endereço do serviço GROQ inválido.");
  const std::string rest = url.substr(https ? 8 : 7);
  const std::string authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.find('@') != std::string::npos || rest.find_first_of("?#") != std::string::npos) {
    throw ModelServiceAddressError("Endereço do serviço GROQ inválido.");
  }
  std::string host = authority;
  if (host.front() == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (!https && !auth::is_loopback_address(lower_ascii(host))) {
    throw ModelServiceAddressError("O serviço GROQ deve usar HTTPS.");
  }
  return url;
}

}  // namespace quorvel::routing
