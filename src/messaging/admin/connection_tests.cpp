#include "messaging/admin/connection_tests.hpp"

#include <cstdlib>
#include <map>

#include "messaging/runtime/cloud_api.hpp"
#include "messaging/sisreg/search.hpp"
#include "platform/ascii.hpp"
#include "platform/http_client.hpp"
#include "platform/http_router.hpp"
#include "platform/utf8.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

std::string reason_phrase(long status) {
  static const std::map<long, const char*> phrases = {
      {300, "Multiple Choices"}, {301, "Moved Permanently"},  {302, "Found"},
      {303, "See Other"},        {304, "Not Modified"},       {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"},      {401, "Unauthorized"},
      {403, "Forbidden"},        {404, "Not Found"},          {405, "Method Not Allowed"},
      {408, "Request Timeout"},  {409, "Conflict"},           {413, "Payload Too Large"},
      {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  const auto it = phrases.find(status);
  return it == phrases.end() ? "" : it->second;
}

// Any status outside 2xx is an error answer (redirects are never followed,
// so the Authorization value never travels to another address).
ConnectionTestResult exchange(http_client::Request request) {
  request.timeout = CONNECTION_TEST_TIMEOUT;
  request.connect_timeout = CONNECTION_TEST_TIMEOUT;
  request.stall_timeout = CONNECTION_TEST_TIMEOUT;
  request.keep_first_bytes = CONNECTION_TEST_BODY_BYTES;
  request.decompress = false;
  ConnectionTestResult result;
  try {
    const http_client::Response answer = http_client::send(request);
    result.http_code = answer.status;
    result.body = utf8::repaired(answer.body);
    result.ok = answer.ok();
    if (!result.ok) {
      const std::string phrase = reason_phrase(answer.status);
      result.error = "HTTP Error " + std::to_string(answer.status) + (phrase.empty() ? "" : ": " + phrase);
    }
  } catch (const std::exception& e) {
    result = ConnectionTestResult{};
    result.error = _url_error_message(e);
  }
  return result;
}

bool loopback_sisreg_allowed() {
  const char* v = std::getenv(sisreg::ALLOW_LOOPBACK_ENV);
  return v && ascii::trim(v) == "1";
}

}  // namespace

json ConnectionTestResult::to_json() const {
  return json{{"ok", ok}, {"http_code", http_code}, {"body", body}, {"error", error}};
}

std::string _url_error_message(const std::exception& failure) {
  const std::string text = failure.what();
  return text.empty() ? "Falha sem descricao na requisicao HTTP." : text;
}

ConnectionTestResult _test_sisreg_connection(const std::string& url, const std::string& authorization) {
  if (sisreg::loopback_address(url) && !loopback_sisreg_allowed()) {
    ConnectionTestResult refused;
    refused.error = "Endereco SISREG local nao permitido nesta instalacao.";
    return refused;
  }
  http_client::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", authorization}};
  request.body = json{{"size", 1}, {"query", {{"match_all", json::object()}}}}.dump();
  return exchange(std::move(request));
}

ConnectionTestResult _test_whatsapp_connection(const std::string& phone_number_id, const std::string& token) {
  http_client::Request request;
  request.method = "GET";
  request.url = graph_base_url() + "/" + CONNECTION_TEST_GRAPH_VERSION + "/" + http::percent_encode(phone_number_id);
  request.headers = {{"Authorization", "Bearer " + token}};
  return exchange(std::move(request));
}

}  // namespace quorvel::messaging
