#include "entry/web_app.hpp"

#include <cstdio>

#include "analytics/catalogue.hpp"
#include "analytics/routes.hpp"
#include "analytics/service.hpp"
#include "booking/staff_routes.hpp"
#include "indicators/dispatch/dispatcher.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/catalogue.hpp"
#include "loads/service/status.hpp"
#include "messaging/runtime/routes.hpp"
#include "messaging/runtime/runtime.hpp"
#include "routing/route_core.hpp"
#include "web/admin/client_admin.hpp"
#include "web/admin/user_admin.hpp"
#include "web/routes/main_routes.hpp"
#include "setup/routes.hpp"
#include "sia/catalogue/store.hpp"
#include "web/pages/module_tables.hpp"
#include "timesheet/report.hpp"
#include "timesheet/routes.hpp"
#include "vaccination/routes.hpp"
#include "web/shell/app.hpp"
#include "web/shell/engine_mount.hpp"
#include "web/shell/services.hpp"

namespace quorvel::entry {

namespace {

// The indicator engine in the web program's mode: each of its routes is
// answered by the engine's own application (its middleware included).
std::shared_ptr<const web::OrvalisEngine> load_engine() {
  indicators::EngineOptions options;
  options.handler = indicators::orvalis360;
  std::shared_ptr<http::Application> engine(indicators::build_engine_app("public", std::move(options)));
  auto loaded = std::make_shared<web::OrvalisEngine>();
  for (const auto& info : engine->router().routes()) {
    loaded->routes.emplace_back(
        info.methods, info.pattern, [engine](http::Request& req) { return engine->handle(req); }, info.name,
        info.summary, info.tags, info.in_schema);
  }
  loaded->painel_por_report = [](const std::string& report) {
    return std::string(indicators::is_orvalis_360_report(report) ? "orvalis_360" : "tarnel_360");
  };
  return loaded;
}

}  // namespace

void register_subsystems() {
  // Route groups, in the order of web::ROUTE_GROUP_SLOTS. A slot left
  // empty adds nothing until its subsystem fills it here.
  web::set_route_group("setup", [] { return setup::router(); });
  // The main router: each route family hands its handlers to the main route
  // table; routes of families not filled yet stay out of the router.
  web::register_route_handlers("route_core", routing::route_core_handlers());
  web::register_route_handlers("user_admin", web::user_admin_handlers());
  web::register_route_handlers("client_admin", web::client_admin_handlers());
  web::register_route_handlers("messaging", messaging::whatsapp_route_handlers());
  // The booking panel's staff routes; the citizens' routes join this map.
  web::register_route_handlers("scheduling", booking::staff_route_handlers());
  // The analytics family: the analytics views (the time sheet answered by
  // its own report under the analytics time-sheet lock) and the vaccination
  // active search.
  analytics::set_delegated_reports(analytics::DelegatedReports{
      [](const std::string& base, const analytics::ReportRequest& r) {
        timesheet::ReportArgs a;
        a.start = r.start;
        a.end = r.end;
        a.filters = r.filters;
        a.dimensions = r.dimensions;
        a.search = r.search;
        a.mode = r.mode;
        a.include_catalog = r.include_catalog;
        a.allowed_ines = r.allowed_ines;
        a.table_only = r.table_only;
        return timesheet::build_report(base, a);
      },
      [](const std::string& base, const nlohmann::ordered_json& dimension, const nlohmann::ordered_json& start,
         const nlohmann::ordered_json& end, const nlohmann::ordered_json& filters, const nlohmann::ordered_json& term,
         const std::optional<std::vector<std::string>>& allowed) {
        timesheet::OptionsArgs a;
        a.dimension = dimension;
        a.start = start;
        a.end = end;
        a.filters = filters;
        a.term = term;
        a.allowed_ines = allowed;
        return timesheet::build_filter_options(base, a);
      },
      nullptr});
  auto analytics_routes = analytics::analytics_route_handlers();
  analytics_routes.merge(vaccination::route_handlers());
  // The export of the views comes with the analytics exports; until then the
  // time sheet's own route answers it (refused for the time sheet, "not yet
  // available" for the others).
  analytics_routes.merge(timesheet::route_handlers());
  web::register_route_handlers("funding_analytics", std::move(analytics_routes));
  web::set_route_group("routes", [] { return web::main_router(); });

  // The indicator engine, mounted on first use.
  web::set_orvalis_loader(load_engine);

  // Neighbour services (web::Services): each subsystem sets its entries
  // here; empty entries answer "nothing to do / nothing known".
  web::services().limpar_catalogos = [] { return sia::limpar_catalogos(); };
  web::set_inteligencia_view_count([] { return analytics::VIEW_DEFS().items.size(); });
  web::services().orvalis_carga_status = [] { return loads::orvalis_carga_status(); };
  web::services().carga_scheduler_status = [] { return loads::carga_scheduler_status(); };
}

std::shared_ptr<http::Application> build_web_app() {
  register_subsystems();
  auto app = web::build_app();
  // The messaging runtime in this process when the switch is on; it sends
  // only when it gets the leader lock, otherwise the routes alone serve.
  const bool in_process = messaging::whatsapp_in_process_autostart_enabled();
  app->on_startup([in_process] {
    if (!in_process) return;
    try {
      messaging::runtime().start();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[whatsapp] Runtime WhatsApp nao iniciado: %s\n", e.what());
    }
  });
  app->on_shutdown([in_process] {
    if (in_process) messaging::runtime().stop();
  });
  return app;
}

}  // namespace quorvel::entry
