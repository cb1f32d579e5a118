#include "update/routes.hpp"

#include "auth/session_context.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "db/wait_bound.hpp"
#include "platform/caller_watch.hpp"
#include "platform/digest.hpp"
#include "platform/session_cookie.hpp"
#include "routing/cross_site.hpp"
#include "update/apply.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/errors.hpp"
#include "update/feed.hpp"
#include "update/state_reader.hpp"

namespace quorvel::update {

namespace {

using http::Request;
using http::Response;

std::string text_of(const json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return "";
  const json& v = record[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

auth::Context require_admin(Request& request, bool csrf) {
  auth::Context context;
  try {
    context = auth::require_context(session_cookie::session(request));
  } catch (...) {
    throw common::HttpError(401, "Sessão não autenticada.");
  }
  const long long level = auth::access_level(context);
  const long long client = context.contains("id_cliente") ? common::whole_number(context["id_cliente"]).value_or(0) : 0;
  if (level != 1 || client != 1) throw common::HttpError(403, "Atualização restrita ao administrador global do Quorvel.");
  if (!csrf) return context;
  const std::string supplied(request.header("x-csrf-token").value_or(""));
  std::string expected = text_of(context, "token");
  if (expected.empty()) expected = text_of(session_cookie::session(request), "token");
  if (supplied.empty() || expected.empty() || !digest::constant_time_equal(supplied, expected)) {
    throw common::HttpError(403, "Token da sessão inválido.");
  }
  return context;
}

// The failures of download and apply that the administrator is told about
// (a damaged package or manifest among them, as the status record tells it
// afterwards); any other failure is the server's unexpected error.
template <class Operation>
Response run_answered(Operation&& operation) {
  try {
    return Response::json(operation());
  } catch (const std::exception& e) {
    if (auto text = administrator_text(e)) throw common::HttpError(409, *text);
    throw;
  }
}

Response updates_status(Request& request) {
  require_admin(request, false);
  return Response::json(update_state());
}

Response updates_check(Request& request) {
  require_admin(request, false);
  routing::require_same_site(request);  // the check writes the check record
  // The feed's read within its own bound, not the request's.
  const db::OutsideWaitBound feed(feed_read_bound());
  return Response::json(run_update_check(true));
}

// The download runs apart from the request: the request answers its result
// while its browser waits, and leaves it running when the browser goes (the
// updates page follows its state).
Response updates_download(Request& request) {
  require_admin(request, true);
  routing::require_same_site(request);
  const std::shared_future<json> download = start_download();
  const auto caller = platform::current_caller();
  while (download.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (caller && caller->gone()) return Response::json(json{{"status", "downloading"}}, 202);
  }
  return run_answered([&] { return download.get(); });
}

Response updates_apply(Request& request) {
  require_admin(request, true);
  routing::require_same_site(request);
  return run_answered([] { return apply_update(); });
}

}  // namespace

http::RouteGroup router() {
  std::vector<http::Route> routes;
  routes.emplace_back(std::vector<std::string>{"GET"}, "/api/admin/updates/status", updates_status, "updates_status",
                      "Situação da atualização");
  routes.emplace_back(std::vector<std::string>{"GET"}, "/api/admin/updates/check", updates_check, "updates_check",
                      "Verificar atualizações");
  routes.emplace_back(std::vector<std::string>{"POST"}, "/api/admin/updates/download", updates_download,
                      "updates_download", "Baixar a atualização");
  routes.emplace_back(std::vector<std::string>{"POST"}, "/api/admin/updates/apply", updates_apply, "updates_apply",
                      "Aplicar a atualização");
  return http::RouteGroup("", std::move(routes), {"Atualizações"});
}

}  // namespace quorvel::update
