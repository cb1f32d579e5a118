#include "platform/program_end.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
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

// How the thread of the end's steps is started (never destroyed).
detail::ThreadStart& thread_start() {
  static detail::ThreadStart* start = new detail::ThreadStart([](std::function<void()> body) {
    std::thread(std::move(body)).detach();
  });
  return *start;
}

constexpr const char* kLastLines = "a escrita das ultimas linhas";

// Runs the steps not yet run, then the last flush, telling `starting` the
// name of each as it starts.
template <class Starting>
void run_every_step(Starting starting) {
  Step step{};
  while (take_latest(step)) {
    starting(step.what);
    run_step(step);
  }
  starting(kLastLines);
  flush_all();
}

// The steps on the end's thread, telling `ending` which one runs and when
// all are done.
void run_steps(Ending& ending) {
  run_every_step([&ending](const char* what) {
    std::lock_guard g(ending.lock);
    ending.overran = what;
  });
  std::lock_guard g(ending.lock);
  ending.finished = true;
  ending.done.notify_all();
}

// Starts the thread of the end's steps, every signal blocked on it; false
// when no thread can be started.
bool start_ending_thread(const std::shared_ptr<Ending>& ending) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  bool started = true;
  try {
    thread_start()([ending] {
      pthread_setname_np(pthread_self(), "quorvel-fim");
      run_steps(*ending);
    });
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

// The line of a step run on the calling thread that overran its bound,
// written by the alarm's handler with nothing but write(2): made before the
// steps begin, the step's name added as it starts.
struct HereLine {
  char head[64];
  std::size_t head_size = 0;
  char tail[96];
  std::size_t tail_size = 0;
  std::atomic<const char*> what{kLastLines};
};
HereLine g_here_line;

std::size_t text_size(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

void here_overran(int) {
  const char* what = g_here_line.what.load();
  (void)!::write(STDERR_FILENO, g_here_line.head, g_here_line.head_size);
  (void)!::write(STDERR_FILENO, what, text_size(what));
  (void)!::write(STDERR_FILENO, g_here_line.tail, g_here_line.tail_size);
  ::_exit(1);
}

// The steps and the last flush on the calling thread, when no thread could
// be started for them: an alarm at `until` ends the process, status 1, with
// the line of the step it cut.
[[noreturn]] void end_here(int status, std::chrono::steady_clock::time_point until, std::chrono::seconds bound) {
  const std::string line = end_overran_line("|", bound);
  const std::size_t bar = line.find('|');
  g_here_line.head_size = std::min(bar, sizeof g_here_line.head);
  std::memcpy(g_here_line.head, line.data(), g_here_line.head_size);
  const std::string tail = line.substr(bar + 1) + "\n";
  g_here_line.tail_size = std::min(tail.size(), sizeof g_here_line.tail);
  std::memcpy(g_here_line.tail, tail.data(), g_here_line.tail_size);

  struct sigaction action {};
  action.sa_handler = here_overran;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, nullptr);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  const auto left = std::chrono::ceil<std::chrono::seconds>(until - std::chrono::steady_clock::now());
  ::alarm(static_cast<unsigned>(std::max<long long>(left.count(), 1)));

  run_every_step([](const char* what) { g_here_line.what.store(what); });
  ::_exit(status);
}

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
  // is left to the _exit. A process that can start no thread more (its
  // limit of threads reached) runs them here, under an alarm of that bound.
  auto ending = std::make_shared<Ending>();
  if (!start_ending_thread(ending)) end_here(status, until, bound);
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

namespace detail {

void set_thread_start(ThreadStart start) { thread_start() = std::move(start); }

}  // namespace detail

}  // namespace quorvel::platform
