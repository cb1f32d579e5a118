/*
 * Records once that a caller left and runs the actions registered for that moment. One mutex
 * guards the flags and the action map, so whichever of leave and retire takes it first decides
 * whether the actions run.
 */
#include "platform/caller_watch.hpp"

#include <utility>
#include <vector>

namespace quorvel::platform {

namespace {

thread_local std::shared_ptr<CallerWatch> t_caller;

}  // namespace

bool CallerWatch::gone() const {
  std::lock_guard<std::mutex> g(lock_);
  return gone_;
}

bool CallerWatch::leave() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (gone_ || retired_) return false;
    gone_ = true;
    // Moved out to run after the unlock, since an action that drops its own handle takes this same
    // mutex.
    for (auto& [id, action] : actions_) due.push_back(std::move(action));
    actions_.clear();
  }
  for (auto& action : due) action();
  return true;
}

void CallerWatch::retire() {
  std::lock_guard<std::mutex> g(lock_);
  retired_ = true;
  actions_.clear();
}

std::shared_ptr<void> CallerWatch::when_gone(std::function<void()> action) {
  std::uint64_t id = 0;
  {
    std::unique_lock<std::mutex> g(lock_);
    if (!gone_) {
      // Ids start at 1, which leaves 0 to mean that the caller had already left.
      id = ++next_;
      actions_.emplace(id, std::move(action));
    }
  }
  if (id == 0) {
    action();
    return nullptr;
  }
  // The handle holds the watch, so that it can take its action back.
  struct Asked {
    CallerWatch* watch;
    std::uint64_t id;
  };
  // The captured pointer keeps a watch owned by a shared_ptr alive until its handle goes. Erasing
  // an id that leave already took does nothing.
  return std::shared_ptr<Asked>(new Asked{this, id}, [self = weak_from_this().lock()](Asked* a) {
    {
      std::lock_guard<std::mutex> g(a->watch->lock_);
      a->watch->actions_.erase(a->id);
    }
    delete a;
    (void)self;
  });
}

std::shared_ptr<CallerWatch> current_caller() { return t_caller; }

CallerScope::CallerScope(std::shared_ptr<CallerWatch> watch) : outer_(std::exchange(t_caller, std::move(watch))) {}

CallerScope::~CallerScope() { t_caller = std::move(outer_); }

}  // namespace quorvel::platform
