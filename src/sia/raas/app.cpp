/*
 * Builds a standalone HTTP application from one cross-origin middleware and two routes. Each
 * request meets the middleware first, which answers browser preflights itself and passes the rest
 * on. The POST handler turns the JSON body into a request record, runs the generator and sends
 * back the status and body it chose.
 */
#include "sia/raas/app.hpp"

#include <string>

#include "common/http_error.hpp"
#include "sia/raas/generation.hpp"

namespace quorvel::sia::raas {

namespace {

using Json = nlohmann::ordered_json;

// Cross-origin calls from any origin, for any method and header. The
// application keeps no session, so no credentials are admitted: a page of
// another site cannot ride on a browser's cookies here.
http::Middleware cors() {
  return [](http::Request& request, const http::Next& next) {
    const bool cross = request.header("origin").has_value();
    // A preflight needs all three signs; an OPTIONS call without the requested-method header goes
    // on like any other request.
    if (cross && request.method == "OPTIONS" && request.header("access-control-request-method")) {
      http::Response r = http::Response::empty(200);
      r.header("Access-Control-Allow-Origin", "*");
      r.header("Access-Control-Allow-Methods",
               std::string(request.header("access-control-request-method").value_or("POST")));
      r.header("Access-Control-Allow-Headers",
               std::string(request.header("access-control-request-headers").value_or("Content-Type")));
      return r;
    }
    http::Response response = next(request);
    if (cross) response.header("Access-Control-Allow-Origin", "*");
    return response;
  };
}

http::Response health(http::Request&) { return http::Response::json({{"status", true}, {"message", RAAS_APP_ONLINE}}); }

http::Response generate(http::Request& request) {
  const std::optional<Json> body = request.json_body();
  try {
    // When no JSON body is available, from_json receives a JSON null and decides what to do with
    // it. Parsing sits inside the try, so an HttpError from it gets the same "detail" answer as
    // one from generation; other exceptions leave the handler.
    const GerarRaasRequest pedido = GerarRaasRequest::from_json(body ? *body : Json());
    RespostaGeracao resposta = gerar_raas(pedido);
    return http::Response::json(resposta.body, resposta.status);
  } catch (const common::HttpError& e) {
    return http::Response::json({{"detail", e.detail()}}, e.status());
  }
}

}  // namespace

std::unique_ptr<http::Application> build_raas_app() {
  auto app = std::make_unique<http::Application>();
  app->use(cors());
  app->router().get("/", health, "health", RAAS_APP_ONLINE);
  app->router().post("/gerar-raas", generate, "gerar_raas", RAAS_APP_TITLE);
  return app;
}

}  // namespace quorvel::sia::raas
