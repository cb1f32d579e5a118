// A PostgreSQL server of one test's own, for tests that take the database
// away and bring it back (the throwaway server of scripts/test is shared and
// never stopped): a new cluster in a temporary folder on a free loopback
// port, local users trusted (or, made with a password, asked for it over
// TCP), stopped and removed with the object. Point QUORVEL_TEST_PG_URI at
// uri() and the fixtures of pg_test.hpp create their databases there.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/test_end_guard.hpp"

namespace quorvel::testing {

class OwnCluster {
public:
  // `password` set: the superuser "postgres" has it, and logins over TCP
  // must give it (scram-sha-256); the server's own socket stays trusted.
  explicit OwnCluster(std::string password = "") : password_(std::move(password)) {
    char tmpl[] = "/tmp/qcluster-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    // The server refuses to run as root: the folder is its user's.
    if (::geteuid() == 0) give(dir_);
    std::vector<std::string> initdb{bin("initdb"), "-D", data(), "-U", "postgres", "-E", "UTF8", "--locale=C.UTF-8"};
    if (password_.empty()) {
      initdb.push_back("--auth=trust");
    } else {
      const auto file = dir_ / "password";
      std::ofstream(file) << password_ << "\n";
      if (::geteuid() == 0) give(file);
      initdb.insert(initdb.end(), {"--auth-local=trust", "--auth-host=scram-sha-256", "--pwfile=" + file.string()});
    }
    run(initdb);
    port_ = free_port();
    // Resumed, shut down and removed whatever ends the test.
    TestEndGuard::get().cluster(dir_);
    start();
  }
  ~OwnCluster() {
    resume();
    try {
      run({bin("pg_ctl"), "-D", data(), "-m", "fast", "-w", "stop"});
    } catch (...) {
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    TestEndGuard::get().cluster_ended(dir_);
  }
  OwnCluster(const OwnCluster&) = delete;
  OwnCluster& operator=(const OwnCluster&) = delete;

  std::string uri() const {
    return "postgresql://postgres" + (password_.empty() ? "" : ":" + password_) + "@127.0.0.1:" +
           std::to_string(port_) + "/postgres";
  }
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }

  // The server killed: every session ends at once, nothing is checkpointed,
  // the next start recovers from the log.
  void kill() { run({bin("pg_ctl"), "-D", data(), "-m", "immediate", "-w", "stop"}); }

  // The server stopped as a maintenance restart stops it (fast: every
  // session is ended, the data checkpointed).
  void stop() { run({bin("pg_ctl"), "-D", data(), "-m", "fast", "-w", "stop"}); }

  // The server told to stop once its sessions end (smart): while one is
  // open it refuses every new one, shutting down. Returns at once.
  void stop_when_idle() { run({bin("pg_ctl"), "-D", data(), "-m", "smart", "-W", "stop"}); }

  void start() {
    run({bin("pg_ctl"), "-D", data(), "-l", (dir_ / "server.log").string(), "-w", "-t", "60", "-o",
         "-p " + std::to_string(port_) + " -k " + dir_.string() +
             " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200",
         "start"});
  }

  // Every process of the server stopped (SIGSTOP) where it is, as a server
  // that hangs: what is sent to it waits unanswered, connections included,
  // until resume() (which the object's end also does).
  void pause() {
    paused_ = processes();
    for (const pid_t pid : paused_) ::kill(pid, SIGSTOP);
  }
  // The server's main process alone held still: the sessions open go on
  // answering, while a new connection or a cancel request waits unanswered.
  void pause_main() {
    const auto all = processes();
    if (all.empty()) return;
    paused_.push_back(all.front());
    ::kill(all.front(), SIGSTOP);
  }
  void resume() {
    for (const pid_t pid : paused_) ::kill(pid, SIGCONT);
    paused_.clear();
  }

private:
  std::string data() const { return (dir_ / "data").string(); }

  // The server's main process (its pid file's first line) and its children.
  std::vector<pid_t> processes() const {
    std::ifstream pid_file(dir_ / "data" / "postmaster.pid");
    long main = 0;
    if (!(pid_file >> main) || main <= 0) return {};
    std::vector<pid_t> out{static_cast<pid_t>(main)};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "stat");
      const std::string stat((std::istreambuf_iterator<char>(in)), {});
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      char state = 0;
      long parent = 0;
      if (fields >> state >> parent && parent == main) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }

  static std::string bin(const std::string& name) {
    const char* dir = std::getenv("QUORVEL_PG_BIN");
    return std::string(dir && *dir ? dir : "/usr/lib/postgresql/15/bin") + "/" + name;
  }

  // Runs a server program (as the server's user when we are root); throws
  // with its output when it fails.
  static void run(std::vector<std::string> argv) {
    fs::path file = argv.front();
    if (::geteuid() == 0) {
      argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
      file = "/usr/sbin/runuser";
    }
    Child child(file, argv);
    if (child.wait(std::chrono::seconds(120)) != 0)
      throw std::runtime_error(argv.front() + " failed: " + child.out() + child.err());
  }

  // The path handed to the server's user.
  static void give(const std::filesystem::path& path) {
    const passwd* pg = ::getpwnam("postgres");
    if (!pg || ::chown(path.c_str(), pg->pw_uid, pg->pw_gid) != 0) throw std::runtime_error("no postgres user");
  }

  std::string password_;
  std::filesystem::path dir_;
  int port_ = 0;
  std::vector<pid_t> paused_;
};

}  // namespace quorvel::testing
