#include "support/cleanups.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace quorvel::testing {

namespace {

// Never destroyed: a stop may run the cleanups while the program exits.
struct Registry {
  std::mutex lock;
  std::vector<Cleanup*> live;
  bool stopping = false;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

Cleanup::Cleanup(std::function<void()> undo) : undo_(std::move(undo)), owner_(::getpid()) {
  Registry& r = registry();
  {
    std::lock_guard g(r.lock);
    r.live.push_back(this);
    if (!r.stopping) return;
  }
  run();
}

Cleanup::~Cleanup() {
  run();
  // A stop that is running the cleanups holds the lock until it is done
  // with every one, so this one outlives its turn.
  Registry& r = registry();
  std::lock_guard g(r.lock);
  std::erase(r.live, this);
}

void Cleanup::run() {
  std::call_once(once_, [this] {
    if (::getpid() != owner_) return;
    try {
      undo_();
    } catch (...) {
    }
  });
}

void run_pending_cleanups() {
  Registry& r = registry();
  std::lock_guard g(r.lock);
  r.stopping = true;
  std::for_each(r.live.rbegin(), r.live.rend(), [](Cleanup* c) { c->run(); });
}

}  // namespace quorvel::testing
