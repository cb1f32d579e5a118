/*
 * Turns the routes held by the application's router into an OpenAPI document, and builds the HTML
 * shells of the browser viewers. The document is rebuilt on each call, so it also shows routes
 * added after the one that serves it. The viewer pages carry no API data: their scripts fetch
 * /openapi.json from the browser, which ties them to that address.
 */
#include "web/shell/api_docs.hpp"

#include "config/bootstrap.hpp"
#include "config/version.hpp"
#include "platform/ascii.hpp"

namespace quorvel::web {

using json = nlohmann::ordered_json;
using ascii::lower;

json openapi_document(const http::Application& app) {
  json paths = json::object();
  for (const auto& route : app.router().routes()) {
    if (!route.in_schema) continue;
    std::string path;
    json params = json::array();
    for (std::size_t i = 0; i < route.pattern.size();) {
      if (route.pattern[i] == '{') {
        // A placeholder may carry a converter after a colon, which OpenAPI paths don't have:
        // "/files/{name:path}" becomes "/files/{name}" with one parameter, "name". Without a
        // colon, find gives npos and substr keeps the whole text.
        auto close = route.pattern.find('}', i);
        std::string inner = route.pattern.substr(i + 1, close - i - 1);
        std::string name = inner.substr(0, inner.find(':'));
        path += "{" + name + "}";
        params.push_back({{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
        i = close + 1;
      } else {
        path += route.pattern[i++];
      }
    }
    // Routes declared apart on one path share this item, so their methods add up; a later route
    // with the same path and method replaces the earlier operation.
    json& item = paths[path];
    for (const auto& m : route.methods) {
      json op = json::object();
      if (!route.tags.empty()) op["tags"] = route.tags;
      op["summary"] = route.summary.empty() ? route.name : route.summary;
      // The method suffix keeps the ids of a route with several methods apart: "home" on GET and
      // POST gives "home_get" and "home_post".
      op["operationId"] = lower(route.name.empty() ? m + path : route.name + "_" + m);
      if (!params.empty()) op["parameters"] = params;
      op["responses"] = {{"200", {{"description", "Successful Response"}}}};
      item[lower(m)] = op;
    }
  }
  return json{{"openapi", "3.1.0"},
              {"info", {{"title", std::string(config::PRODUCT_NAME)}, {"version", std::string(config::APP_VERSION)}}},
              {"paths", paths}};
}

std::string docs_page() {
  const std::string base = std::string(config::ASSET_BASE_PATH) + "/vendor/swagger-ui";
  // The bundle must load before the inline script, which calls SwaggerUIBundle at once. The
  // redirect address takes its origin from the browser, so the server needn't know its public
  // host.
  return "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>" +
         std::string(config::PRODUCT_NAME) + " - Swagger UI</title><link rel=\"stylesheet\" href=\"" + base +
         "/swagger-ui.css\"></head><body><div id=\"swagger-ui\"></div><script src=\"" + base +
         "/swagger-ui-bundle.js\"></script><script>window.ui = SwaggerUIBundle({url: '/openapi.json', dom_id: "
         "'#swagger-ui', oauth2RedirectUrl: window.location.origin + '/docs/oauth2-redirect', layout: 'BaseLayout', "
         "deepLinking: true});</script></body></html>";
}

std::string oauth2_redirect_page() {
  const std::string base = std::string(config::ASSET_BASE_PATH) + "/vendor/swagger-ui";
  return "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>OAuth2 Redirect</title></head>"
         "<body><script src=\"" + base + "/oauth2-redirect.js\"></script></body></html>";
}

std::string redoc_page() {
  const std::string base = std::string(config::ASSET_BASE_PATH) + "/vendor/redoc";
  // The div comes before the inline script because getElementById looks it up as soon as that
  // script runs.
  return "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>" +
         std::string(config::PRODUCT_NAME) + " - ReDoc</title><meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\"><style>body{margin:0;padding:0}</style></head><body>"
         "<div id=\"redoc\"></div><script src=\"" + base +
         "/redoc.standalone.js\"></script><script>Redoc.init('/openapi.json', {}, "
         "document.getElementById('redoc'));</script></body></html>";
}

}  // namespace quorvel::web
