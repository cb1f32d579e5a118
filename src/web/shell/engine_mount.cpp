/*
 * Connects the web program to the indicator engine and the generation services through loaders
 * kept per process, while what loading yields is kept per application in LegacyState. A request on
 * a forwarding route passes the same-site check, the engine load if still needed, the endpoint
 * lookup and the authorisation, which rewrites the body, before the engine's own handler runs.
 * Service routes are instead copied straight into the application's router when mounted. A service
 * loader must therefore be set before mounting, whereas an engine loader set later is picked up by
 * the next request. Load failures are recorded as text in the state.
 */
#include "web/shell/engine_mount.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include <spdlog/spdlog.h>

#include "auth/auth.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "platform/ascii.hpp"
#include "routing/cross_site.hpp"
#include "routing/route_core.hpp"
#include "setup/status.hpp"

namespace quorvel::web {

using json = nlohmann::ordered_json;

namespace {

// Guards both loader stores below. All are function-local statics, built on first use, so a setter
// called during another file's static initialisation still finds them ready.
std::mutex& loaders_mutex() {
  static std::mutex m;
  return m;
}
OrvalisLoader& orvalis_loader() {
  static OrvalisLoader loader;
  return loader;
}
std::map<std::string, ServiceLoader>& service_loaders() {
  static std::map<std::string, ServiceLoader> loaders;
  return loaders;
}

// The import lock: engine loads of this process, one at a time.
std::mutex& import_lock() {
  static std::mutex m;
  return m;
}

const std::set<std::string>& orvalis_allowed_paths() {
  static const std::set<std::string> paths = {"/orvalis360", "/health"};
  return paths;
}

std::string lower_trim(const std::string& value) { return ascii::lower(common::strip(value)); }

// The text of a body field; missing, null, false and "" give "".
std::string field_text(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null() || (it->is_boolean() && !it->get<bool>())) return "";
  return common::to_text(*it);
}

}  // namespace

// Replacing the loader does not touch an engine already loaded: the new one is used at the next
// load, after a failure or after LegacyState::clear().
void set_orvalis_loader(OrvalisLoader loader) {
  std::lock_guard lock(loaders_mutex());
  orvalis_loader() = std::move(loader);
}

void set_service_loader(const std::string& name, ServiceLoader loader) {
  std::lock_guard lock(loaders_mutex());
  service_loaders()[name] = std::move(loader);
}

// Returns a shared pointer, not a reference, so a request that has taken the engine keeps it alive
// while clear() drops the state's own hold on it.
std::shared_ptr<const OrvalisEngine> LegacyState::engine() const {
  std::lock_guard lock(mutex);
  return orvalis_legacy_app;
}
std::optional<std::string> LegacyState::import_error() const {
  std::lock_guard lock(mutex);
  return orvalis_import_error;
}
std::optional<json> LegacyState::backend_errors() const {
  std::lock_guard lock(mutex);
  return selvan_backend_import_errors;
}
// Absent and empty differ here: after this the import error is absent (no attempt yet), whereas a
// successful load sets it to "".
void LegacyState::clear() {
  std::lock_guard lock(mutex);
  orvalis_legacy_app.reset();
  orvalis_import_error.reset();
  selvan_backend_import_errors.reset();
}

namespace {

using RouteKey = std::pair<std::string, std::vector<std::string>>;

// Sorts a copy of the methods so that {"POST", "GET"} and {"GET", "POST"} give the same key; the
// route itself keeps its order. Letter case is not evened out.
RouteKey _route_key(const std::string& pattern, const std::vector<std::string>& methods) {
  std::vector<std::string> sorted = methods;
  std::sort(sorted.begin(), sorted.end());
  return {pattern, sorted};
}

}  // namespace

namespace detail {

void _append_routes_once(http::Application& app, const std::vector<http::Route>& source,
                         const std::set<std::string>& allowed_paths) {
  std::set<RouteKey> keys;
  for (const auto& info : app.router().routes()) keys.insert(_route_key(info.pattern, info.methods));
  for (const auto& route : source) {
    if (!allowed_paths.count(route.pattern)) continue;
    RouteKey key = _route_key(route.pattern, route.methods);
    if (keys.count(key)) continue;
    app.router().insert_before_catch_all(route);
    // Recording the key as routes go in also drops a repeat within `source` itself, not just one
    // the application already had.
    keys.insert(std::move(key));
  }
}

}  // namespace detail

namespace {

// Returns the engine, loading it if absent, or null after recording why it failed. The import lock
// is held for the whole load, so other loads queue behind it; a loader must not call back into
// this function.
std::shared_ptr<const OrvalisEngine> _load_orvalis_app(LegacyState& state) {
  if (auto engine = state.engine()) return engine;
  std::lock_guard lock(import_lock());
  // Looked up again because another thread may have finished the load while this one waited for
  // the lock; without it the engine would be built twice.
  if (auto engine = state.engine()) return engine;
  OrvalisLoader loader;
  {
    // Copied out so that the loader runs without loaders_mutex, which would otherwise block the
    // setters and the service mounting for as long as the load takes.
    std::lock_guard l(loaders_mutex());
    loader = orvalis_loader();
  }
  try {
    if (!loader) throw std::runtime_error("motor de indicadores nao incluido nesta versao");
    std::shared_ptr<const OrvalisEngine> engine = loader();
    if (!engine) throw std::runtime_error("motor de indicadores nao carregado");
    std::lock_guard l(state.mutex);
    state.orvalis_legacy_app = engine;
    state.orvalis_import_error = "";
    return engine;
  } catch (const std::exception& e) {
    {
      // Taking state.mutex again cannot deadlock: a lock taken inside the try block is released by
      // unwinding before this handler starts.
      std::lock_guard l(state.mutex);
      state.orvalis_import_error = setup::failure_text(e);
    }
    spdlog::warn("Rotas do Orvalis ainda indisponiveis: {}", e.what());
    return nullptr;
  }
}

// The result points into `engine.routes`, so the caller must hold the engine while using it. The
// path must equal the pattern exactly, and the first route matching path and method decides, even
// when its handler is empty (null).
const http::Handler* _legacy_route_endpoint(const OrvalisEngine& engine, const std::string& path,
                                            const std::string& method) {
  std::string wanted = method;
  for (auto& c : wanted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& route : engine.routes) {
    if (route.pattern != path || route.methods.empty()) continue;
    for (const auto& m : route.methods) {
      std::string upper = m;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper == wanted) return route.handler ? &route.handler : nullptr;
    }
  }
  return nullptr;
}

// "Tarnel 360" or "Orvalis 360"; normalises `action` and `painel` in the
// body; raises 404 for a manual generation and 400 for an unknown panel.
std::string _orvalis_access_requirement(const OrvalisEngine& engine, json& body) {
  json empty = json::object();
  // A body that is not an object is judged as an empty one; what is written to `b` is then thrown
  // away with `empty`.
  json& b = body.is_object() ? body : empty;
  std::string report = field_text(b, "report");
  if (report.empty()) report = "cad_acomp";
  std::string action = lower_trim(field_text(b, "action"));
  // The cleaned form is written back so that the engine acts on the same action judged here: "
  // Controle_Atualizacao " becomes "controle_atualizacao". Other actions stay as sent.
  if (action == "gerar_indicador" || action == "controle_atualizacao") b["action"] = action;
  if (action == "gerar_indicador") {
    throw common::HttpError(404, "A carga manual está disponível apenas no serviço interno de cargas.");
  }
  std::string painel;
  if (action == "controle_atualizacao") {
    painel = lower_trim(field_text(b, "painel"));
    if (!painel.empty() && painel != "tarnel_360" && painel != "orvalis_360") throw common::HttpError(400, "Painel inválido.");
    b["painel"] = painel;
  }
  // Reached with no valid panel: another action, whose `painel` field is not read, or an update
  // check that named none. The report then decides. Without painel_por_report, "C3" gives "Tarnel
  // 360", and an empty body, taken as "cad_acomp", gives "Orvalis 360".
  if (painel != "tarnel_360" && painel != "orvalis_360") {
    if (engine.painel_por_report) {
      painel = lower_trim(engine.painel_por_report(report));
    } else {
      static const std::set<std::string> tarnel = {"C1", "C2", "C3", "C4", "C5", "C6", "C7", "C99", "Resumo"};
      painel = tarnel.count(report) ? "tarnel_360" : "orvalis_360";
    }
  }
  return painel == "tarnel_360" ? "Tarnel 360" : "Orvalis 360";
}

void _authorize_orvalis_request(http::Request& request, const OrvalisEngine& engine) {
  json ctx = routing::_api_context(request);
  std::optional<json> parsed = request.json_body();
  json body = parsed ? std::move(*parsed) : json::object();
  const std::string title = _orvalis_access_requirement(engine, body);
  const std::string base = routing::_require_context_base(ctx, body.is_object() ? body.value("base", json()) : json());
  // Access level 1 skips the page permission alone; the base was already resolved above for that
  // level too.
  if (auth::access_level(ctx) != 1) {
    json access = ctx.contains("user_access") && ctx["user_access"].is_object() ? ctx["user_access"] : json::object();
    if (!auth::page_access_granted(access, common::page_key(title))) {
      throw common::HttpError(403, routing::SEM_PERMISSAO_PAGINA);
    }
  }
  if (!parsed || !body.is_object()) return;
  // The engine gets the base in the form the check resolved, so that a base
  // sent bare or with its underscore names the same client's tables.
  if (auto sent = body.find("base"); sent != body.end() && sent->is_string() && !common::strip(sent->get<std::string>()).empty())
    *sent = base;

  // Every team list the engine reads is the server's to set, never the browser's.
  for (const char* key : {"equipes_permitidas", "allowed_equipes", "allowedTeams", "ines", "equipes"}) body.erase(key);
  json restriction = ctx.contains("equipes_permitidas") && ctx["equipes_permitidas"].is_object()
                         ? ctx["equipes_permitidas"]
                         : json::object();
  // Codes are trimmed, and blanks and repeats dropped, keeping first-seen order: ["0012", " 0012
  // ", ""] gives ["0012"].
  std::vector<std::string> ines;
  if (auto it = restriction.find("ines"); it != restriction.end() && it->is_array()) {
    for (const auto& v : *it) {
      std::string code = common::strip(common::to_text(v));
      if (!code.empty() && std::find(ines.begin(), ines.end(), code) == ines.end()) ines.push_back(code);
    }
  }
  auto flag = restriction.find("restricted");
  const bool restricted = flag != restriction.end() && flag->is_boolean() && flag->get<bool>();
  if (restricted && !ines.empty()) body["equipes_permitidas"] = ines;
  // The edits so far were made on a parsed copy; the handler sees them because the text is written
  // back here.
  request.body = body.dump();
}

http::Response _lazy_orvalis_dispatch(http::Request& request, LegacyState& state) {
  // The dashboard route rides on the session cookie like the main routes.
  if (request.method != "GET") routing::require_same_site(request);
  if (!state.engine()) http::hand_to_worker();  // building it may wait
  // This local pointer keeps the engine, and with it the `endpoint` found below, valid until the
  // handler returns, even if a setup refresh clears the state meanwhile.
  auto engine = _load_orvalis_app(state);
  if (!engine) {
    return http::Response::json(json{{"status", false}, {"message", ORVALIS_UNAVAILABLE}}, 503);
  }
  const http::Handler* endpoint = _legacy_route_endpoint(*engine, request.path, request.method);
  if (!endpoint) return http::Response::json(json{{"status", false}, {"message", ENDPOINT_UNAVAILABLE}}, 404);
  // Must come before the handler call, since it may throw a refusal and replaces the request's
  // body.
  if (request.path == "/orvalis360") _authorize_orvalis_request(request, *engine);
  return (*endpoint)(request);
}

}  // namespace

void include_orvalis_routes(http::Application& app, const std::shared_ptr<LegacyState>& state) {
  // The loader builds the engine in the web program's mode ("public" unless
  // ORVALIS_APP_MODE says otherwise) without writing it into the process's
  // environment, where every program started later would inherit it.
  _load_orvalis_app(*state);
  // The routes do not keep the state alive. Each request locks it for its own duration, and
  // answers 503 once its owner has let it go.
  std::weak_ptr<LegacyState> weak = state;
  auto dispatch = [weak](http::Request& request) {
    auto s = weak.lock();
    if (!s) return http::Response::json(json{{"status", false}, {"message", ORVALIS_UNAVAILABLE}}, 503);
    return _lazy_orvalis_dispatch(request, *s);
  };
  std::vector<http::Route> forwarding;
  forwarding.emplace_back(std::vector<std::string>{"GET"}, "/health", dispatch, "orvalis_health");
  // The engine's health reads nothing: answered on the server's I/O thread,
  // it answers at once however many requests hold the workers (the engine
  // is built on a worker, the first time).
  forwarding.back().never_blocks = true;
  forwarding.emplace_back(std::vector<std::string>{"POST"}, "/orvalis360", dispatch, "orvalis360");
  detail::_append_routes_once(app, forwarding, orvalis_allowed_paths());
}

void include_selvan_backend_routes(http::Application& app, const std::shared_ptr<LegacyState>& state) {
  static const std::vector<std::pair<std::string, std::set<std::string>>> modules = {
      {"bpai", {}},
      {"raas", {"/gerar-raas"}},
  };
  json errors = json::object();
  for (const auto& [name, allowed] : modules) {
    // Caught per service, so one that fails leaves its reason under its name and the loop goes on
    // to the next.
    try {
      ServiceLoader loader;
      {
        std::lock_guard lock(loaders_mutex());
        auto it = service_loaders().find(name);
        if (it != service_loaders().end()) loader = it->second;
      }
      if (!loader) throw std::runtime_error("modulo " + name + " nao incluido nesta versao");
      detail::_append_routes_once(app, loader(), allowed);
    } catch (const std::exception& e) {
      errors[name] = setup::failure_text(e);
    }
  }
  // Locked after the loaders have run, so readers of the state do not wait for them. An empty
  // object means that no service failed; absent means mounting has not finished yet.
  std::lock_guard lock(state->mutex);
  state->selvan_backend_import_errors = errors;
}

json refresh_backend_routes(http::Application& app, const std::shared_ptr<LegacyState>& state) {
  // Must come first, or the load would return the engine already held. The state is emptied in
  // place, not replaced, because the forwarding routes mounted earlier point at this very object
  // and are not added a second time.
  state->clear();
  include_orvalis_routes(app, state);
  include_selvan_backend_routes(app, state);
  json out = json::object();
  out["orvalis"] = state->import_error().value_or("");
  out["selvan"] = state->backend_errors().value_or(json::object());
  return out;
}

}  // namespace quorvel::web
