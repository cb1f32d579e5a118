// Lock files across two processes: a helper process (this test program
// started again on the helper test) holds a lock while the test contends.
#include "loads/scheduler/locks.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "loads/service/process.hpp"
#include "support/load_side.hpp"
#include "support/pg_test.hpp"

namespace l = quorvel::loads;
using quorvel::testing::eventually;
using quorvel::testing::read_text;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempFolder;

// Started by the tests below with QUORVEL_TEST_HOLD_LOCK set: takes the lock,
// writes "held" beside it and waits to be killed. Run alone it does nothing.
TEST(LoadLockHelper, HoldsTheLockWhenAsked) {
  const char* path = std::getenv("QUORVEL_TEST_HOLD_LOCK");
  if (!path) return;
  auto lock = l::acquire_single_instance_lock(path, 0);
  quorvel::testing::write_text(std::string(path) + ".held", "held");
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

namespace {

pid_t start_holder(const std::string& lock_file) {
  l::SpawnOptions o;
  o.argv = {"/proc/self/exe", "--gtest_filter=LoadLockHelper.HoldsTheLockWhenAsked"};
  o.env = l::current_environment();
  o.env["QUORVEL_TEST_HOLD_LOCK"] = lock_file;
  o.output_fd = ::open("/dev/null", O_WRONLY);
  o.parent_death_signal = SIGKILL;
  const pid_t pid = l::spawn_process(o);
  ::close(o.output_fd);
  return pid;
}

}  // namespace

TEST(LoadLocks, HeldLockRefusesOtherProcessesAndIsFreedWithTheHolder) {
  TempFolder tmp;
  const std::string lock_file = tmp.file("sub/runner.lock");
  const pid_t holder = start_holder(lock_file);
  ASSERT_TRUE(eventually([&] { return read_text(lock_file + ".held") == "held"; }));
  EXPECT_TRUE(l::lock_file_held(lock_file));
  EXPECT_EQ(l::read_lock_pid(lock_file), holder);
  const std::string line = read_text(lock_file);
  EXPECT_EQ(line.rfind("pid=" + std::to_string(holder) + " started_at=", 0), 0u) << line;
  EXPECT_EQ(line.back(), '\n');
  try {
    l::acquire_single_instance_lock(lock_file, 0);
    ADD_FAILURE() << "lock taken twice";
  } catch (const l::SchedulerAlreadyRunning& e) {
    EXPECT_EQ(std::string(e.what()), "Outra execucao ja esta em andamento: " + lock_file);
  }
  EXPECT_EQ(read_text(lock_file), line);  // the contender leaves the file alone
  ::kill(holder, SIGKILL);
  l::wait_for(holder);
  EXPECT_FALSE(l::lock_file_held(lock_file));
  EXPECT_EQ(l::read_lock_pid(lock_file), holder);  // the file stays with the last holder's line
  {
    auto mine = l::acquire_single_instance_lock(lock_file, 0);
    EXPECT_EQ(l::read_lock_pid(lock_file), ::getpid());
    EXPECT_TRUE(l::lock_file_held(lock_file));
    // a second handle of the same process is refused too
    EXPECT_THROW(l::acquire_single_instance_lock(lock_file, 0), l::SchedulerAlreadyRunning);
  }
  EXPECT_FALSE(l::lock_file_held(lock_file));
  EXPECT_TRUE(std::filesystem::exists(lock_file));
}

TEST(LoadLocks, GlobalLoadLockPath) {
  TempFolder tmp;
  {
    ScopedEnv blank("QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE", "  ");
    EXPECT_EQ(l::carga_execution_lock_path(tmp.path()), tmp.file("runtime/scheduler/carga_execution.lock"));
    auto lock = l::acquire_carga_execution_lock(tmp.path(), 0);
    EXPECT_TRUE(std::filesystem::exists(tmp.file("runtime/scheduler/carga_execution.lock")));
  }
  ScopedEnv set("QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE", tmp.file("outro/global.lock").c_str());
  auto lock = l::acquire_carga_execution_lock(tmp.path(), 0);
  EXPECT_TRUE(l::lock_file_held(tmp.file("outro/global.lock")));
  EXPECT_THROW(l::acquire_carga_execution_lock(tmp.path(), 0), l::SchedulerAlreadyRunning);
  struct PidCase {
    const char* content;
    long pid;
  } cases[] = {{"pid=4242 started_at=2025-03-01 02:00:00\n", 4242}, {"", 0}, {"p", 0}, {"\npid=1 started_at=x", 0}};
  for (const auto& c : cases) {
    quorvel::testing::write_text(tmp.file("w.lock"), c.content);
    EXPECT_EQ(l::read_lock_pid(tmp.file("w.lock")), c.pid) << c.content;
  }
}
