// The bound of the load service's own routes (the manual loads' queueing,
// the status answers): their waits on the database end within
// SERVICE_ROUTE_WAIT, or within the wait its caller says it gives the call
// (CALLER_WAIT_HEADER, in milliseconds) less a margin when that is shorter,
// so that the web's call to the service is answered before the web's own
// request gives up. A load page (the scheduled-load route) keeps the bound of
// its page, sent by its caller with the page.
//
// The wait told is counted from the service's own read of the request, which
// a service held up (frozen, swapped out, its workers all busy) makes long
// after the call: a caller on the same machine also tells the moment it stops
// waiting (CALLER_DEADLINE_HEADER, on the machine's monotonic clock, with the
// machine's boot id so that another machine's word is never read as one), and
// a request read past that moment is refused before anything of it begins,
// a load page's too: its caller has already told its person that the load
// may still start, and to look at the board.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/http_router.hpp"

namespace quorvel::loads {

inline constexpr std::chrono::seconds SERVICE_ROUTE_WAIT{15};
inline constexpr std::string_view CALLER_WAIT_HEADER = "X-Quorvel-Espera-Ms";
inline constexpr std::string_view CALLER_DEADLINE_HEADER = "X-Quorvel-Prazo";

// The answer to a request read after its caller stopped waiting.
inline constexpr std::string_view CALLER_GAVE_UP =
    "O pedido chegou ao serviço de cargas depois que quem o fez deixou de esperar; nada foi iniciado.";

// The value of CALLER_DEADLINE_HEADER for a caller that waits until `until`.
std::string caller_deadline_value(std::chrono::steady_clock::time_point until);
// The moment a CALLER_DEADLINE_HEADER value names, when it was written on
// this machine since its last boot; none otherwise.
std::optional<std::chrono::steady_clock::time_point> caller_deadline(std::optional<std::string_view> value);

// The bound of one route's waits given the caller's word (its headers'
// values): zero or less once the caller's deadline has passed.
std::chrono::milliseconds service_route_wait(std::optional<std::string_view> caller_wait_ms,
                                             std::optional<std::string_view> caller_deadline_value = std::nullopt);

http::Middleware service_route_bound();

}  // namespace quorvel::loads
