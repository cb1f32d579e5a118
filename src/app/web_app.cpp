#include "app/web_app.hpp"

#include "app/main.hpp"
#include "app/routes_core.hpp"

namespace quorvel::web_app {

void register_subsystems() {
  // Route groups, in the order of main::ROUTE_GROUP_SLOTS. A slot left
  // empty adds nothing until its subsystem fills it here.
  main::set_route_group("routes", [] { return routes_core::router(); });

  // Neighbour services (main::Services): each subsystem sets its entries
  // here; empty entries answer "nothing to do / nothing known".
}

std::shared_ptr<http::Application> build_web_app() {
  register_subsystems();
  return main::build_app();
}

}  // namespace quorvel::web_app
