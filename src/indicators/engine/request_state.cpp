/*
 * Keeps the request's state in a thread-local shared pointer that RequestScope installs and
 * restores, and that the task carrier hands to worker tasks, which then share one object with the
 * request.
 */
#include "indicators/engine/request_state.hpp"

#include "platform/task_context.hpp"

namespace quorvel::indicators {

namespace {

thread_local std::shared_ptr<RequestState> t_state;

void register_carrier_once() {
  // The function-local static registers the carrier once per process, even when several threads
  // open scopes.
  static const bool done = [] {
    task_context::register_carrier(task_context::Carrier{
        "orvalis.request_state",
        [] { return std::static_pointer_cast<void>(t_state); },
        [](std::shared_ptr<void> value) {
          auto previous = std::static_pointer_cast<void>(t_state);
          t_state = std::static_pointer_cast<RequestState>(value);
          return previous;
        }});
    return true;
  }();
  (void)done;
}

}  // namespace

const RequestState& request_state() {
  static const RequestState defaults;
  return t_state ? *t_state : defaults;
}

RequestState& mutable_request_state() {
  if (!t_state) {
    thread_local RequestState scratch;
    // Each call clears the scratch value, so what an earlier call wrote is gone.
    scratch = RequestState{};
    return scratch;
  }
  return *t_state;
}

RequestScope::RequestScope() : previous_(t_state) {
  register_carrier_once();
  t_state = std::make_shared<RequestState>();
}

RequestScope::~RequestScope() { t_state = previous_; }

}  // namespace quorvel::indicators
