// Waiting in a test for what other threads do, bounded: a test that waits
// for a state that never comes fails instead of hanging.
#pragma once

#include <chrono>
#include <thread>

namespace quorvel::testing {

// Whether `done` came to hold within `limit` (a minute by default: long
// enough for a busy machine, never a measure of speed). Between two looks
// it yields, or sleeps `poll` when one is given (a look that asks a
// database, say).
template <class F>
bool comes_true(F done, std::chrono::milliseconds limit = std::chrono::minutes(1),
                std::chrono::milliseconds poll = std::chrono::milliseconds(0)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (poll.count() > 0) {
      std::this_thread::sleep_for(poll);
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}

}  // namespace quorvel::testing
