// The messaging worker process: prepares the messaging tables, starts the
// runtime under the leader lock, writes a heartbeat every
// QUORVEL_BUILD_WHATSAPP_WORKER_HEARTBEAT seconds (30) after checking the
// lock's connection, and ends on SIGINT/SIGTERM (0), when another process
// holds the lock (0) or on a fatal error ("error" written, 1).
#pragma once

namespace quorvel::messaging {

// Runs the messaging worker in the calling process; returns the exit status.
int main();

// The heartbeat period in seconds.
int heartbeat_seconds();

}  // namespace quorvel::messaging
