// The stop of the loads a process runs: once asked (the load service's clean
// stop, the load worker's SIGTERM), every load of the process stops at its
// next batch, page or client and writes nothing more of its own; the
// process's stop closes what it left once it has ended.
#pragma once

#include <chrono>
#include <functional>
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

// --- the stop of a runner program ----------------------------------------------
// A runner the load worker starts (the round's, the PBF one, the production
// one) is stopped by SIGTERM or SIGINT: its worker's stop, which the load
// service's stop makes, gives it 4 s before it kills it. From
// take_runner_stop_signals on, both are taken by a thread of their own
// (blocked in every other thread): the first asks the process's loads to stop
// (request_loads_stop) and calls `leave` on that thread, which closes what
// the process's loads left in the stop's words and ends the process by the
// programs' one end (platform::end_program) within RUNNER_END_BY.
void take_runner_stop_signals(std::function<void()> leave);
// The runner's own way out: `status` when it may leave by itself; once its
// stop has begun to leave it, it waits for that stop to end the process and
// never returns (nothing is destroyed under the stop's thread).
int leave_unless_stopping(int status);
// How long a runner's load is given to reach its next batch or client after
// its stop came (its own close then tells the stop); the stop's thread
// closes what it left by itself after that, within the worker's 4 s.
inline constexpr std::chrono::milliseconds RUNNER_LOAD_STOP_WAIT{2500};
// The latest the runner's end (the programs' one end, its registered steps)
// may come after its stop's signal: inside the worker's 4 s.
inline constexpr std::chrono::milliseconds RUNNER_END_BY{3500};

}  // namespace quorvel::loads
