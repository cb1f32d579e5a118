// Whether the one who waits for a piece of work is still there: a request's
// client that closed its connection, or reset it, before its answer went out
// no longer waits for anything the request does. The server gives each
// request handed to a worker a watch of its own, which the handler's thread
// holds (CallerScope) and a task its caller waits for takes along
// (task_context::deadline); what that work waits on (a database statement)
// asks the watch to be told when the caller leaves, and ends itself then.
//
// Once the answer is ready the watch is retired: a client that closes after
// it (the usual end of a connection) ends nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quorvel::platform {

class CallerWatch : public std::enable_shared_from_this<CallerWatch> {
public:
  CallerWatch() = default;
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;

  // The caller left before the work was done.
  bool gone() const;
  // The caller left: every action asked for runs once, on the calling thread
  // (so each must only start what it does, never wait). False when the work
  // was already done (retired) or the caller had already left.
  bool leave();
  // The work is done (its answer is ready): a later leave ends nothing.
  void retire();

  // Runs `action` when the caller leaves (at once, here, when it has left
  // already) for as long as the handle given is held.
  [[nodiscard]] std::shared_ptr<void> when_gone(std::function<void()> action);

private:
  mutable std::mutex lock_;
  bool gone_ = false;
  bool retired_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> actions_;
};

// The watch of the work the calling thread does; none outside a request.
std::shared_ptr<CallerWatch> current_caller();

// Puts `watch` on the calling thread for the scope's lifetime (nested
// scopes give back the one they replaced).
class CallerScope {
public:
  explicit CallerScope(std::shared_ptr<CallerWatch> watch);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

private:
  std::shared_ptr<CallerWatch> outer_;
};

}  // namespace quorvel::platform
