/*
 * Keeps the process's carriers and its one deadline carrier under a single mutex, and copies them
 * out before use, so that their functions run with no lock of this code held. A wrapped task takes
 * its values when it is wrapped and installs them when it runs; a deadline is instead taken and
 * held in two separate calls, joined by the value passed between them.
 */
#include "platform/task_context.hpp"

#include "platform/caller_watch.hpp"

#include <mutex>
#include <vector>

namespace quorvel::task_context {
namespace {

std::mutex& carriers_lock() {
  // Built on first use, so that a registration made during another file's static initialisation
  // finds it ready.
  static std::mutex m;
  return m;
}

std::vector<Carrier>& carriers() {
  static std::vector<Carrier> list;
  return list;
}

std::vector<Carrier> snapshot() {
  std::lock_guard<std::mutex> g(carriers_lock());
  return carriers();
}

}  // namespace

void register_carrier(Carrier carrier) {
  std::lock_guard<std::mutex> g(carriers_lock());
  for (auto& c : carriers()) {
    if (c.name == carrier.name) {
      c = std::move(carrier);
      return;
    }
  }
  carriers().push_back(std::move(carrier));
}

std::function<void()> wrap(std::function<void()> task) {
  auto list = snapshot();
  std::vector<std::shared_ptr<void>> values;
  values.reserve(list.size());
  for (auto& c : list) values.push_back(c.capture());
  return [list = std::move(list), values = std::move(values), task = std::move(task)]() {
    std::vector<std::shared_ptr<void>> previous;
    previous.reserve(list.size());
    struct Restore {
      const std::vector<Carrier>& list;
      std::vector<std::shared_ptr<void>>& previous;
      // Runs on return and on an exception, last installed first. It counts by what was replaced:
      // if the third install throws, only the first two are put back.
      ~Restore() {
        for (size_t i = previous.size(); i-- > 0;) list[i].install(previous[i]);
      }
    } restore{list, previous};
    for (size_t i = 0; i < list.size(); ++i) previous.push_back(list[i].install(values[i]));
    task();
  };
}

namespace {

DeadlineCarrier& deadline_carrier() {
  static DeadlineCarrier carrier;
  return carrier;
}

DeadlineCarrier deadline_snapshot() {
  std::lock_guard<std::mutex> g(carriers_lock());
  return deadline_carrier();
}

}  // namespace

void set_deadline_carrier(DeadlineCarrier carrier) {
  std::lock_guard<std::mutex> g(carriers_lock());
  deadline_carrier() = std::move(carrier);
}

CarriedDeadline deadline() {
  CarriedDeadline carried;
  carried.caller = platform::current_caller();
  const auto carrier = deadline_snapshot();
  if (!carrier.current) return carried;
  carried.until = carrier.current();
  if (carrier.capture) carried.bounds = carrier.capture();
  return carried;
}

std::shared_ptr<void> hold_deadline(const CarriedDeadline& carried) {
  struct Held {
    std::shared_ptr<void> bounds;
    std::optional<platform::CallerScope> caller;
  };
  auto held = std::make_shared<Held>();
  // A void pointer carries no type to check, so the caller field must hold what current_caller()
  // gave, as deadline() fills it.
  if (carried.caller) held->caller.emplace(std::static_pointer_cast<platform::CallerWatch>(carried.caller));
  if (carried.bounds) {
    const auto carrier = deadline_snapshot();
    if (carrier.hold) held->bounds = carrier.hold(carried.bounds);
  }
  // Null when there is nothing to hold, so the caller must not take a null handle for a failure.
  if (!held->caller && !held->bounds) return nullptr;
  return held;
}

}  // namespace quorvel::task_context
