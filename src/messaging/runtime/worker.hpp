// The messaging worker process: prepares the messaging tables, takes the
// worker's leadership and runs the messaging runtime until SIGINT/SIGTERM.
#pragma once

namespace quorvel::messaging {

// Runs the messaging worker in the calling process; returns the exit status.
int main();

}  // namespace quorvel::messaging
