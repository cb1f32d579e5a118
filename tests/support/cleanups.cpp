#include "support/cleanups.hpp"

#include <unistd.h>

#include <algorithm>
#include <shared_mutex>
#include <vector>

namespace quorvel::testing {

namespace {

// Never destroyed: a stop may run the cleanups while the program exits.
struct Registry {
  std::shared_mutex making;  // held shared while something is being made
  std::mutex lock;
  std::vector<Cleanup*> live;
  bool stopping = false;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

Cleanup::Cleanup(std::function<void()> undo, bool again_last)
    : undo_(std::move(undo)), again_last_(again_last), owner_(::getpid()) {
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

Making::Making() { registry().making.lock_shared(); }

void Making::done() {
  if (!held_) return;
  held_ = false;
  registry().making.unlock_shared();
}

void Cleanup::run_again() {
  if (!again_last_ || ::getpid() != owner_) return;
  try {
    undo_();
  } catch (...) {
  }
}

void run_pending_cleanups() {
  Registry& r = registry();
  // What is being made is finished first; nothing is made after (the
  // program ends once the cleanups have run).
  r.making.lock();
  std::lock_guard g(r.lock);
  r.stopping = true;
  std::for_each(r.live.rbegin(), r.live.rend(), [](Cleanup* c) { c->run(); });
  // The benchmark's threads work on until the program ends: what they wrote
  // again while the others ran (a database's drop takes a while) goes now.
  std::for_each(r.live.rbegin(), r.live.rend(), [](Cleanup* c) { c->run_again(); });
}

}  // namespace quorvel::testing
