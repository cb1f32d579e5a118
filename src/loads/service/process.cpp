/*
 * Starts child processes with fork and exec, watches them, and signals and reaps them as process
 * groups. Watching is kept apart from reaping: the polling functions only peek at the child's
 * state, so its pid stays reserved until reap() collects it. end_process_group relies on that
 * order, sending its last signal to the group before it reaps. No state is shared beyond the pid
 * the caller holds, which must be reaped once.
 */
#include "loads/service/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace quorvel::loads {

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    const std::string item(*e);
    // Only the first '=' splits, so "A=b=c" gives the name "A" and the value "b=c".
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    env[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return env;
}

// Start failures come back through a close-on-exec pipe: a successful exec closes it and the
// parent reads zero bytes, while a failed chdir or exec writes its errno there, which the parent
// throws.
pid_t spawn_process(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "Comando vazio");
  // All strings and pointer arrays are built before the fork, since allocating in the child could
  // deadlock on a lock another thread held. env_items is filled before its pointers are taken,
  // because growth would move the strings.
  std::vector<std::string> env_items;
  for (const auto& [k, v] : options.env) env_items.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env_items) envp.push_back(e.data());
  envp.push_back(nullptr);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    throw std::system_error(err, std::generic_category(), "fork");
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    if (options.parent_death_signal) {
      ::prctl(PR_SET_PDEATHSIG, options.parent_death_signal);
      // If the parent died before prctl took effect, no death signal would ever come; a changed
      // parent pid reveals that.
      if (::getppid() != parent) ::_exit(127);
    }
    // The signal mask survives exec, so signals blocked in the calling thread would stay blocked
    // in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    int err = 0;
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      // When the caller had descriptor 0 closed, open may return 0 itself, and closing it would
      // take standard input away again.
      if (devnull > 2) ::close(devnull);
    }
    if (options.output_fd >= 0) {
      ::dup2(options.output_fd, 1);
      ::dup2(options.output_fd, 2);
    }
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
      err = errno;
    } else {
      // Only the three standard handles and the error pipe (closed by exec) stay open.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != pipefd[1]) ::close(fd);
      ::execve(argv[0], argv.data(), envp.data());
      err = errno;
    }
    (void)!::write(pipefd[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  ::setpgid(pid, pid);  // also from the parent, so the group exists before any signal
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(pipefd[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  // A whole int arrived, so the program never ran; the child is reaped here because the caller
  // gets no pid.
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    ::waitpid(pid, nullptr, 0);
    throw std::system_error(child_err, std::generic_category(),
                            "Falha ao iniciar " + options.argv[0] +
                                (options.cwd.empty() ? std::string() : " em " + options.cwd));
  }
  return pid;
}

std::optional<ExitStatus> end_of(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  ExitStatus out;
  // An error such as ECHILD still yields a status, so polling loops end instead of waiting
  // forever.
  if (r < 0) {
    out.code = -1;
    return out;
  }
  // With WNOHANG and a running child, waitid succeeds and si_pid stays zero.
  if (info.si_pid != pid) return std::nullopt;
  if (info.si_code == CLD_EXITED) {
    out.code = info.si_status;
  } else {
    out.signaled = true;
    out.signal = info.si_status;
    // SIGKILL, signal 9, gives 137, as in a shell.
    out.code = 128 + out.signal;
  }
  return out;
}

bool child_ended(pid_t pid) { return end_of(pid).has_value(); }

bool wait_for_end(pid_t pid, std::optional<std::chrono::milliseconds> limit,
                  const std::function<bool()>& keep_waiting) {
  const auto start = std::chrono::steady_clock::now();
  while (!child_ended(pid)) {
    // The child is checked before the limit, so a zero limit still polls once.
    if ((limit && std::chrono::steady_clock::now() - start >= *limit) || (keep_waiting && !keep_waiting()))
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

ExitStatus reap(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus out;
  if (r != pid) {
    out.code = -1;
  } else if (WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signaled = true;
    out.signal = WTERMSIG(status);
    out.code = 128 + out.signal;
  }
  return out;
}

ExitStatus wait_for(pid_t pid, std::optional<std::chrono::milliseconds> limit,
                    const std::function<bool()>& keep_waiting) {
  if (wait_for_end(pid, limit, keep_waiting)) return reap(pid);
  // The child is still unreaped here and code is 0, so timed_out must be read before code.
  ExitStatus out;
  out.timed_out = true;
  return out;
}

void signal_group(pid_t group, int sig) {
  // A group of 0 would signal the caller's own process group.
  if (group > 0) ::kill(-group, sig);
}

bool end_process_group(pid_t pid, std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait) {
  signal_group(pid, SIGTERM);
  const bool ended = wait_for_end(pid, grace);
  signal_group(pid, SIGKILL);  // what the child left behind in its group, or all of it
  // On false the child stays unreaped, and a later call may try again.
  if (!ended && !wait_for_end(pid, kill_wait)) return false;
  reap(pid);
  return true;
}

bool process_exists(long pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM means the process exists but may not be signalled; an unreaped child also counts as
  // existing.
  return errno == EPERM;
}

}  // namespace quorvel::loads
