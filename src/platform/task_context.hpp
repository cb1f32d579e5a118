// Per-thread context that follows a unit of work onto another thread.
//
// Modules that keep per-thread state which must travel with work handed to a
// worker thread (the request's database scope, the schema-change permission)
// register a carrier once. `wrap` captures every carrier's value on the
// calling thread and installs it around the task on the thread that runs it,
// restoring the worker's own values on every exit path.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::task_context {

struct Carrier {
  std::string name;
  // Reads the calling thread's value.
  std::function<std::shared_ptr<void>()> capture;
  // Installs a captured value on the current thread and returns the value it replaced.
  std::function<std::shared_ptr<void>(std::shared_ptr<void>)> install;
};

// Registers a carrier (idempotent by name). Call during start-up.
void register_carrier(Carrier carrier);

// A task that runs `task` with the calling thread's carried context.
std::function<void()> wrap(std::function<void()> task);

// The deadline of the work the current thread does, read and set through the
// layer that keeps it (the databases' wait bound); the program fills the
// carrier once at start-up. A task whose caller waits for its result
// (worker_pool::Pool::run and call) runs under its caller's deadline, so its
// waits end when its caller stops waiting for them. `wrap` does not carry
// it: a task run after the answer went out (or apart from the request) is
// not held to the request's deadline.
using Clock = std::chrono::steady_clock;
struct DeadlineCarrier {
  // The latest deadline of the calling thread's waits (its bounds may give
  // its databases different ones); none outside every bound.
  std::function<std::optional<Clock::time_point>()> current;
  // The calling thread's bounds, whole, as another thread takes them.
  std::function<std::shared_ptr<void>()> capture;
  // Puts bounds `capture` gave on the calling thread until the handle it
  // gives is dropped.
  std::function<std::shared_ptr<void>(const std::shared_ptr<void>&)> hold;
};

void set_deadline_carrier(DeadlineCarrier carrier);

// What a task takes of its caller: the latest deadline of its waits (which
// the caller waits by), its bounds and the watch over whether its own caller
// (a request's client) still waits (platform/caller_watch.hpp).
struct CarriedDeadline {
  std::optional<Clock::time_point> until;
  std::shared_ptr<void> bounds;
  std::shared_ptr<void> caller;
};

// The calling thread's (nothing when no carrier is set or outside every bound).
CarriedDeadline deadline();

// Holds `carried` on the calling thread for the handle's lifetime (its
// bounds nothing when no carrier is set).
std::shared_ptr<void> hold_deadline(const CarriedDeadline& carried);

}  // namespace quorvel::task_context
