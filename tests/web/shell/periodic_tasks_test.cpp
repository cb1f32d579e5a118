// The periodic task: its first run at once, and stopping it during the
// pause or during a long run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "web/shell/periodic_tasks.hpp"

namespace main_ = quorvel::web;

namespace {

TEST(WebPeriodicTask, RunsAtOnceAndStopsDuringThePause) {
  std::atomic<int> runs{0};
  auto started = std::chrono::steady_clock::now();
  {
    main_::PeriodicTask task("teste", std::chrono::hours(1), [&] { ++runs; }, "falha");
    for (int i = 0; i < 200 && runs == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(runs, 1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(WebPeriodicTask, StopDoesNotWaitForALongRun) {
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  auto started = std::chrono::steady_clock::now();
  {
    main_::PeriodicTask task("teste-longo", std::chrono::hours(1),
                             [&] {
                               entered = true;
                               while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                             },
                             "falha");
    for (int i = 0; i < 200 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    task.stop(std::chrono::milliseconds(50));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  release = true;  // the left thread ends by itself
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
