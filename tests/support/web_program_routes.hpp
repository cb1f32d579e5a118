// The routes of the web application as the web program composes it, for
// tests that send a request to each of them through the program as installed.
#pragma once

#include <vector>

#include "entry/web_app.hpp"

namespace quorvel::testing {

// Every route of the web program's router, in the order it tries them.
inline std::vector<http::RouteInfo> web_program_routes() { return entry::build_web_app()->router().routes(); }

}  // namespace quorvel::testing
