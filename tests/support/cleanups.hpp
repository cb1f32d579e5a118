// What a fixture leaves on the server or the disk (a database, a folder, a
// child process) undone once: by its owner on every ordinary way out (its
// destructor, an exception unwinding), or, when the program is stopped by a
// signal before its owners unwind, by run_pending_cleanups (a benchmark's
// SIGINT and SIGTERM, bench_support::guarded_main).
//
// Each cleanup runs at most once, whoever asks first: a second ask (the
// owner's destructor while the stop runs it, or the other way round) waits
// for the first to end and does nothing. A cleanup is its registering
// process's: a child forked from it that ends or unwinds leaves its parent's
// databases and folders alone.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>

namespace quorvel::testing {

class Cleanup {
public:
  // Registers `undo` (which should not throw; what it throws is dropped).
  // With `again_last`, a stop runs it once more after every cleanup has run
  // (a folder the benchmark's threads wrote into again meanwhile).
  explicit Cleanup(std::function<void()> undo, bool again_last = false);
  // Runs it, unless it ran already, and forgets it.
  ~Cleanup();
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  // Runs it now, once.
  void run();
  // The stop's last pass: `undo` again, for one registered `again_last`.
  void run_again();

private:
  std::function<void()> undo_;
  bool again_last_;
  pid_t owner_;
  std::once_flag once_;
};

// While one is held, a stop waits before it runs the cleanups: what is being
// made (a database being created) is finished and its cleanup registered
// first, so that the stop does not miss it. Held from the construction to
// done() (or the destruction).
class Making {
public:
  Making();
  ~Making() { done(); }
  Making(const Making&) = delete;
  Making& operator=(const Making&) = delete;
  void done();

private:
  bool held_ = true;
};

// Runs every registered cleanup not yet run, the newest first (a server
// before the folder it serves, a database before nothing it depends on).
// From then on a cleanup registered anew runs at once: the program is
// ending. Meant for a thread that ends the program right after.
void run_pending_cleanups();

// The program's stop has begun (run_pending_cleanups begins it too): from
// now on a thread that comes to start a request waits in
// hold_while_stopping() until the program ends.
void begin_stop();
// Where a request starts: during a stop, the calling thread waits there for
// the program's end, so that a stopped program sends nothing more to what
// the stop removes; at any other time it returns at once.
void hold_while_stopping();

}  // namespace quorvel::testing
