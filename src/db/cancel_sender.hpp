// The cancels this process sends to its database servers. libpq's cancel
// exchange has no bound of its own: a server that does not take it (one
// held still, a path that carries nothing) holds its thread until it
// answers. So cancels are sent on a bounded set of threads, at most
// CANCEL_THREADS in all and CANCEL_THREADS_PER_SERVER held by one server,
// the others queued (at most CANCEL_QUEUE). A cancel that finds the queue
// full, or waits in it past CANCEL_QUEUE_WAIT, is never sent, and a line
// says so (at most one a minute, with the count since the last).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

struct pg_cancel;

namespace quorvel::db {

inline constexpr std::size_t CANCEL_THREADS = 8;
inline constexpr std::size_t CANCEL_THREADS_PER_SERVER = 2;
inline constexpr std::size_t CANCEL_QUEUE = 256;
inline constexpr std::chrono::seconds CANCEL_QUEUE_WAIT{30};

// Queues `cancel`, of a session on `server` ("host:port"), for a cancel
// thread; `ended` is then called there with whether the server took it, or
// with false when it was never sent. False (and `ended` never called) when
// the queue is full.
bool queue_cancel(std::shared_ptr<pg_cancel> cancel, std::string server, std::function<void(bool)> ended);

// The cancel threads running now, and the cancels waiting for one.
std::size_t cancel_threads();
std::size_t cancels_waiting();

}  // namespace quorvel::db
