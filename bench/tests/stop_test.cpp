// A benchmark stopped by a signal prints no figure after its stop: what its
// threads print on standard output while the stop removes what it set up
// goes nowhere, and its standard output ends with the stop line.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "bench_support.hpp"
#include "support/cleanups.hpp"

namespace {

namespace t = quorvel::testing;

// The stop and the benchmark's body meet here: the stop's cleanup waits
// until the body, told the stop has begun, has printed a figure.
struct Meeting {
  std::mutex lock;
  std::condition_variable changed;
  bool stop_begun = false, printed = false;
};
Meeting& meeting() {
  static auto* m = new Meeting;
  return *m;
}

// A benchmark that prints a figure, is sent SIGTERM and, once its stop has
// begun, prints another (a page measured against what the stop removes).
int printing_body(int, char**) {
  static t::Cleanup* held = new t::Cleanup([] {
    Meeting& m = meeting();
    std::unique_lock g(m.lock);
    m.stop_begun = true;
    m.changed.notify_all();
    m.changed.wait_for(g, std::chrono::seconds(60), [&] { return m.printed; });
  });
  (void)held;
  std::printf("figura antes da parada\n");
  std::fflush(stdout);
  ::kill(::getpid(), SIGTERM);
  Meeting& m = meeting();
  {
    std::unique_lock g(m.lock);
    m.changed.wait_for(g, std::chrono::seconds(60), [&] { return m.stop_begun; });
  }
  std::printf("figura depois da parada\n");
  std::fflush(stdout);
  {
    std::lock_guard g(m.lock);
    m.printed = true;
  }
  m.changed.notify_all();
  for (;;) ::pause();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Run as a program of its own (this test binary started again with the
// variable set), with its standard output and error in two files.
constexpr const char* kChildVariable = "QUORVEL_BENCH_STOP_CHILD";

TEST(BenchmarkStop, NothingIsPrintedOnStandardOutputAfterTheStopLine) {
  if (std::getenv(kChildVariable)) {
    static char name[] = "bench_parado";
    char* argv[] = {name, nullptr};
    std::_Exit(bench_support::guarded_main(1, argv, printing_body));
  }
  char dir[] = "/tmp/bench-stop-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || ::dup2(o, STDOUT_FILENO) < 0 || ::dup2(e, STDERR_FILENO) < 0) std::_Exit(2);
    ::setenv(kChildVariable, "1", 1);
    ::execl("/proc/self/exe", "bench_tests",
            "--gtest_filter=BenchmarkStop.NothingIsPrintedOnStandardOutputAfterTheStopLine", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string printed = read_file(out), told = read_file(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  ::rmdir(dir);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  const std::string stop_line = std::string(program_invocation_short_name) +
                                ": stopped by signal 15; removing its databases, folders and child processes\n";
  // (The test runner's own lines come first.)
  const std::string end = "figura antes da parada\n" + stop_line;
  EXPECT_TRUE(printed.size() >= end.size() && printed.compare(printed.size() - end.size(), end.size(), end) == 0)
      << printed;
  EXPECT_EQ(printed.find("depois"), std::string::npos) << printed;
  EXPECT_NE(told.find(stop_line), std::string::npos) << told;
}

}  // namespace
