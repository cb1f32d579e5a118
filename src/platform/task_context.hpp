// Per-thread context that follows a unit of work onto another thread.
//
// Modules that keep per-thread state which must travel with work handed to a
// worker thread (the request's database scope, the schema-change permission)
// register a carrier once. `wrap` captures every carrier's value on the
// calling thread and installs it around the task on the thread that runs it,
// restoring the worker's own values on every exit path.
#pragma once

#include <functional>
#include <memory>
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

}  // namespace quorvel::task_context
