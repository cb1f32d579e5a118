// A child process for tests that run the built programs: standard output
// and error captured, no other descriptor of the test inherited, waited for
// with a time limit, killed when the test ends first; and the loopback port
// helpers that go with them.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/test_end_guard.hpp"

extern char** environ;

namespace quorvel::testing {

namespace fs = std::filesystem;

// A child process with its standard output and error captured.
class Child {
public:
  // Starts `file` with the command line `argv` (argv[0] may be any text) in
  // the test's environment without the installation's variables, plus `env`.
  Child(const fs::path& file, std::vector<std::string> argv, const std::map<std::string, std::string>& env = {},
        const std::optional<fs::path>& cwd = std::nullopt) {
    std::vector<std::string> envs;
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      if (entry.rfind("QUORVEL_", 0) == 0 || entry.rfind("ORVALIS_", 0) == 0) continue;
      const std::string name = entry.substr(0, entry.find('='));
      if (env.count(name)) continue;
      envs.push_back(entry);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Nothing else of the test goes along (its servers' sockets, its database
    // connections): a long-lived child such as a database server would
    // otherwise keep them open after the test has closed them.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, file.c_str(), &actions, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed for " + file.string());
    // Ended with its tree of processes whatever ends the test.
    TestEndGuard::get().program(pid_);
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
      TestEndGuard::get().program_ended(pid_);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads output until `done()` holds or the time is up; true when it held.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!pump(static_cast<int>(std::min<long>(left.count(), 100)))) {
        if (done()) return true;
        if (out_fd_ < 0 && err_fd_ < 0) return done();
      }
    }
    return true;
  }

  // Waits for the exit (killing the child when it overruns); the exit
  // status, or -1 when it had to be killed or died by a signal.
  int wait(std::chrono::milliseconds timeout) {
    read_until([&] { return out_fd_ < 0 && err_fd_ < 0; }, timeout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        TestEndGuard::get().program_ended(pid_);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    exited_ = true;
    TestEndGuard::get().program_ended(pid_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Reads whatever output is waiting, so that a talkative child never
  // blocks on a full pipe while the test waits for something else.
  void drain() {
    while (pump(0)) {
    }
  }

  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

private:
  // Reads what is available; false when nothing came within `ms`.
  bool pump(int ms) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return false;
    }
    if (::poll(fds, static_cast<nfds_t>(n), ms) <= 0) return false;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      const bool is_out = fds[i].fd == out_fd_;
      if (got <= 0) {
        ::close(fds[i].fd);
        (is_out ? out_fd_ : err_fd_) = -1;
      } else {
        (is_out ? out_ : err_).append(buf, static_cast<size_t>(got));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool exited_ = false;
  std::string out_, err_;
};

// The state letter (Z for a zombie) and the start (clock ticks since boot) of
// the process `pid`, from /proc/<pid>/stat; start 0 when there is none. A pid
// given to another process since has another start.
struct ProcessStat {
  char state = 0;
  unsigned long long start = 0;
};
inline ProcessStat stat_of(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = stat.rfind(')');  // the name may hold spaces
  ProcessStat found;
  if (name_end == std::string::npos) return found;
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  fields >> found.state;
  for (int i = 4; i < 22 && fields >> field; ++i) {
  }
  if (!(fields >> found.start)) found.start = 0;
  return found;
}

// Whether the process that had `start` as its start has ended (gone, a
// zombie, or its pid given to another).
inline bool ended_since(long pid, unsigned long long start) {
  const ProcessStat now = stat_of(pid);
  return now.start != start || now.state == 'Z';
}

namespace detail {
// The first port `draw` gives that this process was not given before (a test's
// ports are all taken from here, so they all differ).
inline int distinct_port(const std::function<int()>& draw) {
  static std::mutex mutex;
  static std::set<int> given;
  const std::lock_guard lock(mutex);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = draw();
    if (port > 0 && given.insert(port).second) return port;
  }
  throw std::runtime_error("no loopback port this process was not given already");
}

// A port the kernel gives a loopback socket bound to port 0, released again.
inline int released_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(s);
  return ok ? ntohs(a.sin_port) : -1;
}
}  // namespace detail

// A free loopback TCP port (bound and released), never one this process was
// given before: a port given and not bound yet is free again to the kernel,
// which may give it once more, and two programs of a test cannot share a port.
inline int free_port() { return detail::distinct_port(detail::released_port); }

inline bool accepts_connections(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}


}  // namespace quorvel::testing
