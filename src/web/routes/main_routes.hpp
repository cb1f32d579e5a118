// The main route table of the web application: every staff-side and public
// route that the route families declare on the main router, in the order in
// which the application tries them, with the registry through which each
// family hands over its handlers.
//
// A route whose handler no family has registered yet keeps its place in the
// table and is left out of the router, so its requests go on to the later
// routes of the application. Every mounted route is wrapped by the binding
// of its query parameters (422 with the failing parameters) and by the
// cross-site rule for the methods that change state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_router.hpp"

namespace quorvel::web {

// How a route is declared: POST; GET; GET kept out of the API description;
// GET answering HTML; GET and POST on one handler.
enum class RouteForm { post, get, hidden_get, html_get, get_post };

// A query parameter that the router binds before the handler runs: required
// when it has no default; an integer parameter must hold a whole number
// (blanks and a sign allowed; one beyond 64 bits reads as 0), or may be
// left empty when its default is the empty text.
struct QueryParam {
  std::string name;
  bool integer = false;
  std::optional<std::string> fallback;
};

// How the server takes a route's multipart body.
enum class MultipartBody {
  whole,     // read whole before the handler runs
  streamed,  // handed to the handler as it arrives, after its session checks; the handler's reader bounds it
};

struct MainRoute {
  RouteForm form;
  std::string path;
  std::string handler;  // the handler's name in the registry
  std::string family;   // the route family that owns the handler
  std::vector<QueryParam> params;
  bool worker = false;         // a plain handler that may run beside the others
  bool writes_on_get = false;  // a GET that changes state (cross-site rule)
  std::uint64_t max_body_bytes = 0;  // largest body the route takes; 0: the server's default
  bool session_before_body = false;  // a request without a session is refused before its body is read
  MultipartBody multipart = MultipartBody::whole;
  bool waits_for_turns = false;  // runs on the server's turn workers (http::Route::waits_for_turns)
  // The bound of the route's waits on the client's PEC, from its handler's
  // start: the statement timeout its work's PEC reads are given plus
  // ROUTE_BOUND_MARGIN (db::PecWaitBound), in place of the request's bound
  // (web/shell/request_bound.hpp), which its waits on the own database keep.
  // Zero: the request's bound. A route with a PEC bound holds its
  // own-database waits to it as a whole and each to the request's bound of
  // its own, so its work after a long PEC read (the rows it read stored) is
  // never left without time.
  std::chrono::milliseconds pec_wait{0};
};

// What a route's PEC bound adds to the statement timeout of its reads: the
// server ends a statement at its timeout, and the connection waits for it
// that plus db::SERVER_MARGIN, within this.
inline constexpr std::chrono::milliseconds ROUTE_BOUND_MARGIN{3000};
// The PEC bound of a route whose PEC reads have the statement timeout `ms`.
constexpr std::chrono::milliseconds pec_route_bound(long long statement_timeout_ms) {
  return std::chrono::milliseconds(statement_timeout_ms) + ROUTE_BOUND_MARGIN;
}
// The bound of a route's PEC waits, by its pattern and method; zero for the
// request's bound.
std::chrono::milliseconds route_pec_wait(std::string_view method, std::string_view pattern);

// The 151 routes in declaration order.
const std::vector<MainRoute>& main_route_table();
// The route families of the table, in the order they first appear.
std::vector<std::string> route_families();

using HandlerMap = std::map<std::string, http::Handler, std::less<>>;
// Fills (or replaces) a family's handlers. std::invalid_argument for an
// unknown family or a handler name the table does not give that family.
void register_route_handlers(std::string_view family, HandlerMap handlers);
void clear_route_handlers();
// Handler names of the table that no family has registered, in table order.
std::vector<std::string> unfilled_handlers();

// The router group of the registered routes, in table order.
http::RouteGroup main_router();

namespace detail {

// The binding of a route's query parameters: the request's query completed
// with the defaults and normalised integers; common::HttpError 422 with the
// failing parameters.
void bind_query_params(http::Request& request, const std::vector<QueryParam>& params);

}  // namespace detail

}  // namespace quorvel::web
