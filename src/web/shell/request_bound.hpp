// The deadline of a request's waits on its databases (db::WaitBound): a
// request is answered within seconds, whole or in the words of the database
// that did not answer, while that database does not answer.
#pragma once

#include <chrono>

#include "platform/http_router.hpp"

namespace quorvel::web {

// The bound of a request: QUORVEL_V2_REQUEST_WAIT_S seconds, default 20, 1
// to 25 (inside the server's 30 s drain of requests at a stop).
std::chrono::seconds request_wait();

// The bound of the answers that must come while a database is away: the
// health answer and the login page, 5 s.
inline constexpr std::chrono::seconds QUICK_REQUEST_WAIT{5};

// Puts the request's bound on the thread for as long as the request is
// handled (a streamed body, written after, keeps the databases' own bounds).
http::Middleware request_wait_bound();

}  // namespace quorvel::web
