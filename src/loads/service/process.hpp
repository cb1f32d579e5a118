// Child processes of the load side: started from an argument vector (never a
// shell), each in a process group of its own with a parent-death signal, so
// that ending a group ends the child's whole tree and a parent that dies
// takes its children with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::loads {

using Environment = std::map<std::string, std::string>;

// The process environment as a map.
Environment current_environment();

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program path
  std::string cwd;                // empty: the caller's
  Environment env;
  int output_fd = -1;             // standard output and error; -1 inherits the caller's
  int parent_death_signal = 0;    // sent when the parent dies (0: none)
};

// Starts the child in a new process group (its pid is the group id). Throws
// std::system_error when the program cannot be started (missing program or
// folder), after nothing was left running.
pid_t spawn_process(const SpawnOptions& options);

struct ExitStatus {
  int code = 0;          // the exit code, or 128 + the signal
  bool signaled = false; // ended by a signal
  int signal = 0;
  bool timed_out = false;  // still running when the wait ended (see wait_for)
};
// Waits for the child; with a limit, returns timed_out when it passed.
// `keep_waiting` is asked about every 100 ms (false ends the wait early,
// timed_out set).
ExitStatus wait_for(pid_t pid, std::optional<std::chrono::milliseconds> limit = std::nullopt,
                    const std::function<bool()>& keep_waiting = {});
// Sends `sig` to the child's whole group.
void signal_group(pid_t group, int sig);
// SIGTERM to the group, up to `grace` for the child to end, then SIGKILL to
// the group and up to `kill_wait` more. True when the child was reaped.
bool end_process_group(pid_t pid, std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait);
// Whether a process with this id exists (kill(pid, 0)).
bool process_exists(long pid);

}  // namespace quorvel::loads
