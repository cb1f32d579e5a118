// The workers of a web program a test started, told apart by their start
// lines, and one of them held stopped so that the connections opened
// meanwhile go to another.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "support/soon.hpp"

namespace quorvel::testing {

// The worker processes that said they serve on `port`, by their start lines.
inline std::set<pid_t> serving_workers(const std::string& log, int port) {
  const std::regex started("Servidor HTTP em http://127\\.0\\.0\\.1:" + std::to_string(port) + " \\(pid ([0-9]+)\\)");
  std::set<pid_t> pids;
  for (std::sregex_iterator it(log.begin(), log.end(), started), end; it != end; ++it)
    pids.insert(static_cast<pid_t>(std::stol((*it)[1].str())));
  return pids;
}

// Whether every thread of `pid` is stopped.
inline bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(task.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
  }
  return !ec;
}

// A worker of the program stopped while the object lives: the connections
// opened meanwhile are accepted by its other worker.
class Stopped {
public:
  explicit Stopped(pid_t pid) : pid_(pid) {
    ::kill(pid_, SIGSTOP);
    EXPECT_TRUE(comes_true([&] { return all_threads_stopped(pid_); })) << pid_;
  }
  ~Stopped() { ::kill(pid_, SIGCONT); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

private:
  pid_t pid_;
};

}  // namespace quorvel::testing
