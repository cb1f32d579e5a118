#include "loads/service/stop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "indicators/engine/load_end.hpp"

namespace quorvel::loads {

namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop is asked from a signal handler");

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

}  // namespace quorvel::loads
