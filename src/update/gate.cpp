/*
 * Decides, per request, whether a running update blocks it: no value lets the request through,
 * otherwise the caller gets a redirect or a 503. Exemptions that need only the request are tested
 * first, so those requests do not touch the state file.
 */
#include "update/gate.hpp"

#include "config/paths.hpp"
#include "update/state_reader.hpp"

namespace quorvel::update {

namespace {

bool safe_method(const std::string& m) { return m == "GET" || m == "HEAD"; }

bool always_open(const std::string& path) {
  return path == "/health" || path == "/health-selvan" || path == "/health-v2" || path == "/login" ||
         path == "/api/admin/updates/status";
}

http::Response to_updates_page() {
  // 303 makes the browser follow with a GET, and no-store keeps the redirect from being reused
  // once the update has ended.
  http::Response r = http::Response::redirect("/home?page=atualizacoes", 303);
  r.header("Cache-Control", "no-store");
  return r;
}

}  // namespace

std::optional<http::Response> update_gate_response(const http::Request& request) {
  if (!config::paths().packaged_app_dir) return std::nullopt;
  if (safe_method(request.method) && always_open(request.path)) return std::nullopt;
  if (request.method == "POST" && request.path == "/login/new_login") return std::nullopt;
  http::hand_to_worker();  // the state is read from a file
  const json state = read_application_state(false);
  if (!state.contains("status") || state["status"] != json("applying")) return std::nullopt;
  // Only an explicit boolean false lifts the block; a missing or mistyped flag leaves it on.
  // Requests under /api/admin/updates/ stay subject to it even then.
  const bool flag_false = state.contains("maintenance_required") && state["maintenance_required"].is_boolean() &&
                          !state["maintenance_required"].get<bool>();
  if (flag_false && request.path.rfind("/api/admin/updates/", 0) != 0) return std::nullopt;
  if (safe_method(request.method) && request.path == "/home") {
    if (request.query_param("page") == std::optional<std::string>("atualizacoes")) return std::nullopt;
    return to_updates_page();
  }
  if (safe_method(request.method) && (request.path == "/" || request.path == "/index" || request.path == "/painel/home")) {
    return to_updates_page();
  }
  http::Response r = http::Response::json(
      json{{"detail", "Atualização em andamento. Acompanhe o resultado na página Atualizações."}, {"status", "applying"}},
      503);
  r.header("Cache-Control", "no-store");
  r.header("Retry-After", "3");
  return r;
}

}  // namespace quorvel::update
