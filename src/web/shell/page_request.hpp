// What the shell's pages read from a request: its record for the page
// templates, its query as a record, and a copy of its session with the
// context it gives (the error pages and the health answer read the session
// without changing the stored one).
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

// {"path", "method", "root_path"} of the request.
nlohmann::ordered_json request_record(const http::Request& request);
// The query parameters as a record (the last value of a repeated name).
nlohmann::ordered_json query_map(const http::Request& request);
// A copy of the request's session (an empty record when it has none).
nlohmann::ordered_json session_copy(const http::Request& request);
// The context of a copy of the session, or none when it is not logged in.
std::optional<nlohmann::ordered_json> context_of_copy(const http::Request& request);

}  // namespace quorvel::web
