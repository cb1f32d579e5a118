/*
 * Answers health and session requests with JSON records. A health request is first checked for
 * what its caller may see: a refused caller gets three members, an allowed one the whole record.
 * Once the installation is complete, the service records in it come live from the hooks in
 * services(); before that they are the copies load_auxiliary_status left in AppState, which are
 * read and written under state.mutex. A fixed record takes the place of an unset hook or a copy
 * not stored yet.
 */
#include "web/shell/health.hpp"

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/auth.hpp"
#include "common/http_error.hpp"
#include "config/version.hpp"
#include "db/migrations/skipped_clients.hpp"
#include "platform/session_cookie.hpp"
#include "setup/status.hpp"
#include "web/shell/app.hpp"
#include "web/shell/page_request.hpp"
#include "web/shell/services.hpp"

namespace quorvel::web {

using http::Request;
using http::Response;

namespace {

json fixed_carga_record(const char* message) {
  return json{{"running", false}, {"owned", false}, {"mode", ""}, {"pid", nullptr}, {"message", message}};
}
json fixed_scheduler_record(const char* message) {
  return json{{"running", false}, {"owned", false}, {"pid", nullptr}, {"message", message}};
}
// Here status is true while started is false, so status alone does not tell that messaging runs.
json fixed_whatsapp_record(const char* message) {
  return json{{"status", true}, {"runtime", "selvan"}, {"mode", "routes-only"}, {"started", false},
              {"message", message}};
}

constexpr const char* kNotInThisBuild = "Servico indisponivel nesta versao.";

// The hook may be unset, so it is tested before the call.
json live_carga_status() {
  auto& s = services();
  return s.orvalis_carga_status ? s.orvalis_carga_status() : fixed_carga_record(kNotInThisBuild);
}
json live_scheduler_status() {
  auto& s = services();
  return s.carga_scheduler_status ? s.carga_scheduler_status() : fixed_scheduler_record(kNotInThisBuild);
}

// Whether the caller may see the internal members of the health record: a
// local caller (after the trusted-proxy rule) or a logged-in administrator.
bool health_details_allowed(Request& request) {
  // Checked first, so a local caller is answered without its session context being read.
  if (auth::is_local_caller(request)) return true;
  auto ctx = context_of_copy(request);
  return ctx && auth::access_level(*ctx) == 1;
}

json _health_selvan_status(const AppState& state) {
  json installation = setup::current_installation_status();
  json carga, scheduler, whatsapp;
  json skipped = json::array();
  // A status without the member counts as not installed. In that case no hook is called and the
  // skipped clients stay an empty list.
  if (installation.value("installed", false)) {
    skipped = db::skipped_clients_report();
    carga = live_carga_status();
    scheduler = live_scheduler_status();
    auto& s = services();
    whatsapp = s.whatsapp_status ? s.whatsapp_status()
                                 : fixed_whatsapp_record("Mensageria indisponivel nesta versao.");
  } else {
    // One lock covers both copies, so they come from the same store in load_auxiliary_status. The
    // live branch above takes no lock.
    std::lock_guard lock(state.mutex);
    carga = state.orvalis_carga_status.value_or(fixed_carga_record("Aguardando instalação do banco."));
    scheduler = state.carga_scheduler_status.value_or(fixed_scheduler_record("Aguardando instalacao do banco."));
    whatsapp = fixed_whatsapp_record("Aguardando instalação do banco.");
  }
  // An empty text means the import went well: it makes orvalis_routes true below.
  std::string import_error = state.legacy->import_error().value_or("");
  json backend = state.legacy->backend_errors().value_or(json::object());
  // A configured installation whose database server cannot be reached is not healthy.
  const bool reachable = !setup::status_unreachable(installation);
  json out = json::object();
  out["status"] = reachable;
  out["runtime"] = "selvan";
  out["app_version"] = std::string(config::APP_VERSION);
  out["product"] = state.v2_runtime;
  out["installation"] = installation;
  out["orvalis_routes"] = import_error.empty();
  out["orvalis_import_error"] = import_error;
  out["orvalis_carga"] = carga;
  out["carga_scheduler"] = scheduler;
  out["whatsapp_runtime"] = whatsapp;
  out["selvan_backend_import_errors"] = backend;
  // Clients the last migration left without tables, with the collision message.
  out["clientes_ignorados"] = skipped;
  // Present only when status is false; a reader must not count on the member.
  if (!reachable) out["reason"] = installation.value("message", "");
  return out;
}

}  // namespace

Response health_selvan(const Shell& shell, Request& request) {
  if (!health_details_allowed(request)) {
    const bool reachable = !setup::status_unreachable(setup::current_installation_status());
    return Response::json(
        json{{"status", reachable}, {"runtime", "selvan"}, {"app_version", std::string(config::APP_VERSION)}});
  }
  return Response::json(_health_selvan_status(*shell.state));
}

Response v2_session(Request& request) {
  json ctx;
  // Only the missing login becomes a 401; any other exception passes through to the caller.
  try {
    ctx = auth::require_context(session_cookie::session(request));
  } catch (const auth::NotAuthenticated&) {
    throw common::HttpError(401, "Sessão V2 não autenticada.");
  }
  // A key the context lacks becomes null, so every member is present in the answer. Testing first
  // also keeps operator[] from inserting the key into ctx.
  auto get = [&](const char* key) { return ctx.contains(key) ? ctx[key] : json(); };
  json out = json::object();
  out["authenticated"] = true;
  out["generation"] = "v2";
  // The client's id is taken from id_cliente; plain id is the user's, used below.
  out["client"] = {{"id", get("id_cliente")},
                   {"name", get("cliente")},
                   {"alias", get("alias")},
                   {"ibge", get("co_ibge")},
                   {"base", get("base_suffix")}};
  out["user"] = {{"id", get("id")}, {"name", get("nome_login")}, {"profile", get("descricao_perfil_show")}};
  return Response::json(out);
}

void load_auxiliary_status(Shell& shell) {
  AppState& state = *shell.state;
  if (shell.setup_required()) {
    std::lock_guard lock(state.mutex);
    state.orvalis_carga_status = fixed_carga_record("Aguardando configuração inicial do banco.");
    state.carga_scheduler_status = fixed_scheduler_record("Aguardando configuracao inicial do banco.");
    return;
  }
  // Both hooks run before the lock is taken: a slow one does not keep a health answer waiting on
  // the mutex, and one that throws leaves the earlier records untouched.
  json carga = live_carga_status();
  json scheduler = live_scheduler_status();
  std::lock_guard lock(state.mutex);
  state.orvalis_carga_status = carga;
  state.carga_scheduler_status = scheduler;
}

}  // namespace quorvel::web
