/*
 * Checks that a session secret comes trimmed from the environment, or from the file
 * session-secret-v2 in a given folder, which is made on first use and read back afterwards. Two
 * further tests race threads and then forked processes on a folder that does not exist yet. The
 * racing callers must agree with each other and with what the file holds at the end.
 */
#include "config/session_secret.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "file_util.hpp"
#include "support/startup_env.hpp"
#include "support/pg_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace config = quorvel::config;
using quorvel::testing::StartupEnv;
using quorvel::testing::TempDir;
using quorvel::testing::files::write_file;
using quorvel::testing::files::read_file;

// --- session secret -----------------------------------------------------------------

TEST(SessionSecret, FromTheEnvironmentTrimmed) {
  StartupEnv env;
  StartupEnv::set("QUORVEL_V2_SECRET_KEY", "  segredo \n");
  EXPECT_EQ(config::session_secret(), "segredo");
}

TEST(SessionSecret, CreatedOwnerOnlyAndKept) {
  TempDir dir;
  const fs::path runtime = dir.path() / "runtime" / "deep";
  const std::string value = config::session_secret_in(runtime);
  EXPECT_TRUE(std::regex_match(value, std::regex("[A-Za-z0-9_-]{64}"))) << value;
  const fs::path file = runtime / "session-secret-v2";
  EXPECT_EQ(read_file(file), value + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(config::session_secret_in(runtime), value);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(runtime), fs::directory_iterator()), 1);

  // A hand-written value is trimmed and kept, though it lacks the generated form.
  write_file(file, "  manual-value\r\n");
  EXPECT_EQ(config::session_secret_in(runtime), "manual-value");

  // Blank content counts as no secret: a new one is returned and also written over the file.
  write_file(file, " \n ");
  const std::string replaced = config::session_secret_in(runtime);
  EXPECT_EQ(replaced.size(), 64u);
  EXPECT_EQ(read_file(file), replaced + "\n");

  fs::remove(file);
  EXPECT_NE(config::session_secret_in(runtime), replaced);  // a removed file gets a new value
}

TEST(SessionSecret, RacingThreadsEndWithOneValue) {
  TempDir dir;
  constexpr int kThreads = 12;
  // Holds the threads until all 12 are running, so that their calls overlap while the folder is
  // still missing.
  std::barrier gate(kThreads);
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      gate.arrive_and_wait();
      seen[static_cast<size_t>(i)] = config::session_secret_in(dir.path() / "runtime");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(read_file(dir.path() / "runtime" / "session-secret-v2"), seen[0] + "\n");
}

TEST(SessionSecret, RacingProcessesEndWithOneValue) {
  TempDir dir;
  constexpr int kChildren = 8;
  // Nothing is ever written to this pipe. A child's read returns at end of file, which needs every
  // write end closed, hence each child drops its inherited copy first.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kChildren; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      ::close(out[0]);
      char c;
      (void)!::read(gate[0], &c, 1);  // released when the parent closes its end
      std::string v;
      try {
        v = config::session_secret_in(dir.path() / "runtime");
      } catch (...) {
        // Five characters: if all children failed alike, the set would hold one value, but the
        // 64-character check would still fail.
        v = "error";
      }
      (void)!::write(out[1], v.data(), v.size());
      ::_exit(0);
    }
    ::close(out[1]);
    // The parent has closed its write end before the next fork, so the read loop below ends once
    // this child exits.
    children.emplace_back(pid, out[0]);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::set<std::string> values;
  for (auto& [pid, fd] : children) {
    std::string v;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) v.append(buf, static_cast<size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    values.insert(v);
  }
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values.begin()->size(), 64u);
  EXPECT_EQ(read_file(dir.path() / "runtime" / "session-secret-v2"), *values.begin() + "\n");
}

}  // namespace
