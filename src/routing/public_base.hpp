// The public base URL of the system as outside parties reach it (the web
// program serves on loopback behind a reverse proxy): the configured base
// (QUORVEL_PUBLIC_BASE_URL, read on every call), else the origin the proxy
// headers of the request give.
#pragma once

#include <string>
#include <string_view>

#include "platform/http_router.hpp"

namespace quorvel::routing {

// A configured base URL trimmed and without trailing "/", or "" when it is no
// http(s) URL with a host (a path is kept; a query, fragment or line break refuses it).
std::string clean_base_url(std::string_view value);
// scheme://host[:port] from Forwarded / X-Forwarded-* (from a trusted proxy
// only) and Host, or "".
std::string forwarded_origin(const http::Request& request);
// The configured base when usable, else the forwarded origin (possibly "").
std::string public_base_url_from_request(const http::Request& request);
// The request's own origin: its scheme (http on this server) and Host.
std::string request_origin(const http::Request& request);

}  // namespace quorvel::routing
