// A test that ctest's timeout kills (SIGKILL to it and every process under
// it: no destructor of the test runs) while a cluster of its own is paused and a program it started runs
// (a server of its own under QUORVEL_TEST_PG_URI, a program with a child of
// its own): the test's guard resumes the cluster, shuts it down and removes
// its folder, and ends the program's whole tree, so that nothing the test
// started is left paused or running after it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/own_cluster.hpp"
#include "support/test_end_guard.hpp"

namespace fs = std::filesystem;
namespace qt = quorvel::testing;
using namespace std::chrono_literals;

namespace {

// A process by its number and start time, so that a number used again is never taken for it.
struct Process {
  pid_t pid = 0;
  std::string started;
  bool alive() const { return !started.empty() && qt::process_start_time(pid) == started; }
  char state() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(") ");
    return close == std::string::npos ? '?' : stat[close + 2];
  }
};

// `pid` and every process under it.
std::vector<Process> tree(pid_t pid) {
  std::vector<Process> out{{pid, qt::process_start_time(pid)}};
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;)
      for (const Process& p : tree(child)) out.push_back(p);
  }
  return out;
}

bool within(std::chrono::seconds limit, const std::function<bool()>& ok) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

}  // namespace

TEST(LeftBehind, WhatAKilledTestStartedIsResumedAndEnded) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t test = ::fork();
  if (test == 0) {
    // The test that is killed: its cluster paused, its program started.
    ::close(report[0]);
    try {
      qt::OwnCluster cluster;
      qt::Child program("/bin/bash", {"bash", "-c", "sleep 600 & wait"});
      while (tree(program.pid()).size() < 2) std::this_thread::sleep_for(10ms);
      cluster.pause();
      std::ifstream pid_file(cluster.dir() / "data" / "postmaster.pid");
      pid_t server = 0;
      pid_file >> server;
      const std::string told = std::to_string(program.pid()) + " " + std::to_string(server) + " " +
                               cluster.dir().string() + "\n";
      (void)!::write(report[1], told.data(), told.size());
      for (;;) ::pause();
    } catch (...) {
      std::_Exit(2);
    }
  }
  ::close(report[1]);
  // The killed test never outlives this one, whatever ends it.
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaped{test};
  std::string told;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) {
    told.append(buf, static_cast<std::size_t>(n));
    if (told.find('\n') != std::string::npos) break;
  }
  ::close(report[0]);
  std::istringstream fields(told);
  pid_t program_pid = 0, server_pid = 0;
  std::string dir;
  fields >> program_pid >> server_pid >> dir;
  ASSERT_GT(program_pid, 0) << told;
  const std::vector<Process> program = tree(program_pid), server = tree(server_pid);
  ASSERT_EQ(program.size(), 2u);
  ASSERT_GE(server.size(), 2u);
  EXPECT_TRUE(within(30s, [&] {
    for (const Process& p : server)
      if (p.state() != 'T') return false;
    return true;
  })) << "the cluster was not paused";

  // As ctest's timeout ends it: held still, every process under it killed, then itself.
  ::kill(test, SIGSTOP);
  const std::vector<Process> under = tree(test);
  for (auto it = under.rbegin(); it != under.rend(); ++it) ::kill(it->pid, SIGKILL);
  ::waitpid(test, nullptr, 0);
  const auto gone = [](const std::vector<Process>& all) {
    for (const Process& p : all)
      if (p.alive() && p.state() != 'Z') return false;
    return true;
  };
  EXPECT_TRUE(within(60s, [&] { return gone(program); })) << "the program's processes were left running";
  EXPECT_TRUE(within(60s, [&] { return gone(server) && !fs::exists(dir); })) << "the cluster was left in " << dir;

  // Whatever was left is ended here, so that a failure leaves nothing either.
  for (const Process& p : program)
    if (p.alive()) ::kill(p.pid, SIGKILL);
  for (const Process& p : server)
    if (p.alive()) ::kill(p.pid, SIGCONT);
  if (server.front().alive()) ::kill(server_pid, SIGQUIT);
  within(30s, [&] { return gone(server); });
  if (dir.rfind("/tmp/qcluster-", 0) == 0) fs::remove_all(dir);
}
