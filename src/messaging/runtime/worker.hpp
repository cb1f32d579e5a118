// The messaging worker process: prepares the messaging tables, starts the
// runtime under the leader lock, writes a heartbeat every
// QUORVEL_BUILD_WHATSAPP_WORKER_HEARTBEAT seconds (30) after checking the
// lock's connection, and ends on SIGINT/SIGTERM (0), when another process
// holds the lock (0) or on a fatal error ("error" written, 1); a stop past
// its bound (STOP_SECONDS_ENV) ends the process with a line (1). The own
// database away (down, restarting, the session lost), at the start or later,
// is no fatal error: the worker logs once that it waits, holds its sender
// with the queue as it is, tries every second and, once the database is
// back, takes the lock again and goes on (or stands down when another worker
// took it meanwhile).
#pragma once

#include <chrono>

namespace quorvel::messaging {

// Runs the messaging worker in the calling process; returns the exit status.
int main();

inline constexpr const char* HEARTBEAT_ENV = "QUORVEL_BUILD_WHATSAPP_WORKER_HEARTBEAT";
// The bound of the worker's stop, whole seconds, counted from its signal:
// past it the process ends itself with a line saying what it left (status 1).
inline constexpr const char* STOP_SECONDS_ENV = "QUORVEL_BUILD_WHATSAPP_STOP_SECONDS";
inline constexpr std::chrono::seconds DEFAULT_STOP_BOUND{60};

// The heartbeat period in seconds: QUORVEL_BUILD_WHATSAPP_WORKER_HEARTBEAT
// read as a number with a fraction (30 when unset or empty, 1 for zero or
// less); std::invalid_argument naming the setting when it is no number.
double heartbeat_seconds();

}  // namespace quorvel::messaging
