#include "web/shell/app.hpp"

#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/bootstrap.hpp"
#include "config/installation.hpp"
#include "config/version.hpp"
#include "auth/client_address.hpp"
#include "auth/refusal_tally.hpp"
#include "auth/server_sessions.hpp"
#include "auth/session_context.hpp"
#include "db/error_text.hpp"
#include "pec/borrowed_connection.hpp"
#include "pec/request_queue.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/session_cookie.hpp"
#include "platform/stop_watch.hpp"
#include "setup/status.hpp"
#include "web/shell/api_docs.hpp"
#include "web/shell/error_pages.hpp"
#include "web/shell/health.hpp"
#include "web/shell/menus.hpp"
#include "web/shell/middleware.hpp"
#include "web/shell/request_bound.hpp"
#include "web/shell/pages.hpp"
#include "web/shell/runtime_assets.hpp"
#include "web/shell/services.hpp"
#include "web/shell/static_assets.hpp"
#include "web/shell/task_deadlines.hpp"

namespace quorvel::web {

using http::Request;
using http::Response;

namespace {


// The shell of every application built here, for state_of and templates_of.
std::mutex& shells_mutex() {
  static std::mutex m;
  return m;
}
std::map<const http::Application*, std::weak_ptr<Shell>>& shells() {
  static std::map<const http::Application*, std::weak_ptr<Shell>> m;
  return m;
}

const json& bootstrap_once() {
  // The program's main has run the bootstrap before any thread: reuse it.
  static const json runtime = [] {
    if (auto done = config::process_bootstrap()) return *done;
    return config::bootstrap_v2_environment();
  }();
  return runtime;
}

http::Route route(std::vector<std::string> methods, std::string pattern, http::Handler handler, std::string name,
                  bool in_schema, std::string summary = {}) {
  http::Route r(std::move(methods), std::move(pattern), std::move(handler), std::move(name), std::move(summary));
  r.in_schema = in_schema;
  return r;
}

// Each asset handler on four routes: HEAD short, HEAD /home, GET short, GET
// /home. They never block (the server answers them on its I/O thread).
void add_asset_routes(http::Router& router, const std::string& short_pattern, const std::string& name,
                      const http::Handler& handler) {
  const std::string home_pattern = "/home" + short_pattern;
  for (const char* method : {"HEAD", "GET"}) {
    for (const std::string* pattern : {&short_pattern, &home_pattern}) {
      http::Route r = route({method}, *pattern, handler, name, false);
      r.never_blocks = true;
      router.add(std::move(r));
    }
  }
}

// The own database away ends here, short of the server's catch-all: the
// request is answered as its 503 and counted by the outage's notice instead
// of a line and a trace of its own. So does a statement the own database
// ended at its statement timeout (busy, no outage): one warning line.
http::Middleware own_database_away_answers(std::weak_ptr<Shell> weak_shell) {
  return [weak_shell](Request& request, const http::Next& next) {
    try {
      return next(request);
    } catch (const std::exception& e) {
      auto shell = weak_shell.lock();
      const bool busy = db::own_statement_took_too_long(e);
      if (!shell || (!told_by_the_outage(e) && !busy)) throw;
      if (busy)
        spdlog::warn("Banco de dados do Quorvel APS demorou demais para {} {}: {}", log::safe(request.method),
                     log::safe(request.raw_path()), log::safe(e.what()));
      return internal_error_answer(*shell, request, &e);
    }
  };
}

}  // namespace

AppState& state_of(const http::Application& app) {
  std::lock_guard lock(shells_mutex());
  auto it = shells().find(&app);
  if (it == shells().end()) throw std::logic_error("aplicacao sem estado do shell web");
  auto shell = it->second.lock();
  if (!shell) throw std::logic_error("aplicacao sem estado do shell web");
  return *shell->state;
}

templates::Engine& templates_of(const http::Application& app) {
  std::lock_guard lock(shells_mutex());
  auto it = shells().find(&app);
  auto shell = it == shells().end() ? nullptr : it->second.lock();
  if (!shell) throw std::logic_error("aplicacao sem estado do shell web");
  return *shell->templates;
}

std::shared_ptr<http::Application> build_app(const BuildOptions& options) {
  auto shell = std::make_shared<Shell>();
  if (options.installation_state) {
    shell->installation_state = options.installation_state;
  } else if (options.setup_required) {
    shell->installation_state = [required = options.setup_required] {
      return required() ? setup::InstallState::setup_required : setup::InstallState::installed;
    };
  } else {
    shell->installation_state = [] { return setup::installation_state(); };
  }
  shell->setup_required = [state = shell->installation_state] { return state() != setup::InstallState::installed; };

  // Environment bootstrap (once per process) and the application object.
  shell->state->v2_runtime = bootstrap_once();
  // Requests that wait on a PEC stay within a share of the server's workers.
  pec::ativar_limites_do_processo();
  auto app = std::make_shared<http::Application>();
  shell->app = app;
  {
    std::lock_guard lock(shells_mutex());
    for (auto it = shells().begin(); it != shells().end();) {
      it = it->second.expired() ? shells().erase(it) : std::next(it);
    }
    shells()[app.get()] = shell;
  }
  // The shell lives as long as the application: its routes hold it.
  http::Router& router = app->router();

  // API description, ahead of every other route.
  std::weak_ptr<http::Application> weak_app = app;
  router.add(route({"GET"}, "/openapi.json",
                   [weak_app](Request&) {
                     auto a = weak_app.lock();
                     return Response::json(a ? openapi_document(*a) : json::object());
                   },
                   "openapi", false));
  router.add(route({"GET"}, "/docs", [](Request&) { return Response::html(docs_page()); }, "swagger_ui_html", false));
  router.add(route({"GET"}, "/docs/oauth2-redirect", [](Request&) { return Response::html(oauth2_redirect_page()); },
                   "swagger_ui_redirect", false));
  router.add(route({"GET"}, "/redoc", [](Request&) { return Response::html(redoc_page()); }, "redoc_html", false));

  // Session layer.
  session_cookie::Options cookie;
  cookie.cookie_name = SESSION_COOKIE_NAME;
  cookie.secret = config::session_secret();
  cookie.max_age_seconds = SESSION_MAX_AGE_SECONDS;
  cookie.secure = auth::cookies_always_secure();
  cookie.secure_request = [](const Request& r) { return auth::forwarded_https(r); };
  cookie.same_site = "lax";
  cookie.http_only = true;
  cookie.path = "/";
  if (options.session_clock) cookie.clock = options.session_clock;
  app->use(session_cookie::middleware(cookie));
  app->use(session_guard(shell));

  // Route groups of the other subsystems, in their order.
  include_route_groups(router);
  // Engine and service routes, then the messaging routes.
  web::include_orvalis_routes(*app, shell->state->legacy);
  web::include_selvan_backend_routes(*app, shell->state->legacy);
  if (auto& include = services().include_whatsapp_runtime) include(*app);

  // Page templates and their globals.
  shell->templates = std::make_unique<templates::Engine>(config::paths().templates_dir);
  shell->templates->set_global("app_asset_version", std::string(config::ASSET_VERSION));
  shell->templates->set_global("app_assets_base", std::string(config::ASSET_BASE_PATH));
  shell->templates->set_function("app_image_url", [](const std::string& name) {
    return web::image_url(json(name));
  });

  // Outer middleware (wraps the session layer), and the security headers
  // around everything.
  app->use_outermost(runtime_integrity_guard(shell));
  app->use_outermost(request_wait_bound());
  carry_wait_deadlines_to_tasks();  // the pool tasks a request waits for keep its bound
  app->use_outermost(own_database_away_answers(shell));
  app->use_outermost(security_headers());

  // Module tables are built on first use; force them now.
  (void)ADMIN_MENU();
  (void)MANAGER_MENU();

  // Error handlers: HTTP errors inside the session layer, anything else outside.
  std::weak_ptr<Shell> weak_shell = shell;
  app->on_refusal([shell](const Request& request, const http::Refusal& refusal) {
    return _pagina_de_erro_http(*shell, request, refusal);
  });
  app->on_error([weak_shell](const Request& request, const std::exception* error) {
    auto s = weak_shell.lock();
    if (!s) return Response::text("Internal Server Error", 500);
    Response answer = internal_error_answer(*s, request, error);
    apply_security_headers(request, answer);
    return answer;
  });

  // Page routes.
  router.add(route({"GET"}, "/", [shell](Request&) { return root_page(*shell); }, "root", false));
  router.add(route({"GET"}, "/index", [shell](Request&) { return root_page(*shell); }, "index", false));
  {
    // The busiest anonymous page: answered on the I/O thread while nothing it
    // needs waits (its brand kept, no signed-in session to check); whatever
    // would wait hands it to a worker.
    http::Route login = route({"GET"}, "/login", [shell](Request& r) { return login_page(*shell, r); }, "login_page",
                              true, "Página de login");
    login.never_blocks = true;
    router.add(std::move(login));
  }
  router.add(route({"GET", "POST"}, "/home", [shell](Request& r) { return home(*shell, r); }, "home", true,
                   "Painel"));
  router.add(route({"GET", "POST"}, "/painel/home", [](Request& r) { return painel_home_redirect(r); },
                   "painel_home_redirect", false));

  // Health and session.
  router.add(route({"GET"}, "/health-selvan", [shell](Request& r) { return health_selvan(*shell, r); },
                   "health_selvan", true, "Saúde da instalação"));
  router.add(route({"GET"}, "/health-v2", [shell](Request& r) { return health_selvan(*shell, r); }, "health_v2",
                   false));
  router.add(route({"GET"}, "/api/v2/session", [](Request& r) { return v2_session(r); }, "v2_session", true,
                   "Sessão V2"));

  // Start and stop handlers.
  std::chrono::milliseconds sia_pause = options.sia_catalog_pause;
  std::chrono::milliseconds update_pause = options.update_check_pause;
  app->on_startup([weak_shell] {
    if (auto s = weak_shell.lock()) load_auxiliary_status(*s);
  });
  app->on_startup([weak_shell] {
    auto s = weak_shell.lock();
    if (!s || s->setup_required()) return;
    if (auto& start = services().finance_cache_start) start();
  });
  app->on_startup([weak_shell, sia_pause] {
    auto s = weak_shell.lock();
    if (!s) return;
    start_periodic(s->state->sia_catalog_maintenance, s->state->mutex,
                   std::make_unique<PeriodicTask>("quorvel-sia-limp", sia_pause, maintain_sia_catalogs,
                                                  "Falha na limpeza automatica dos catalogos SIA",
                                                  "a limpeza automatica dos catalogos SIA"));
  });
  app->on_startup([weak_shell, update_pause] {
    auto s = weak_shell.lock();
    if (!s) return;
    start_periodic(s->state->update_checks, s->state->mutex,
                   std::make_unique<PeriodicTask>("quorvel-update", update_pause, maintain_update_checks,
                                                  "Falha na verificação automática de atualizações",
                                                  "a verificação automática de atualizações"));
  });
  std::chrono::milliseconds purge_pause = options.session_purge_pause;
  app->on_startup([weak_shell, purge_pause] {
    auto s = weak_shell.lock();
    if (!s) return;
    std::weak_ptr<Shell> owner = s;
    start_periodic(s->state->session_purge, s->state->mutex,
                   std::make_unique<PeriodicTask>(
                       "quorvel-sessoes", purge_pause,
                       [owner] {
                         auto shell = owner.lock();
                         if (shell && !shell->setup_required()) purge_idle_sessions();
                       },
                       "Falha na limpeza das sessoes ociosas", "a limpeza das sessoes ociosas"));
  });
  // The login page's kept brands, read again in the background so that the
  // page never waits for a worker to show one.
  app->on_startup([weak_shell] {
    auto s = weak_shell.lock();
    if (!s) return;
    std::weak_ptr<AppState> owner = s->state;
    start_periodic(s->state->login_brand_refresh, s->state->mutex,
                   std::make_unique<PeriodicTask>(
                       "quorvel-marcas", LOGIN_BRAND_REFRESH_PAUSE,
                       [owner] {
                         if (auto state = owner.lock()) refresh_login_brands(state->login_brands);
                       },
                       "Falha ao reler as marcas da pagina de login", "a releitura das marcas da pagina de login"));
  });
  app->on_shutdown([weak_shell] {
    if (auto s = weak_shell.lock()) stop_periodic(s->state->login_brand_refresh, s->state->mutex);
  });
  // The closes a logout kept while the database was away, written as soon
  // as it is back (a worker started again picks up those of the one it replaces).
  app->on_startup([] { auth::start_writing_kept_closes(); });
  app->on_shutdown([] { auth::stop_writing_kept_closes(); });
  app->on_shutdown([] {
    if (auto& stop = services().finance_cache_stop) stop();
  });
  app->on_shutdown([] {
    if (auto& stop = services().pbf_stage_ends_stop) stop();
  });
  app->on_shutdown([] {
    if (auto& stop = services().realtime_reads_stop) stop();
  });
  app->on_shutdown([] {
    if (auto& stop = services().update_download_stop) stop();
  });
  // The periodic passes are told at the stop's start: a pass in hand (the
  // session purge's bounded one) ends beside the drain, not after it.
  app->on_stop_begins([weak_shell] {
    auto s = weak_shell.lock();
    if (!s) return;
    ask_periodic_to_stop(s->state->session_purge, s->state->mutex);
    ask_periodic_to_stop(s->state->sia_catalog_maintenance, s->state->mutex);
    ask_periodic_to_stop(s->state->update_checks, s->state->mutex);
    ask_periodic_to_stop(s->state->login_brand_refresh, s->state->mutex);
  });
  app->on_shutdown([weak_shell] {
    if (auto s = weak_shell.lock()) stop_periodic(s->state->session_purge, s->state->mutex);
  });
  app->on_shutdown([weak_shell] {
    if (auto s = weak_shell.lock()) stop_periodic(s->state->sia_catalog_maintenance, s->state->mutex);
  });
  app->on_shutdown([weak_shell] {
    if (auto s = weak_shell.lock()) stop_periodic(s->state->update_checks, s->state->mutex);
  });
  // A request's statement on a client's PEC still under way when the stop's
  // drain is over (one the PEC holds on a lock) is cancelled there, so that
  // its request ends within the stop's bound; 1 s for the PEC to take the
  // cancel, then its session's socket is shut.
  app->on_drain_over([] {
    if (pec::interromper_consultas_em_andamento(std::chrono::seconds(1)) > 0) platform::note_stop_cut();
  });
  // So is a request's call to an outside service whose work has a bound of
  // its own past the drain (an update download that keeps receiving).
  app->on_drain_over([] {
    const std::size_t cut = http_client::cut_calls_under_way();
    if (cut == 0) return;
    log::channel("app.routes")->warn("Parada: {} chamada(s) a servicos externos ainda em andamento interrompida(s).", cut);
    platform::note_stop_cut();
  });
  // Last, once the server has let its requests end: the refusals counted and
  // not yet written.
  app->on_shutdown([] { auth::descarregar_e_parar_recusas(); });

  // Asset routes, the catch-all last.
  add_asset_routes(router, "/assets-v/{asset_version}/{asset_path:path}", "packaged_versioned_asset",
                   [](Request& r) { return packaged_asset(r, r.path_param("asset_path")); });
  add_asset_routes(router, "/assets/{asset_path:path}", "packaged_asset",
                   [](Request& r) { return packaged_asset(r, r.path_param("asset_path")); });
  add_asset_routes(router, "/runtime-assets/logos/{asset_name:path}", "runtime_logo_asset",
                   [](Request& r) { return runtime_logo_asset(r, r.path_param("asset_name")); });
  {
    // A public file is answered where it arrives (the I/O thread), whatever
    // the workers hold; anything else, and a file too large to read there,
    // goes to a worker.
    http::Route fallback = route({"GET", "POST", "PUT", "DELETE"}, "/{asset_path:path}",
                                 [](Request& r) {
                                   if (r.method != "GET") http::hand_to_worker();
                                   return legacy_fallback(r, r.path_param("asset_path"));
                                 },
                                 "legacy_fallback", false);
    fallback.never_blocks = true;
    router.add(std::move(fallback));
  }
  return app;
}

std::optional<http::EarlyRefusal> refuse_without_session(const http::Request& request) {
  const auto raw = request.cookie(SESSION_COOKIE_NAME);
  if (raw) {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const auto s = session_cookie::decode(*raw, config::session_secret(), SESSION_MAX_AGE_SECONDS, now);
    if (s && s->is_object() && quorvel::json::truthy(s->value("login", json()))) return std::nullopt;
  }
  return http::EarlyRefusal{401, auth::SESSAO_NAO_AUTENTICADA};
}

}  // namespace quorvel::web
