#include "app/web_app.hpp"

#include "app/legacy_api.hpp"
#include "app/main.hpp"
#include "app/routes_core.hpp"
#include "backend/orvalis_app.hpp"
#include "backend/orvalis_catalogo.hpp"

namespace quorvel::web_app {

namespace {

// The indicator engine in the web program's mode: each of its routes is
// answered by the engine's own application (its middleware included).
std::shared_ptr<const legacy_api::OrvalisEngine> load_engine() {
  std::shared_ptr<http::Application> engine(orvalis_app::build_engine_app("public"));
  auto loaded = std::make_shared<legacy_api::OrvalisEngine>();
  for (const auto& info : engine->router().routes()) {
    loaded->routes.emplace_back(
        info.methods, info.pattern, [engine](http::Request& req) { return engine->handle(req); }, info.name,
        info.summary, info.tags, info.in_schema);
  }
  loaded->painel_por_report = [](const std::string& report) {
    return std::string(orvalis::is_orvalis_360_report(report) ? "orvalis_360" : "tarnel_360");
  };
  return loaded;
}

}  // namespace

void register_subsystems() {
  // Route groups, in the order of main::ROUTE_GROUP_SLOTS. A slot left
  // empty adds nothing until its subsystem fills it here.
  main::set_route_group("routes", [] { return routes_core::router(); });

  // The indicator engine, mounted on first use.
  legacy_api::set_orvalis_loader(load_engine);

  // Neighbour services (main::Services): each subsystem sets its entries
  // here; empty entries answer "nothing to do / nothing known".
}

std::shared_ptr<http::Application> build_web_app() {
  register_subsystems();
  return main::build_app();
}

}  // namespace quorvel::web_app
