/*
 * Serves the setup wizard and decides who may run it and how much of the installation status a
 * caller sees. A POST passes its gates in a fixed order: the cross-site check, the answer for a
 * finished installation, the installation code, then run_setup. The handlers keep no state of
 * their own; the session and the route refresh are found through the request. Failures of the run
 * or the refresh come back as JSON with 400 or 500.
 */
#include "setup/routes.hpp"

#include <any>
#include <string>

#include "auth/client_address.hpp"
#include "auth/session_context.hpp"
#include "config/files.hpp"
#include "config/paths.hpp"
#include "config/version.hpp"
#include "platform/ascii.hpp"
#include "platform/session_cookie.hpp"
#include "setup/form.hpp"
#include "setup/run.hpp"
#include "setup/setup_code.hpp"
#include "setup/status.hpp"

namespace quorvel::setup {

using http::Request;
using http::Response;
using json = nlohmann::ordered_json;

namespace {

// The answer decides three things: whether the page shows the code field, whether a POST must
// carry the code, and whether the full status is visible.
bool local_caller(const Request& request) {
  return auth::is_local_caller(request);
}

bool administrator(const Request& request) {
  const json* stored = session_cookie::find_session(request);
  if (!stored || !stored->is_object()) return false;
  // require_context works on a copy, so nothing it does to the record reaches the stored session.
  json copy = *stored;
  try {
    // Only access level 1 passes. A session that makes either call throw counts as no
    // administrator, so the request goes on with the reduced view.
    return auth::access_level(auth::require_context(copy)) == 1;
  } catch (const std::exception&) {
    return false;
  }
}

// A local caller or a logged-in administrator may see the whole status.
bool privileged(const Request& request) { return local_caller(request) || administrator(request); }

json visible_status(const Request& request, const json& status) {
  return privileged(request) ? status : detail::public_status(status);
}

// The search resumes after the inserted text, so a replacement containing `from` is not expanded
// again. `from` must not be empty: it would match at every position and the loop would never end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

constexpr const char* CODE_FIELD =
    "<div class=\"mb-3\" id=\"setup-code-group\">"
    "<label class=\"form-label\" for=\"setup_code\">Código de instalação</label>"
    "<input class=\"form-control\" type=\"text\" id=\"setup_code\" name=\"setup_code\" autocomplete=\"off\" required>"
    "<div class=\"form-text\">Este computador não é o servidor: informe o código que o programa mostrou ao "
    "iniciar (também gravado em runtime/setup-code).</div></div>";

// A submission sent by another site (a page open in a browser of this very
// computer could otherwise post the setup with the local caller's trust).
bool cross_site(const Request& request) {
  // Browsers set this header themselves; "none" means the user opened the address directly.
  // Without the header the decision falls to Origin.
  if (auto site = request.header("sec-fetch-site"); site && *site != "same-origin" && *site != "none") return true;
  auto origin = request.header("origin");
  // A request with neither header, as command-line clients send, is not treated as cross-site.
  if (!origin) return false;
  std::string o = ascii::lower(std::string(*origin));
  for (const char* scheme : {"http://", "https://"}) {
    if (o.rfind(scheme, 0) == 0) o = o.substr(std::string_view(scheme).size());
  }
  std::string host = request.host();
  // Any client can send x-forwarded-host, so it replaces Host only when the direct peer passes the
  // proxy check.
  if (auto forwarded = request.header("x-forwarded-host"); forwarded && auth::trusted_proxy(request.peer_address)) {
    host = std::string(*forwarded);
  }
  return o != ascii::lower(ascii::trim(host));
}

// One value per field (a repeated field keeps its last value).
json form_record(const Request& request) {
  // A parsed record holds each name once: its values are turned to text in
  // place (a record of many names is never searched name by name).
  if (auto body = request.json_body(); body && body->is_object()) {
    for (auto& member : body->items()) {
      // Gives JSON submissions the same shape as HTML forms: 5432 becomes "5432" and true becomes
      // "true".
      if (!member.value().is_string()) member.value() = json(member.value().dump());
    }
    return std::move(*body);
  }
  return http::form_record(request.form());
}

json refresh_backend(Request& request) {
  auto it = request.state.find(BACKEND_REFRESH_STATE);
  if (it != request.state.end()) {
    // The pointer form of any_cast yields null for another type instead of throwing, and an empty
    // function is skipped too. Exceptions of the refresh itself pass to setup_submit.
    if (const auto* refresh = std::any_cast<BackendRefresh>(&it->second); refresh && *refresh) return (*refresh)();
  }
  return json{{"orvalis", ""}, {"selvan", json::object()}};
}

}  // namespace

namespace detail {

// Works as an allow list: a key newly added to the status stays hidden from unprivileged callers
// until it is named here. The contains check is required because reading an absent key of a const
// object is undefined.
json public_status(const json& status) {
  json out = json::object();
  for (const char* key : {"configured", "server_connected", "database_exists", "schema_ready", "admin_ready",
                          "installed", "missing_tables", "env_ready"}) {
    if (status.contains(key)) out[key] = status[key];
  }
  return out;
}

}  // namespace detail

Response setup_page(Request& request) {
  // The relative target resolves from /setup to /login, also below a path prefix.
  if (!setup_required()) return Response::redirect(LOGIN_URL, 303);
  std::string page = config::read_file(config::paths().templates_dir / SETUP_HTML).value_or("");
  replace_all(page, "{{ app_asset_version }}", std::string(config::ASSET_VERSION));
  replace_all(page, "{{ app_assets_base }}", std::string(config::ASSET_BASE_PATH));
  replace_all(page, "{{ marca_titulo }}", std::string(config::BRAND_TITLE_DEFAULT));
  replace_all(page, "{{ setup_code_field }}", local_caller(request) ? "" : CODE_FIELD);
  Response r = Response::html(std::move(page));
  // The page depends on the caller and on the installation state, so a stored copy could show the
  // wizard after the setup or lack the code field.
  r.headers.set("cache-control", "no-store");
  return r;
}

Response setup_submit(Request& request) {
  if (cross_site(request)) return Response::json(json{{"status", false}, {"message", PEDIDO_DE_OUTRO_SITE}}, 403);
  const json before = current_installation_status();
  // This comes before the code check, so a finished installation answers without a code and
  // run_setup cannot be reached again. A status without the key counts as not installed.
  if (before.value("installed", false)) {
    json out = json::object();
    out["status"] = true;
    out["already_installed"] = true;
    out["message"] = "Sistema já instalado e pronto para login.";
    if (!privileged(request)) {
      // Nothing is re-attached for an anonymous caller.
      out["installation"] = detail::public_status(before);
      out["login_url"] = LOGIN_URL;
      return Response::json(out);
    }
    out["installation"] = before;
    try {
      out["backend"] = refresh_backend(request);
    } catch (const std::exception& e) {
      return Response::json(
          json{{"status", false},
               {"message", std::string("Sistema já instalado, mas falha ao recarregar as rotas legadas: ") + failure_text(e)},
               {"installation", before}},
          500);
    }
    out["login_url"] = LOGIN_URL;
    return Response::json(out);
  }

  const json form = form_record(request);
  // A local caller is never asked for the code; for others a missing field and a wrong one get the
  // same 403.
  if (!local_caller(request) && !setup_code_matches(form_text(form, "setup_code"))) {
    warn_refused_code(form_text(form, "setup_code"), auth::client_address(request));
    return Response::json(json{{"status", false}, {"message", CODIGO_INVALIDO}}, 403);
  }
  try {
    const json result = run_setup(form);
    const json backend = refresh_backend(request);
    const json after = installation_status();
    // The code is dropped only once the status read after the run says installed, so a remote
    // caller can submit again with the same code after a failed run.
    if (after.value("installed", false)) discard_setup_code();
    json out = json::object();
    out["status"] = true;
    out["message"] = result["created_database"].get<bool>() ? "Banco criado e sistema instalado com sucesso."
                                                            : "Sistema instalado/atualizado com sucesso.";
    out["created_database"] = result["created_database"];
    out["installation"] = after;
    out["backend"] = backend;
    out["login_url"] = LOGIN_URL;
    return Response::json(out);
  } catch (const std::exception& e) {
    // Only a local caller or one who gave the code gets here, hence the full status. It is read
    // afresh because run_setup keeps the steps done before a failure, such as a created database.
    return Response::json(json{{"status", false},
                               {"message", failure_text(e)},
                               {"installation", installation_status()},
                               {"config", _config_for_view(form)}},
                          400);
  }
}

Response setup_status(Request& request) { return Response::json(visible_status(request, current_installation_status())); }

http::RouteGroup router() {
  std::vector<http::Route> routes;
  routes.emplace_back(std::vector<std::string>{"GET"}, "/setup", setup_page, "setup_page", "Instalação",
                      std::vector<std::string>{}, false);
  routes.emplace_back(std::vector<std::string>{"POST"}, "/setup", setup_submit, "setup_submit",
                      "Executar a instalação");
  routes.emplace_back(std::vector<std::string>{"GET"}, "/setup/status", setup_status, "setup_status",
                      "Situação da instalação");
  return http::RouteGroup("", std::move(routes), {"Instalação"});
}

}  // namespace quorvel::setup
