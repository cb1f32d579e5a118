// The end of a program's process, each scenario in a child of its own: the
// steps its threads registered run latest first and once each, whether the
// process ends by end_program or leaves through exit(); end_program leaves
// every static object whole under a thread still running and keeps the
// program's status; a step that overruns the end's deadline is cut there,
// told in a line, status 1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/program_end.hpp"
#include "platform/stop_watch.hpp"

namespace platform = quorvel::platform;
using namespace std::chrono_literals;

namespace {

int g_out = -1;  // the child's report, to the test

void tell(const std::string& text) { (void)!::write(g_out, text.data(), text.size()); }

struct Ended {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string told;
};

// Runs `scenario` in a child (which must end the process itself) and reads
// what it told; a child still there after `limit` is killed (status 128 + 9).
Ended in_child(const std::function<void()>& scenario, std::chrono::milliseconds limit = 60s) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    g_out = fds[1];
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    scenario();
    std::_Exit(99);  // the scenario did not end the process
  }
  ::close(fds[1]);
  Ended e;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    e.told.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  e.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return e;
}

// What the thread of a pool reads: a text that its destructor wipes.
struct Shared {
  std::string path = "/instalacao/config/banco.json";
  ~Shared() {
    path.assign(path.size(), '#');
    tell("destruido;");
  }
};

std::atomic<bool> g_stop{false};
std::thread* g_reader = nullptr;

void stop_the_reader() {
  g_stop.store(true);
  g_reader->join();
  tell("parado;");
}

// A thread that reads a static object made after its step was registered,
// as the own pool's maintenance reads the configuration's paths.
void reader_of_a_later_static() {
  platform::at_program_end("o leitor", stop_the_reader);
  static Shared shared;
  g_reader = new std::thread([] {
    while (!g_stop.load()) {
      if (shared.path.front() != '/') {
        tell("lido depois de destruido;");
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
}

void step_a() { tell("a;"); }
void step_b() { tell("b;"); }

}  // namespace

TEST(ProgramEnd, StepsRunLatestFirstOnceEachByTheEndOrByAnExit) {
  struct Case {
    const char* how;
    void (*leave)();
  };
  for (const Case& c : {Case{"end_program", [] { platform::end_program(3); }}, Case{"exit", [] { std::exit(3); }}}) {
    const Ended e = in_child([&] {
      platform::at_program_end("a", step_a);
      platform::at_program_end("b", step_b);
      platform::at_program_end("a de novo", step_a);
      c.leave();
    });
    EXPECT_EQ(e.status, 3) << c.how;
    EXPECT_EQ(e.told, "a;b;a;") << c.how;
  }
}

TEST(ProgramEnd, NoStaticIsDestroyedUnderAThreadTheEndDidNotStopAndTheStatusIsKept) {
  // The reader's step stops it, and nothing is destroyed after.
  Ended e = in_child([] {
    reader_of_a_later_static();
    platform::end_program(0);
  });
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.told, "parado;");

  // A thread no step stops goes with the process, its static whole.
  e = in_child([] {
    static Shared shared;
    new std::thread([] {
      for (;;) {
        if (shared.path.front() != '/') tell("lido depois de destruido;");
        std::this_thread::sleep_for(1ms);
      }
    });
    platform::end_program(4);
  });
  EXPECT_EQ(e.status, 4);
  EXPECT_EQ(e.told, "");
}

TEST(ProgramEnd, AStepPastTheEndsDeadlineIsCutAndToldStatusOne) {
  const Ended e = in_child([] {
    platform::at_program_end("a gravacao final", [] {
      for (;;) std::this_thread::sleep_for(1s);
    });
    platform::at_program_end("b", step_b);
    platform::end_program_by(std::chrono::steady_clock::now() + 300ms);
    platform::end_program(0);
  });
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.told.rfind("b;", 0), 0u) << e.told;
  EXPECT_NE(e.told.find(": a gravacao final nao terminou em 1 s; encerrado sem esperar"), std::string::npos) << e.told;
  EXPECT_NE(e.told.find("Encerramento do processo "), std::string::npos) << e.told;
}

// The process can start no thread more: made so for real (the limit of
// processes of its user below what it runs; a root test process first takes
// the unprivileged user, whose limit binds it), or through the end's thread
// starter. False when the limit cannot be set here.
bool no_thread_by_limit() {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return false;
  try {
    std::thread([] {}).join();
    return false;
  } catch (const std::system_error&) {
    return true;
  }
}

bool no_thread_by_starter() {
  platform::detail::set_thread_start(
      [](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category(), "thread"); });
  return true;
}

// With no thread to be had, the end runs its steps on the calling thread,
// latest first, and keeps the program's status; a step past the end's
// deadline there is still cut at it and told, status 1.
TEST(ProgramEnd, WithNoThreadToBeHadTheStepsRunOnTheCallingThread) {
  struct Case {
    const char* how;
    bool (*no_thread)();
  };
  for (const Case& c : {Case{"limit", no_thread_by_limit}, Case{"starter", no_thread_by_starter}}) {
    SCOPED_TRACE(c.how);
    Ended e = in_child([&] {
      if (!c.no_thread()) {
        tell("sem limite;");
        std::_Exit(98);
      }
      platform::at_program_end("a", step_a);
      platform::at_program_end("b", step_b);
      platform::end_program(3);
    });
    if (e.status == 98) {
      std::cout << "[   INFO   ] " << c.how << ": the limit of threads cannot be set here" << std::endl;
      continue;
    }
    EXPECT_EQ(e.status, 3) << e.told;
    EXPECT_EQ(e.told, "b;a;");

    e = in_child([&] {
      if (!c.no_thread()) std::_Exit(98);
      platform::at_program_end("a gravacao final", [] {
        for (;;) ::pause();
      });
      platform::at_program_end("b", step_b);
      platform::end_program_by(std::chrono::steady_clock::now() + 300ms);
      platform::end_program(0);
    });
    EXPECT_EQ(e.status, 1) << e.told;
    EXPECT_EQ(e.told.rfind("b;", 0), 0u) << e.told;
    EXPECT_NE(e.told.find(": a gravacao final nao terminou em 1 s; encerrado sem esperar"), std::string::npos)
        << e.told;
  }
}

// A stop's watch whose line cannot be written (its stream held by a thread
// whose write waits, as a log whose disk or pipe stalls) still ends the
// process at its bound, a second after at most, status 1.
TEST(ProgramEnd, AStopsWatchEndsTheProcessThoughItsLineCannotBeWritten) {
  const Ended e = in_child(
      [] {
        std::atomic<bool> held{false};
        std::thread([&held] {
          ::flockfile(stderr);
          held.store(true);
          for (;;) std::this_thread::sleep_for(1s);
        }).detach();
        while (!held.load()) std::this_thread::sleep_for(1ms);
        static platform::StopWatch watch(200ms, [] { std::fprintf(stderr, "a parada passou do limite\n"); });
        watch.arm();
        for (;;) std::this_thread::sleep_for(1s);
      },
      30s);
  EXPECT_EQ(e.status, 1) << e.told;
}
