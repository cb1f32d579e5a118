// The stop of the loads a process runs: once asked (the load service's clean
// stop, the load worker's SIGTERM), every load of the process stops at its
// next batch, page or client and writes nothing more of its own; the
// process's stop closes what it left once it has ended.
#pragma once

#include <stdexcept>

namespace quorvel::loads {

// Asks every load of this process to stop (safe inside a signal handler).
void request_loads_stop();
bool loads_stop_requested();
// Loads may run again (a new load service in the same process).
void resume_loads();

// A load that stopped because its process is stopping; its text is the
// stop's cause (indicators::SERVICE_STOPPED_CAUSE).
class LoadStopped : public std::runtime_error {
public:
  LoadStopped();
};
// A load's check between two of its batches: throws LoadStopped once a stop was asked.
void stop_point();
// Sleeps up to `seconds` in short slices; false when a stop was asked.
bool pause_unless_stopped(double seconds);

}  // namespace quorvel::loads
