#include "support/cleanups.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// The process whose stop has begun (0 before): a child forked from it
// before then is not held.
std::atomic<pid_t> g_stopping_process{0};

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

void begin_stop() { g_stopping_process = ::getpid(); }

void hold_while_stopping() {
  if (g_stopping_process.load() != ::getpid()) return;
  for (;;) ::pause();
}

void run_pending_cleanups() {
  begin_stop();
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
