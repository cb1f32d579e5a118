// Runs a program as its child and tells what it left running: the watch is
// the subreaper of the program's descendants, so a process that outlives the
// program (even one that ends at once, sent a signal by the kernel when the
// program exits) comes back to it and is counted.
//
//   bench_stop_watch REPORT PROGRAM [ARGUMENTS...]
//
// REPORT gets "pid <program's pid>" at the start, then, once the program has
// ended, "status <n>" (its exit status, or 128 + the signal that ended it, as
// a shell tells it) and one "outlived <pid> <name>" line per descendant that
// was still there; the watch ends every such process (SIGKILL) and exits 0
// (2 when it could not run the program).
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string name_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "?" : name;
}

int shell_status(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_stop_watch REPORT PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  std::FILE* report = std::fopen(argv[1], "w");
  if (!report || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "bench_stop_watch: %s\n", std::strerror(errno));
    return 2;
  }
  const pid_t program = ::fork();
  if (program < 0) return 2;
  if (program == 0) {
    ::execvp(argv[2], argv + 2);
    std::_Exit(127);
  }
  std::fprintf(report, "pid %d\n", static_cast<int>(program));
  std::fflush(report);
  int status = 0;
  while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
  }
  std::fprintf(report, "status %d\n", shell_status(status));
  // What the program left comes back here as it ends (or never does, until
  // it is ended here): a moment for the former, then the latter.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    siginfo_t info{};
    const int got = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    if (got < 0 && errno == ECHILD) break;
    if (got == 0 && info.si_pid != 0) {
      std::fprintf(report, "outlived %d %s\n", static_cast<int>(info.si_pid), name_of(info.si_pid).c_str());
      ::waitpid(info.si_pid, nullptr, 0);
      continue;
    }
    if (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    break;
  }
  // Still running past the moment: told and ended, with what they leave in
  // turn (a server's workers once its master is gone).
  for (int round = 0; round < 20; ++round) {
    std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    bool any = false;
    for (int pid = 0; children >> pid; any = true) {
      std::fprintf(report, "outlived %d %s\n", pid, name_of(pid).c_str());
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fclose(report);
  return 0;
}
