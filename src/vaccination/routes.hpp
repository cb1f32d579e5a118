// The routes of the vaccination active search on the main router: the list,
// the detail of one person and the saved campaigns (the export comes with
// the analytics exports).
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::vaccination {

// inteligencia_busca_ativa, inteligencia_busca_ativa_detalhe and the three
// campaign routes, by the names the main route table gives them.
std::map<std::string, http::Handler, std::less<>> route_handlers();

// What every analytics route reads first: the session context (401 without
// one), the client base the request may act on (403 for another client's
// base or without the analytics page) and the JSON body (an empty object when
// it is missing or not an object).
struct AnalyticsRequest {
  nlohmann::ordered_json context;
  std::string base;
  nlohmann::ordered_json payload;
};
AnalyticsRequest analytics_context(http::Request& request);

// {"status": false, "message": message} with the HTTP status.
http::Response refusal_answer(const std::string& message, int status);

}  // namespace quorvel::vaccination
