/*
 * Turns a request into JSON records for the pages, reading the session only through a copy.
 */
#include "web/shell/page_request.hpp"

#include "auth/auth.hpp"
#include "platform/session_cookie.hpp"

namespace quorvel::web {

using json = nlohmann::ordered_json;

json request_record(const http::Request& request) {
  return json{{"path", request.path}, {"method", request.method}, {"root_path", request.root_path}};
}

json query_map(const http::Request& request) {
  json out = json::object();
  for (const auto& [k, v] : request.query) out[k] = v;
  return out;
}

json session_copy(const http::Request& request) {
  const json* s = session_cookie::find_session(request);
  // A session that is missing or not a JSON object reads as an empty record.
  return s && s->is_object() ? *s : json::object();
}

std::optional<json> context_of_copy(const http::Request& request) {
  json session = session_copy(request);
  // Failures of every kind, not only a missing login, become no context.
  try {
    return auth::require_context(session);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace quorvel::web
