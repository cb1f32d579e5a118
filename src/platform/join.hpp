// Waiting for a thread of one's own at a stop.
#pragma once

#include <thread>

namespace quorvel::platform {

// Joins `t`; when `t` is the calling thread (a stop asked from its own work)
// it is let go instead, to end by itself once that work returns.
inline void join_unless_own(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) t.detach();
  else t.join();
}

}  // namespace quorvel::platform
