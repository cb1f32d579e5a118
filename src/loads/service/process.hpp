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

// A child that ended stays unreaped (a zombie) until reap(): while it is,
// neither its pid nor its process group's id can be given to another
// process, so a signal to the group still reaches only what it left. Every
// signal to a child's group is sent before the child is reaped.

// Whether the child has ended (or is no child of this process); it is not reaped.
bool child_ended(pid_t pid);
// The exit status of a child that has ended, without reaping it (code -1
// when it is no child of this process); none while it runs.
std::optional<ExitStatus> end_of(pid_t pid);
// Waits for the child's end without reaping it: true when it ended; false
// when `limit` passed or `keep_waiting` (asked about every 50 ms) said no.
bool wait_for_end(pid_t pid, std::optional<std::chrono::milliseconds> limit = std::nullopt,
                  const std::function<bool()>& keep_waiting = {});
// Reaps a child that has ended and gives its exit status (code -1 when it
// is no child of this process).
ExitStatus reap(pid_t pid);
// Waits for the child and reaps it; with a limit, returns timed_out when it
// passed. `keep_waiting` is asked about every 50 ms (false ends the wait
// early, timed_out set).
ExitStatus wait_for(pid_t pid, std::optional<std::chrono::milliseconds> limit = std::nullopt,
                    const std::function<bool()>& keep_waiting = {});
// Sends `sig` to the child's whole group (the child not yet reaped).
void signal_group(pid_t group, int sig);
// SIGTERM to the group, up to `grace` for the child to end, then SIGKILL to
// the group (what the child left in it, or all of it) and up to `kill_wait`
// more; the child is reaped only after its group was signalled. True when
// the child was reaped.
bool end_process_group(pid_t pid, std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait);
// Whether a process with this id exists (kill(pid, 0)).
bool process_exists(long pid);

}  // namespace quorvel::loads
