/*
 * Checks an exclusive file lock between handles, threads and processes, using real files in a
 * temporary folder. One handle takes the lock, others are turned away or wait, and the file's
 * content is compared before and after.
 */
#include "sia/catalogue/lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace s = quorvel::sia;
namespace fs = std::filesystem;

namespace {

// The process id keeps parallel runs apart, and removing the file makes acquire create it anew.
fs::path temp_file(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("siacat_lock_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path p = dir / name;
  fs::remove(p);
  return p;
}

std::string content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(CatalogueLock, CreatesOneZeroByteAndExcludesOtherHandles) {
  fs::path p = temp_file("a.lock");
  auto held = s::acquire(p);
  ASSERT_TRUE(held && held->held());
  EXPECT_EQ(content(p), std::string(1, '\0'));
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  std::optional<s::FileLock> other;
  std::thread([&] { other = s::acquire(p, false); }).join();
  EXPECT_FALSE(other.has_value());

  // Another process sees the lock too, and gets it once the holder lets go.
  pid_t child = ::fork();
  // _exit ends the child without running the test program's own cleanup. Status 0 means the lock
  // was refused, as expected.
  if (child == 0) _exit(s::acquire(p, false) ? 1 : 0);
  int st = 0;
  ::waitpid(child, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);

  // The holder lets go after 150 ms; asking for only 100 leaves room for timing noise.
  auto start = std::chrono::steady_clock::now();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    held->release();
  });
  auto waited = s::acquire(p, true);
  releaser.join();
  EXPECT_TRUE(waited.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  waited->release();
  EXPECT_EQ(content(p), std::string(1, '\0'));

  // Existing content must survive locking.
  fs::path q = temp_file("b.lock");
  { std::ofstream(q, std::ios::binary) << "xyz"; }
  s::acquire(q)->release();
  EXPECT_EQ(content(q), "xyz");
  EXPECT_THROW(s::acquire(temp_file("missing") / "no" / "x.lock"), std::system_error);
}
