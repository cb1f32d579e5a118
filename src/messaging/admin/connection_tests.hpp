// Live checks of a client's SISREG search credentials and WhatsApp Cloud API
// credentials: one request each through the outbound client, reported as a
// plain record. Nothing is stored and no failure is raised.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::messaging {

inline constexpr std::chrono::seconds CONNECTION_TEST_TIMEOUT{15};
inline constexpr std::size_t CONNECTION_TEST_BODY_BYTES = 1200;
inline constexpr const char* CONNECTION_TEST_GRAPH_VERSION = "v20.0";

// {ok, http_code, body, error}: `ok` only for a 2xx answer; `http_code` 0
// without an answer; `body` the first 1200 bytes of any answer (invalid
// UTF-8 replaced); `error` the status text of an error answer, the failure
// text without one, "" otherwise.
struct ConnectionTestResult {
  bool ok = false;
  long http_code = 0;
  std::string body;
  std::string error;

  nlohmann::ordered_json to_json() const;
};

// POSTs a one-hit match_all search to `url` as given, with the Authorization
// value verbatim. A loopback address is refused without a request unless the
// installation allows loopback SISREG addresses (as every SISREG search does).
ConnectionTestResult _test_sisreg_connection(const std::string& url, const std::string& authorization);

// GETs the phone number object {graph}/v20.0/{id} (the id percent-encoded as
// one path segment) with "Bearer " and the token.
ConnectionTestResult _test_whatsapp_connection(const std::string& phone_number_id, const std::string& token);

// The short text of a failure that brought no HTTP answer.
std::string _url_error_message(const std::exception& failure);

}  // namespace quorvel::messaging
