#include "web/shell/pages.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "auth/audit.hpp"
#include "auth/auth.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "config/version.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "db/wait_bound.hpp"
#include "platform/json.hpp"
#include "platform/session_cookie.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "settings/store.hpp"
#include "setup/status.hpp"
#include "web/pages/module_renderer.hpp"
#include "web/pages/pbf_periods.hpp"
#include "web/shell/app.hpp"
#include "web/shell/error_pages.hpp"
#include "web/shell/menus.hpp"
#include "web/shell/page_request.hpp"
#include "web/shell/runtime_assets.hpp"
#include "web/shell/services.hpp"

namespace quorvel::web {

using http::Request;
using http::Response;

namespace {

Response redirect(std::string location) { return Response::redirect(std::move(location), 303); }

// The refusal of a page while the installation's own database cannot be
// used, with the failure its check met when there is one.
[[noreturn]] void refuse_unusable_database(db::OutageNotice::Cause why) {
  if (const auto failure = setup::installation_failure()) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      throw own_database_refusal(why, &e);
    } catch (...) {
    }
  }
  throw own_database_refusal(why);
}

// A page of an installation that is not ready: ./setup while it must be set
// up; the own database's refusal while its server cannot be reached or
// refuses the configuration's login.
std::optional<Response> not_ready(const Shell& shell) {
  switch (shell.installation_state()) {
    case setup::InstallState::setup_required:
      return redirect("./setup");
    case setup::InstallState::unavailable:
      refuse_unusable_database(db::OutageNotice::Cause::away);
    case setup::InstallState::login_refused:
      refuse_unusable_database(db::OutageNotice::Cause::login_refused);
    case setup::InstallState::installed:
      break;
  }
  return std::nullopt;
}

// Presentation values the logic-less templates cannot compute themselves.
json panel_view(const json& ctx, const std::string& current_page, const std::string& config,
                const std::vector<MenuItem>& manager) {
  const int level = auth::access_level(ctx);
  json view = json::object();
  view["level"] = level;
  view["is_admin"] = level == 1;
  view["admin_menu"] = level == 1 ? menu_items(ADMIN_MENU(), current_page) : json::array();
  view["manager_menu"] = menu_items(manager, current_page);
  view["has_manager_menu"] = !manager.empty();
  view["sobre_active"] = current_page == "sobre";
  view["home_href"] = menu_href("home");
  view["home_active"] = current_page == "home";
  json menus = json::array();
  if (auto it = ctx.find("menus_visiveis"); it != ctx.end() && it->is_array()) {
    for (const auto& m : *it) {
      if (!m.is_object()) continue;
      std::string page_for_id = common::to_text(m.value("page_for_id", json("")));
      std::string cfg = common::to_text(m.value("config", json("")));
      std::string label = common::to_text(m.value("page", json("")));
      menus.push_back({{"label", label.empty() ? "Relatório" : label},
                       {"icon", common::to_text(m.value("icon", json("fa fa-file-alt fa-fw")))},
                       {"href", menu_href(page_for_id, cfg)},
                       {"active", common::page_key(page_for_id) == current_page &&
                                      (config.empty() || cfg == config)}});
    }
  }
  view["menus"] = menus;
  view["has_menus"] = !menus.empty();
  json clients = json::array();
  if (auto it = ctx.find("clientes_usuario"); it != ctx.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      clients.push_back({{"alias", common::to_text(c.value("alias", json("")))},
                         {"nome", common::to_text(c.value("nome", json("")))},
                         {"id_cliente", common::to_text(c.value("id_cliente", json("")))},
                         {"base", common::to_text(c.value("base", json("")))},
                         {"selected", common::to_text(c.value("id_cliente", json(""))) ==
                                          common::to_text(ctx.value("id_cliente", json("")))}});
    }
  }
  view["clientes"] = clients;
  view["can_switch_client"] = clients.size() > 1;
  view["logout_href"] =
      "/login/logout?cliente=" + http::percent_encode(common::to_text(ctx.value("alias", json("admin"))));
  view["page"] = current_page;
  view["config"] = config;
  return view;
}

template <class F>
auto _home_work(F&& function) {
  db::RequestConnectionScope scope(true);
  return function();
}

Response _home_response(const Shell& shell, Request& request, const std::optional<json>& form_data) {
  json& session = session_cookie::session(request);
  if (request.method == "POST") {
    try {
      auth::apply_client_switch(session, form_data.value_or(json::object()));
    } catch (const auth::ClientSwitchRefused&) {
      // Not linked to that client: the session stays on its current client.
    }
  }
  if (!request.query.has("page") && !request.query.has("config")) return redirect("./home?page=home");

  json ctx;
  try {
    ctx = auth::require_context(session);
  } catch (const auth::NotAuthenticated&) {
    return redirect("./login");
  }
  const std::string page = request.query.value("page", "home");
  const std::string config = request.query.value("config", "");
  std::string current_page = common::page_key(page);
  if (current_page.empty()) current_page = "home";
  if (current_page == "connections") return redirect("./home?page=clientes");

  ctx["query_params"] = query_map(request);
  std::string quad_param;
  if (auto q = request.query.get("quad")) quad_param = settings::valid_quad(*q);
  if (!quad_param.empty()) session["quad_atual"] = quad_param;
  std::string quad_atual = quad_param;
  if (quad_atual.empty() && session.contains("quad_atual")) {
    quad_atual = settings::valid_quad(session["quad_atual"]);
  }
  if (quad_atual.empty()) quad_atual = settings::current_quad();
  ctx["quad_atual"] = quad_atual;
  if (!ctx["query_params"].contains("quad")) ctx["query_params"]["quad"] = quad_atual;

  const std::string ip = auth::client_ip(request);
  if (!auth::can_access(ctx, page, config)) {
    auth::Fields f;
    f.context = &ctx;
    f.pagina = current_page;
    f.config = config;
    f.ip = ip;
    f.detalhe = "A página solicitada está fora das permissões deste usuário.";
    auth::record("acesso_negado", f);
    throw common::HttpError(403, DETALHE_PADRAO_403);
  }
  const std::string module = auth::resolve_page_module(page, config);
  {
    auth::Fields f;
    f.context = &ctx;
    f.pagina = current_page;
    f.config = config;
    f.ip = ip;
    auth::record("pagina", f);
  }
  if (std::string incidente = auth::access_incident(ctx, page, config); !incidente.empty()) {
    auth::Fields f;
    f.context = &ctx;
    f.pagina = current_page;
    f.config = config;
    f.ip = ip;
    f.detalhe = incidente;
    auth::record("incidente", f);
  }
  std::string module_html = web::render_html_module(module, ctx);
  return _painel_response(shell, request, ctx, module_html, current_page, config,
                          _page_display_title(ctx, current_page, config), quad_atual, 200);
}

// The login page's brand of each alias: the page is the busiest anonymous
// one and its brand changes rarely (a new logo shows within BRAND_TTL and a
// refresh pause). The page shows a kept brand at once, on the I/O thread,
// whatever the workers hold; only an alias never read waits for a worker.
// Failed reads are not kept; the table is emptied when it holds too many
// aliases, and an alias the page has not asked for in BRAND_UNASKED goes.
constexpr std::chrono::seconds BRAND_TTL{10};
constexpr std::chrono::minutes BRAND_UNASKED{10};
constexpr std::chrono::seconds BRAND_READ_BOUND{2};
constexpr std::size_t BRAND_ENTRIES_MAX = 512;

json cached_login_brand(LoginBrands& cache, const std::string& alias) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.entries.find(alias); it != cache.entries.end()) {
      it->second.asked = now;
      return it->second.brand;
    }
  }
  // While the own database is known away one not kept is told as the outage at once.
  if (db::own_database_known_away()) throw db::DbError(db::FORA_CONHECIDO, "08001");
  http::hand_to_worker();  // the brand is read from the database
  json brand = auth::login_brand(alias);
  std::lock_guard lock(cache.mutex);
  if (cache.entries.size() >= BRAND_ENTRIES_MAX) cache.entries.clear();
  cache.entries[alias] = LoginBrands::Entry{brand, now + BRAND_TTL, now};
  return brand;
}

}  // namespace

void refresh_login_brands(LoginBrands& brands) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> due;
  {
    std::lock_guard lock(brands.mutex);
    for (auto it = brands.entries.begin(); it != brands.entries.end();) {
      if (now - it->second.asked > BRAND_UNASKED) {
        it = brands.entries.erase(it);
        continue;
      }
      if (it->second.until <= now + LOGIN_BRAND_REFRESH_PAUSE) due.push_back(it->first);
      ++it;
    }
  }
  for (const auto& alias : due) {
    // The one who looks for the outage's end is the own pool's look.
    if (periodic_stop_requested() || db::own_database_known_away()) return;
    json brand;
    {
      const db::WaitBound bound(BRAND_READ_BOUND);
      brand = auth::login_brand(alias);
    }
    std::lock_guard lock(brands.mutex);
    if (auto it = brands.entries.find(alias); it != brands.entries.end()) {
      it->second.brand = std::move(brand);
      it->second.until = std::chrono::steady_clock::now() + BRAND_TTL;
    }
  }
}

namespace {

}  // namespace

Response _painel_response(const Shell& shell, const Request& request, const json& ctx, const std::string& module_html,
                          const std::string& current_page, const std::string& config, const std::string& page_title,
                          const std::string& quad_atual, int status) {
  const int level = auth::access_level(ctx);
  std::vector<MenuItem> manager = _manager_menu(ctx);
  json data = json::object();
  data["request"] = request_record(request);
  data["ctx"] = ctx;
  data["current_page"] = current_page;
  data["current_config"] = config;
  data["page_title"] = page_title;
  data["quad_atual"] = quad_atual;
  {
    // The periods the client has data for (of the production panel on its
    // page, of the indicator panel elsewhere), never the years ahead.
    const bool production = config == "tarnel_360" || common::page_key(current_page) == "tarnel_360";
    PanelQuads quads;
    try {
      quads = panel_quads(ctx, production ? "tarnel_360" : "orvalis_360", quad_atual);
    } catch (const std::exception&) {
      // The page (an error page among them) still shows, with its own period alone.
      quads.values = {quad_atual.empty() ? settings::current_quad() : quad_atual};
    }
    json choices = json::array();
    for (const auto& v : quads.values) choices.push_back({{"value", v}, {"selected", v == quad_atual}});
    data["quad_opcoes"] = choices;
    data["quad_sem_dados"] = !quads.selected_has_data;
  }
  data["v2_intelligence_allowed"] = auth::can_access(ctx, "inteligencia_aps", "");
  data["admin_menu"] = menu_items(ADMIN_MENU(), current_page);
  auto& svc = services();
  data["update_available"] = level == 1 && svc.cached_update_available ? svc.cached_update_available() : false;
  data["manager_menu"] = menu_items(manager, current_page);
  data["brand"] = auth::brand_from(ctx);
  std::string favicon = common::to_text(ctx.value("favicon", json("")));
  data["favicon_url"] = web::image_url(json(favicon.empty() ? "quorvel.ico" : favicon));
  data["module_html"] = module_html;
  data["panel_tail"] = web::panel_tail_scripts();
  data["view"] = panel_view(ctx, current_page, config, manager);
  return Response::html(shell.templates->render("panel.html", data), status);
}

Response root_page(const Shell& shell) {
  if (auto answer = not_ready(shell)) return std::move(*answer);
  return redirect("./login");
}

Response login_page(const Shell& shell, Request& request) {
  if (auto answer = not_ready(shell)) return std::move(*answer);
  json& session = session_cookie::session(request);
  if (session.contains("access_true") && quorvel::json::truthy(session["access_true"])) {
    return redirect("./home?page=home");
  }
  std::string error;
  if (auto it = session.find("erro_login"); it != session.end()) {
    error = common::to_text(*it);
    session.erase("erro_login");
  }
  const std::string alias = request.query.value("cliente", "admin");
  json brand;
  try {
    brand = cached_login_brand(shell.state->login_brands, alias);
  } catch (const std::exception& e) {
    // The database server itself is gone: the page cannot work at all.
    if (database_unavailable(&e)) throw;
    // The real failure goes to the log; the page says only that the service is down.
    spdlog::error("Falha ao ler a marca do cliente na pagina de login: {}", e.what());
    brand = json{{"brand_title", std::string(config::BRAND_TITLE_DEFAULT)},
                 {"brand_subtitle", std::string(config::BRAND_SUBTITLE_DEFAULT)},
                 {"logo_out", "quorvel.ico"}};
    if (error.empty()) error = routing::SERVICO_INDISPONIVEL;
  }
  auto pick = [&](const char* key, std::string_view fallback) {
    std::string v = common::to_text(brand.value(key, json("")));
    return v.empty() ? std::string(fallback) : v;
  };
  json data = json::object();
  data["request"] = request_record(request);
  data["title"] = pick("brand_title", config::BRAND_TITLE_DEFAULT);
  data["marca_titulo"] = data["title"];
  data["marca_subtitulo"] = pick("brand_subtitle", config::BRAND_SUBTITLE_DEFAULT);
  data["logo_out"] = pick("logo_out", "quorvel.ico");
  data["favicon_url"] = web::image_url(json(pick("favicon", "quorvel.ico")));
  data["alias"] = alias;
  data["error"] = error;
  data["app_version_label"] = std::string(config::APP_VERSION_LABEL);
  return Response::html(shell.templates->render_remembered("login.html", data), 200);
}

Response home(const Shell& shell, Request& request) {
  if (auto answer = _home_work([&] { return not_ready(shell); })) return std::move(*answer);
  std::optional<json> form;
  if (request.method == "POST") {
    // A post moves the session to another client: never from another site,
    // and only with the session's form token, checked before the form is built.
    routing::require_same_site(request);
    routing::require_csrf_token(request, request.form_encoded() ? http::form_texts(request.body, {"csrf_token"})
                                                                : json::object());
    form = http::form_record(request.form());
  }
  return _home_work([&] { return _home_response(shell, request, form); });
}

Response painel_home_redirect(const Request& request) {
  // A query too long to be one of the system's page addresses is left out.
  if (!request.query_string.empty() && request.query_string.size() <= routing::LOCATION_QUERY_MAX_BYTES)
    return redirect("/home?" + request.query_string);
  return redirect("/home?page=home");
}

}  // namespace quorvel::web
