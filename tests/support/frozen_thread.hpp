// One thread of a running program held still while its other threads go on,
// as a thread that hangs (a step of a stop that never returns, whatever it
// waits on): a tracer process of the test's own seizes the thread and stops
// it (ptrace), and lets it go with the object's end. The program's exit ends
// the held thread with the rest, and its parent reaps it as usual (the
// tracer waits for the thread's end, so the exit is told to the parent).
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>

namespace quorvel::testing {

// The number of the system call the thread `tid` of `pid` is in ("running"
// when it runs), from /proc.
inline std::string thread_syscall(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  in >> first;
  return first;
}

class FrozenThread {
public:
  // Holds the thread `tid` still; held() says whether it is.
  explicit FrozenThread(pid_t tid) {
    int told[2];
    if (::pipe(told) != 0) return;
    tracer_ = ::fork();
    if (tracer_ == 0) {
      ::close(told[0]);
      char ok = 0;
      if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0 && ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0) {
        int status = 0;
        if (::waitpid(tid, &status, __WALL) == tid && WIFSTOPPED(status)) ok = 1;
      }
      (void)!::write(told[1], &ok, 1);
      ::close(told[1]);
      // Held until the thread ends (every later stop of it left stopped) or
      // this process is ended, which lets it go.
      for (int status = 0;;) {
        const pid_t r = ::waitpid(tid, &status, __WALL);
        if (r < 0 || WIFEXITED(status) || WIFSIGNALED(status)) ::_exit(0);
      }
    }
    ::close(told[1]);
    char ok = 0;
    if (tracer_ > 0 && ::read(told[0], &ok, 1) == 1) held_ = ok == 1;
    ::close(told[0]);
  }
  ~FrozenThread() {
    if (tracer_ <= 0) return;
    ::kill(tracer_, SIGKILL);
    ::waitpid(tracer_, nullptr, 0);
  }
  FrozenThread(const FrozenThread&) = delete;
  FrozenThread& operator=(const FrozenThread&) = delete;

  bool held() const { return held_; }

private:
  pid_t tracer_ = -1;
  bool held_ = false;
};

// The thread `tid` of `pid` held still where it waits (poll, a futex, a
// sleep, select): never inside a write, whose lock (a log's) the rest of the
// program may need. None when it could not be held so in 50 tries.
inline std::unique_ptr<FrozenThread> hold_while_waiting(pid_t pid, pid_t tid) {
  static const std::set<std::string> waits = {"7", "23", "35", "202", "230", "232", "270", "271", "281"};
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto held = std::make_unique<FrozenThread>(tid);
    if (held->held() && waits.count(thread_syscall(pid, tid))) return held;
  }
  return nullptr;
}

}  // namespace quorvel::testing
