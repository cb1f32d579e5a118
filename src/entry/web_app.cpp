#include "entry/web_app.hpp"

#include "analytics/catalogue.hpp"
#include "assistant/answer_engine.hpp"
#include "assistant/assistant_api.hpp"
#include "assistant/pec_page.hpp"
#include "analytics/export.hpp"
#include "analytics/executive_centre.hpp"
#include "analytics/production_summary.hpp"
#include "analytics/routes.hpp"
#include "analytics/service.hpp"
#include "booking/citizen_pages.hpp"
#include "booking/citizen_routes.hpp"
#include "booking/staff_routes.hpp"
#include "funding/engine_port.hpp"
#include "funding/figures.hpp"
#include "funding/routes.hpp"
#include "funding/summary_preparer.hpp"
#include "indicators/dispatch/dispatcher.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/manual/request.hpp"
#include "entry/pbf_pipeline.hpp"
#include "entry/orvalis_geral_port.hpp"
#include "entry/production_store.hpp"
#include "indicators/team_catalogue/special_reports.hpp"
#include "loads/service/status.hpp"
#include "loads/tracking/board_routes.hpp"
#include "loads/tracking/truncate.hpp"
#include "pbf/control.hpp"
#include "pbf/followup_view.hpp"
#include "pbf/load_routes.hpp"
#include "pbf/public_routes.hpp"
#include "pbf/search.hpp"
#include "messaging/runtime/routes.hpp"
#include "messaging/runtime/runtime.hpp"
#include "patient/patient_context.hpp"
#include "realtime/dashboard.hpp"
#include "realtime/tv.hpp"
#include "routing/route_core.hpp"
#include "web/admin/admin_pages.hpp"
#include "web/admin/assistant_admin.hpp"
#include "web/admin/audit_page.hpp"
#include "web/admin/cargas_page.hpp"
#include "web/admin/client_admin.hpp"
#include "web/admin/connections.hpp"
#include "web/admin/connections_page.hpp"
#include "web/admin/whatsapp_console.hpp"
#include "web/admin/whatsapp_console_page.hpp"
#include "web/admin/reminder_rules.hpp"
#include "web/surveys/send_lists.hpp"
#include "web/admin/personalize_page.hpp"
#include "web/admin/user_admin.hpp"
#include "web/panel/model_key.hpp"
#include "web/panel/routes.hpp"
#include "web/routes/main_routes.hpp"
#include "setup/routes.hpp"
#include "sia/bpai/cid10.hpp"
#include "sia/bpai/production_routes.hpp"
#include "sia/bpai/routes.hpp"
#include "sia/catalogue/store.hpp"
#include "sia/raas/app.hpp"
#include "sia/raas/routes.hpp"
#include "web/pages/home_pages.hpp"
#include "web/pages/module_renderer.hpp"
#include "web/pages/module_tables.hpp"
#include "timesheet/report.hpp"
#include "platform/http_client.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/gate.hpp"
#include "update/routes.hpp"
#include "timesheet/routes.hpp"
#include "vaccination/routes.hpp"
#include "web/shell/app.hpp"
#include "web/shell/runtime_assets.hpp"
#include "web/shell/engine_mount.hpp"
#include "web/shell/periodic_tasks.hpp"
#include "web/shell/services.hpp"
#include "entry/special_teams_routes.hpp"

namespace quorvel::entry {

namespace {

// The routes of an application of its own, each answered by that
// application (its middleware included).
std::vector<http::Route> routes_answered_by(std::shared_ptr<http::Application> app) {
  std::vector<http::Route> out;
  for (const auto& info : app->router().routes()) {
    out.emplace_back(
        info.methods, info.pattern, [app](http::Request& req) { return app->handle(req); }, info.name, info.summary,
        info.tags, info.in_schema);
  }
  return out;
}

// The indicator engine in the web program's mode.
std::shared_ptr<const web::OrvalisEngine> load_engine() {
  indicators::EngineOptions options;
  options.handler = indicators::orvalis360;
  std::shared_ptr<http::Application> engine(indicators::build_engine_app("public", std::move(options)));
  auto loaded = std::make_shared<web::OrvalisEngine>();
  loaded->routes = routes_answered_by(engine);
  loaded->painel_por_report = [](const std::string& report) {
    return std::string(indicators::is_orvalis_360_report(report) ? "orvalis_360" : "tarnel_360");
  };
  return loaded;
}

}  // namespace

void register_subsystems() {
  install_pbf_pipeline();
  install_production_store();
  // The load board truncates the reports a choice stands for, as the manual
  // generation loads them.
  loads::set_orvalis_report_selection(
      [](const std::string& report) { return indicators::manual_report_selection(nlohmann::ordered_json(report)); });
  // Route groups, in the order of web::ROUTE_GROUP_SLOTS. A slot left
  // empty adds nothing until its subsystem fills it here.
  web::set_route_group("setup", [] { return setup::router(); });
  // The main router: each route family hands its handlers to the main route
  // table; routes of families not filled yet stay out of the router.
  web::register_route_handlers("route_core", routing::route_core_handlers());
  web::register_route_handlers("user_admin", web::user_admin_handlers());
  web::register_route_handlers("client_admin", web::client_admin_handlers());
  web::register_route_handlers("messaging", messaging::whatsapp_route_handlers());
  {
    auto connections = web::connections_handlers();
    connections.emplace("whatsapp_api_integrations", web::whatsapp_api_integrations);
    web::register_route_handlers("connections", std::move(connections));
  }
  web::register_route_handlers("reminders", web::reminder_handlers());
  web::register_route_handlers("surveys", web::survey_handlers());
  // The audit log page is built on the server from the trail.
  web::set_form_filler("log_users", web::_hydrate_log_users_template);
  web::set_form_filler("users", web::_hydrate_users_template);
  web::set_form_filler("clientes", web::_hydrate_clientes_template);
  web::set_form_filler("assistente_soap", web::_hydrate_assistente_soap_template);
  web::set_form_filler("personalizar", web::_hydrate_personalizar_template);
  // The load board lists the per-person reports by their registry titles.
  web::set_special_report_titles([] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : indicators::RELATORIOS()) out.emplace_back(r.key, r.titulo);
    return out;
  });
  web::set_form_filler("quorvel_cargas", [](const std::string& rendered, const web::Context&) {
    return web::_hydrate_quorvel_cargas_template(rendered);
  });
  web::set_form_filler("connections", web::_hydrate_connections_template);
  web::set_form_filler("whatsapp_api", web::_hydrate_whatsapp_api_template);
  // The panel family: the caches, team profiles and indicator analysis,
  // with the Real Time data route and the special-teams panel.
  {
    auto panel = web::panel_route_handlers();
    panel.emplace("real_time_data", realtime::real_time_data);
    panel.emplace("equipes_especiais_painel", entry::equipes_especiais_painel);
    web::register_route_handlers("panel", std::move(panel));
  }
  web::register_route_handlers("load_tracking", loads::load_tracking_handlers());
  web::register_route_handlers("pbf_load", pbf::pbf_load_handlers());
  // The PBF consultation: the staff search, follow-up view and sex
  // correction, with the professionals' public page, its short link and
  // the link administration.
  {
    auto consulta = pbf::pbf_public_handlers();
    consulta.emplace("pbf_search", pbf::pbf_search);
    consulta.emplace("pbf_acompanhamento_visualizacao", pbf::pbf_acompanhamento_visualizacao);
    consulta.emplace("pbf_mudar_sexo", pbf::pbf_mudar_sexo);
    web::register_route_handlers("pbf_consulta", std::move(consulta));
    pbf::set_logo_resolver([](const std::string& nome) {
      return web::image_asset_exists(nlohmann::ordered_json(nome)) ? web::image_url(nlohmann::ordered_json(nome)) : std::string();
    });
  }
  // The BPA-I page's dispatcher (entity settings and the SIA catalogue) and
  // the CID-10 link ingest on its two paths.
  web::register_route_handlers("bpai", {{"bpai_save_config", sia::bpai_save_config},
                                        {"bpai_cid10_status", sia::bpai_cid10_status},
                                        {"bpai_cid10_status_legacy", sia::bpai_cid10_status},
                                        {"bpai_cid10_prefixed", sia::bpai_cid10_prefixed},
                                        {"bpai_cid10_legacy", sia::bpai_cid10_prefixed},
                                        {"gerar_bpa_compat", sia::gerar_bpa_compat}});
  // The RAAS page's dispatcher: generation, ignored rows, rebuild from edited
  // rows, entity settings and the SIA catalogue with the RAAS instrument.
  web::register_route_handlers("raas", {{"raas_dispatch", sia::raas::raas_dispatch}});
  // The booking panel's staff routes and the citizens' portal, one family.
  {
    auto scheduling = booking::staff_route_handlers();
    scheduling.merge(booking::citizen_route_handlers());
    web::register_route_handlers("scheduling", std::move(scheduling));
    booking::definir_endereco_de_imagem([](const std::string& nome) {
      return web::image_asset_exists(nlohmann::ordered_json(nome)) ? web::image_url(nlohmann::ordered_json(nome)) : std::string();
    });
  }
  // The analytics family: the analytics views (the time sheet answered by
  // its own report under the analytics time-sheet lock, the production
  // summary by its own report) and the vaccination active search.
  timesheet::set_view_catalog([] { return analytics::view_catalog(); });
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
      [](const std::string& base, const analytics::ReportRequest& r) {
        return analytics::production::build_report(base, r.start, r.end, r.filters, r.allowed_ines);
      }});
  auto analytics_routes = analytics::analytics_route_handlers();
  analytics_routes.merge(vaccination::route_handlers());
  // The analytics handlers come first: a name both maps hold keeps the
  // analytics one (the list exports, the vaccination export among them).
  analytics_routes.merge(timesheet::route_handlers());
  // The funding page's summary and settings routes share the family.
  analytics_routes.merge(funding::funding_route_handlers());
  web::register_route_handlers("funding_analytics", std::move(analytics_routes));
  // Export files left by earlier versions, which wrote them under a name,
  // when their process ended while writing one (an export has no name now).
  analytics::sweep_export_leftovers();
  web::set_route_group("routes", [] { return web::main_router(); });
  web::set_route_group("update_channel", [] { return update::router(); });
  // The PEC's signed link to a patient's indicator page.
  web::set_route_group("pec_external", [] { return assistant::pec_link_router(); });
  // The page's patient context: read after the link's own signature and
  // client checks, from published loads only.
  assistant::set_patient_context_builder([](const assistant::ContextRequest& r) {
    patient::ContextOptions options;
    options.professional_document = r.professional_document;
    options.cnes = r.cnes;
    options.include_pbf = r.include_pbf;
    return patient::build_patient_indicator_context(r.base, r.citizen_document, options);
  });
  // The clinical-note assistant's API, called by its script in the PEC page.
  assistant::set_model_key_reader([](const std::string& base) { return web::_ov360_get_saved_groq_key(base); });
  assistant::set_answer_engine(&assistant::responder);
  web::set_route_group("pec_assistente", [] { return assistant::router(); });
  web::set_route_group("realtime_publico", [] { return realtime::router(); });

  // The indicator engine, mounted on first use.
  web::set_orvalis_loader(load_engine);
  // The BPA-I and RAAS generators are built in: the main router serves
  // their routes (none is copied), and their loads report no error.
  web::set_service_loader("bpai", [] {
    std::vector<http::Route> routes;
    routes.emplace_back(std::vector<std::string>{"POST"}, "/bpai-cid10", sia::bpai_cid10_prefixed, "bpai_cid10");
    routes.emplace_back(std::vector<std::string>{"POST"}, "/gerar-bpa", sia::gerar_bpa_compat, "gerar_bpa");
    return routes;
  });
  web::set_service_loader("raas", [] {
    return routes_answered_by(std::shared_ptr<http::Application>(sia::raas::build_raas_app()));
  });

  // Neighbour services (web::Services): each subsystem sets its entries
  // here; empty entries answer "nothing to do / nothing known".
  web::services().limpar_catalogos = [] { return sia::limpar_catalogos(web::periodic_stop_requested); };
  // The update channel: the gate, the panel's update notice and the
  // periodic check.
  web::services().update_gate_response = [](const http::Request& r) { return update::update_gate_response(r); };
  web::services().cached_update_available = [] { return update::cached_update_available(); };
  // The check's calls end at the stop of the task that runs it.
  web::services().check_update_daily = [] {
    http_client::StopScope stop(web::periodic_stop_requested);
    update::check_update_daily();
  };
  web::set_inteligencia_view_count([] { return analytics::VIEW_DEFS().items.size(); });
  web::set_inteligencia_view_catalog([] { return analytics::view_catalog(); });
  web::services().orvalis_carga_status = [] { return loads::orvalis_carga_status(); };
  web::services().carga_scheduler_status = [] { return loads::carga_scheduler_status(); };
  web::services().whatsapp_status = [] { return messaging::runtime().status(); };
  // The messaging runtime in this process when the switch is on; it sends
  // only when it gets the leader lock, otherwise the routes alone serve. Its
  // start and stop handlers come first in both lists, so it stops before the
  // shell's own background tasks.
  web::services().include_whatsapp_runtime = [](http::Application& app) {
    const bool in_process = messaging::whatsapp_in_process_autostart_enabled();
    // A runtime that cannot start (an outdated schema, an unreachable
    // database) stops the process's start: the error reaches the server's
    // start-up, which reports it and ends the program.
    app.on_startup([in_process] {
      if (in_process) messaging::runtime().start();
    });
    app.on_shutdown([in_process] {
      if (in_process) messaging::runtime().stop();
    });
  };
  // The funding pages hand stale summaries to this process's preparer and
  // refresh a stale overall row through the engine.
  funding::install_finance_cache_preparer(funding::summary_preparer());
  install_orvalis_geral();
  // The client home's funding figures are the funding page's: one reader, so
  // the home follows every load and truncation as that page does.
  web::HomeSources home;
  home.executive = [](const nlohmann::ordered_json& context, int year, bool production, bool coverage) {
    return analytics::executive::build(context, year, production, coverage);
  };
  home.finance = [](const nlohmann::ordered_json& context) {
    const auto base = context.find(context.contains("base_suffix") ? "base_suffix" : "base");
    funding::FundingFigures figures =
        funding::finance_figures(context, base != context.end() && base->is_string() ? base->get<std::string>() : "");
    return nlohmann::ordered_json{{"snapshot", std::move(figures.snapshot)},
                                  {"projection", std::move(figures.projection)},
                                  {"carga", std::move(figures.carga)}};
  };
  web::set_home_sources(std::move(home));
  web::services().finance_cache_start = [] { funding::summary_preparer()->start(); };
  web::services().finance_cache_stop = [] { funding::summary_preparer()->stop_and_join(); };
  web::services().pbf_stage_ends_stop = [] { pbf::stop_retrying_stage_ends(); };
  web::services().realtime_reads_stop = [] { realtime::esperar_leituras(); };
  web::services().update_download_stop = [] { update::wait_for_download_end(update::DOWNLOAD_END_WAIT); };
}

std::shared_ptr<http::Application> build_web_app() {
  register_subsystems();
  return web::build_app();
}

}  // namespace quorvel::entry
