#include "loads/service/stop.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "indicators/engine/load_end.hpp"
#include "loads/tracking/runs.hpp"
#include "platform/program_end.hpp"

namespace quorvel::loads {

namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop is asked from a signal handler");

// Who ends a runner program: nobody yet, the program itself, or its stop.
enum class Leaver : int { none, itself, stop };
std::atomic<Leaver> g_leaver{Leaver::none};

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void request_loads_stop() { g_stop.store(true); }
bool loads_stop_requested() { return g_stop.load(); }
void resume_loads() { g_stop.store(false); }

LoadStopped::LoadStopped() : std::runtime_error(indicators::SERVICE_STOPPED_CAUSE) {}

void stop_point() {
  if (loads_stop_requested()) throw LoadStopped();
}

bool pause_unless_stopped(double seconds) {
  using std::chrono::steady_clock;
  const auto until = steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(
                                               std::chrono::duration<double>(std::max(0.0, seconds)));
  while (!loads_stop_requested()) {
    const steady_clock::duration left = until - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(left, std::chrono::milliseconds(100)));
  }
  return false;
}

void take_runner_stop_signals(std::function<void()> leave) {
  const sigset_t set = stop_signals();
  // Before any other thread starts: each one inherits the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // It ends the process itself, or sleeps in sigwait while the program leaves
  // by itself, touching nothing; it is never joined.
  std::thread([set, leave = std::move(leave)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    const auto signalled = std::chrono::steady_clock::now();
    request_loads_stop();
    Leaver nobody = Leaver::none;
    if (!g_leaver.compare_exchange_strong(nobody, Leaver::stop)) return;  // the program is leaving already
    leave();
    // No retry of the kept run ends is left writing as the process goes.
    stop_retrying_unrecorded_ends();
    platform::end_program_by(signalled + RUNNER_END_BY);
    platform::end_program(1);
  }).detach();
}

int leave_unless_stopping(int status) {
  Leaver nobody = Leaver::none;
  if (g_leaver.compare_exchange_strong(nobody, Leaver::itself) || nobody == Leaver::itself) return status;
  while (true) ::pause();  // the stop's thread ends the process
}

}  // namespace quorvel::loads
