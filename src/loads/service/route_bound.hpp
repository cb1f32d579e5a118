// The bound of the load service's own routes (the manual loads' queueing,
// the status answers): their waits on the database end within
// SERVICE_ROUTE_WAIT, or within the wait its caller says it gives the call
// (CALLER_WAIT_HEADER, in milliseconds) less a margin when that is shorter,
// so that the web's call to the service is answered before the web's own
// request gives up. A load page (the scheduled-load route) keeps the bound of
// its page, sent by its caller with the page.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/http_router.hpp"

namespace quorvel::loads {

inline constexpr std::chrono::seconds SERVICE_ROUTE_WAIT{15};
inline constexpr std::string_view CALLER_WAIT_HEADER = "X-Quorvel-Espera-Ms";

// The bound of one route's waits given the caller's word (its header's value).
std::chrono::milliseconds service_route_wait(std::optional<std::string_view> caller_wait_ms);

http::Middleware service_route_bound();

}  // namespace quorvel::loads
