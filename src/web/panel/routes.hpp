// The panel family's handlers of this module, by the names the main route
// table gives them (the Real Time data route joins them at composition).
#pragma once

#include <map>
#include <string>

#include "platform/http_router.hpp"

namespace quorvel::web {

std::map<std::string, http::Handler, std::less<>> panel_route_handlers();

}  // namespace quorvel::web
