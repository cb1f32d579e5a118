#include "platform/program_end.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

namespace quorvel::platform {

namespace {

struct Step {
  const char* what;
  void (*run)();
  bool taken = false;
};

// Never destroyed: the exit hooks read it while the statics go.
struct Steps {
  std::mutex lock;
  std::vector<Step> list;
  std::atomic<std::chrono::steady_clock::rep> deadline{0};
};

Steps& steps() {
  static Steps* s = new Steps();
  return *s;
}

// The latest registered step not taken yet, taken now (null when none is left).
const Step* take_latest(Step& out) {
  auto& s = steps();
  std::lock_guard g(s.lock);
  for (auto it = s.list.rbegin(); it != s.list.rend(); ++it) {
    if (it->taken) continue;
    it->taken = true;
    out = *it;
    return &out;
  }
  return nullptr;
}

void run_step(const Step& step) {
  try {
    step.run();
  } catch (...) {
    // The process is ending: a step that fails leaves the rest to run.
  }
}

// One exit hook per registration: exit() calls them latest first, as the
// registrations were made, so each runs the latest step still left.
void run_latest_at_exit() {
  Step step{};
  if (take_latest(step)) run_step(step);
}

void flush_all() {
  try {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  } catch (...) {
    // Nothing of a log that cannot be written holds the end.
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

struct Ending {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  std::string overran;  // the step still running when the bound ended
};

}  // namespace

void at_program_end(const char* what, void (*step)()) {
  {
    auto& s = steps();
    std::lock_guard g(s.lock);
    s.list.push_back({what, step});
  }
  std::atexit(run_latest_at_exit);
}

void end_program_by(std::chrono::steady_clock::time_point deadline) {
  steps().deadline.store(deadline.time_since_epoch().count());
}

std::string end_overran_line(const std::string& what, std::chrono::seconds bound) {
  return "Encerramento do processo " + std::to_string(::getpid()) + ": " + what + " nao terminou em " +
         std::to_string(std::max<long long>(bound.count(), 0)) + " s; encerrado sem esperar";
}

void end_program(int status) {
  using clock = std::chrono::steady_clock;
  auto until = clock::now() + END_STEPS_BOUND;
  if (const auto set = steps().deadline.load(); set != 0) until = std::min(until, clock::time_point(clock::duration(set)));
  const auto bound = std::chrono::ceil<std::chrono::seconds>(until - clock::now());

  // The steps and the last flush on a thread of their own, with no signal
  // (the program's own threads take them): a step that waits past the bound
  // is left to the _exit.
  auto ending = std::make_shared<Ending>();
  {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::thread([ending] {
      pthread_setname_np(pthread_self(), "quorvel-fim");
      Step step{};
      while (take_latest(step)) {
        {
          std::lock_guard g(ending->lock);
          ending->overran = step.what;
        }
        run_step(step);
      }
      {
        std::lock_guard g(ending->lock);
        ending->overran = "a escrita das ultimas linhas";
      }
      flush_all();
      std::lock_guard g(ending->lock);
      ending->finished = true;
      ending->done.notify_all();
    }).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  std::string overran;
  {
    std::unique_lock g(ending->lock);
    if (!ending->done.wait_until(g, until, [&] { return ending->finished; })) overran = ending->overran;
  }
  if (overran.empty()) ::_exit(status);

  // Its line, written by a thread of its own so that a log that cannot be
  // written (a full pipe) never holds the end up.
  const std::string text = end_overran_line(overran, bound);
  exit_after_line(
      [](const void* line) {
        try {
          spdlog::error("{}", *static_cast<const std::string*>(line));
          spdlog::default_logger()->flush();
        } catch (...) {
        }
        std::fflush(nullptr);
      },
      &text, 1);
}

void exit_after_line(void (*tell)(const void* context), const void* context, int status) {
  using clock = std::chrono::steady_clock;
  auto told = std::make_shared<std::atomic<bool>>(false);
  try {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::thread([told, tell, context] {
      pthread_setname_np(pthread_self(), "quorvel-linha");
      tell(context);
      told->store(true);
    }).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  } catch (...) {
    // No thread for the line: the process ends without it.
    ::_exit(status);
  }
  const auto line_until = clock::now() + LAST_LINE_BOUND;
  while (!told->load() && clock::now() < line_until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::_exit(status);
}

}  // namespace quorvel::platform
