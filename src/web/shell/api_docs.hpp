// The API description of the application: the OpenAPI document built from
// the routes marked for it, and the Swagger UI and ReDoc pages that read it
// (their scripts come from the packaged assets, never from outside).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

// GET /openapi.json: OpenAPI 3.1 with every route in the schema (path
// parameters described, one operation per method).
nlohmann::ordered_json openapi_document(const http::Application& app);
// GET /docs, GET /docs/oauth2-redirect and GET /redoc.
std::string docs_page();
std::string oauth2_redirect_page();
std::string redoc_page();

}  // namespace quorvel::web
