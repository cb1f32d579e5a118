// Waiting for a thread of one's own at a stop.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvel::platform {

// Joins `t`; when `t` is the calling thread (a stop asked from its own work)
// it is let go instead, to end by itself once that work returns.
inline void join_unless_own(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) t.detach();
  else t.join();
}

// The stop of a retrying thread that ends once it sees `stopping` (set under
// `lock`, `wake` ending its pause): takes `t` out and waits for it to leave,
// then lets a later start run again.
inline void stop_and_join(std::mutex& lock, bool& stopping, std::condition_variable& wake, std::thread& t) {
  std::thread leaving;
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
    leaving = std::move(t);
  }
  wake.notify_all();
  join_unless_own(leaving);
  std::lock_guard<std::mutex> guard(lock);
  stopping = false;
}

}  // namespace quorvel::platform
