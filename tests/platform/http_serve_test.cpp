// `serve` as the program entry runs it: one process, or pre-forked worker
// processes on one port; both stop on SIGTERM. Each scenario runs in a
// death-test child so the signals never reach the test runner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "http_test_util.hpp"
#include "support/child_process.hpp"
#include "support/pg_test.hpp"

namespace http = quorvel::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using quorvel::testing::free_port;

// The options of a scenario's `serve` on a free loopback port.
http::ServeOptions serve_options(int workers) {
  http::ServeOptions options;
  options.host = "127.0.0.1";
  options.port = free_port();
  options.workers = workers;
  options.access_log = false;
  options.log_level = "warning";
  return options;
}

// SIGTERM and SIGINT blocked on the calling thread: they are for serve's waiter.
void block_stop_signals() {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
}

// Starts `serve`, talks to it from a helper thread, stops it with SIGTERM.
// Exit codes: 0 all good, 2 no answer, 3 wrong answer, 4 serve failed, 5 factory count.
[[noreturn]] void scenario(int workers) {
  auto dir = fs::temp_directory_path() / ("quorvel-serve-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  http::ServeOptions options = serve_options(workers);
  const pid_t parent = ::getpid();
  std::atomic<int> failure{0};

  std::thread client([&] {
    block_stop_signals();  // the signal is for serve's waiter
    bool answered = false;
    for (int attempt = 0; attempt < 200 && !answered; ++attempt) {
      try {
        quorvel::testing::RawConnection c(options.port);
        for (int i = 0; i < 3; ++i) {
          auto res = c.request("GET", "/pid");
          if (res.result_int() != 200 || (workers > 1 && std::stoi(res.body()) == parent)) failure = 3;
        }
        answered = true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(25ms);
      }
    }
    if (!answered) failure = 2;
    // Every worker records its build before the stop, or a worker still
    // starting when the signal lands would be counted as never built.
    for (int wait = 0; wait < 400; ++wait) {
      std::error_code ec;
      const auto built = std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator());
      if (built >= workers) break;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(parent, SIGTERM);
  });

  int rc = http::serve(options, [dir] {
    std::ofstream(dir / std::to_string(::getpid())) << "built";
    auto app = std::make_shared<http::Application>();
    app->router().get("/pid", [](http::Request&) { return http::Response::text(std::to_string(::getpid())); });
    return app;
  });
  client.join();
  std::size_t built = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  fs::remove_all(dir);
  if (rc != 0) std::_Exit(4);
  if (failure) std::_Exit(failure);
  if (built != static_cast<std::size_t>(workers)) std::_Exit(5);
  std::_Exit(0);
}

// Starts `serve` with a request that never ends and a short stop bound,
// sends it the request, stops it with SIGTERM once a worker holds it, and
// ends with `serve`'s status (the process whose stop was cut ends itself
// with status 1 before that, in the single process).
[[noreturn]] void cut_scenario(int workers) {
  auto dir = fs::temp_directory_path() / ("quorvel-serve-cut-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  http::ServeOptions options = serve_options(workers);
  options.shutdown_timeout = 300ms;
  options.stop_margin = 300ms;
  const pid_t parent = ::getpid();
  std::thread client([&] {
    block_stop_signals();
    std::thread([port = options.port] {
      for (int attempt = 0; attempt < 400; ++attempt) {
        try {
          quorvel::testing::RawConnection c(port);
          (void)c.request("GET", "/never");
          return;
        } catch (const std::exception&) {
          std::this_thread::sleep_for(25ms);
        }
      }
    }).detach();
    // the request is under way once its handler has marked it
    for (int wait = 0; wait < 2000 && !fs::exists(dir / "held"); ++wait) std::this_thread::sleep_for(10ms);
    ::kill(parent, SIGTERM);
  });
  const int rc = http::serve(options, [dir] {
    auto app = std::make_shared<http::Application>();
    app->router().get("/never", [dir](http::Request&) -> http::Response {
      std::ofstream(dir / "held") << ::getpid();
      while (true) std::this_thread::sleep_for(1s);
    });
    return app;
  });
  client.join();
  fs::remove_all(dir);
  std::_Exit(rc);
}

// The process's exit, once `serve` has returned, tears the logging library
// down and then waits on something that never ends (as a library's own exit
// step can wait on a database that does not answer). Registered before
// `serve` starts, so that it runs after the server's own exit steps.
void exit_that_hangs_once_the_log_is_gone() {
  spdlog::shutdown();
  for (;;) ::pause();
}

// Starts `serve` with a short stop bound, stops it with SIGTERM once it
// answers, and leaves by exit() with its status, standard output in `out`:
// the stop's watchdog ends that exit when it hangs.
[[noreturn]] void exit_hang_scenario(const fs::path& out) {
  const int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(log, STDOUT_FILENO);
  http::ServeOptions options = serve_options(1);
  options.shutdown_timeout = 300ms;
  options.stop_margin = 300ms;
  std::atexit(exit_that_hangs_once_the_log_is_gone);
  const pid_t parent = ::getpid();
  std::thread client([&] {
    block_stop_signals();
    for (int attempt = 0; attempt < 400; ++attempt) {
      try {
        quorvel::testing::RawConnection c(options.port);
        (void)c.request("GET", "/pid");
        break;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(25ms);
      }
    }
    ::kill(parent, SIGTERM);
  });
  const int rc = http::serve(options, [] {
    auto app = std::make_shared<http::Application>();
    app->router().get("/pid", [](http::Request&) { return http::Response::text(std::to_string(::getpid())); });
    return app;
  });
  client.join();
  std::exit(rc);
}

// The text of the file at `path`.
std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// True once `ok` holds of the log at `path` (within a busy machine's time).
bool log_shows(const fs::path& path, const std::function<bool(const std::string&)>& ok) {
  for (int wait = 0; wait < 600; ++wait) {
    if (ok(file_text(path))) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok(file_text(path));
}

// One GET on a new connection; false when the server gave no answer.
bool ask(int port, const std::string& target) {
  try {
    quorvel::testing::RawConnection c(port);
    (void)c.request("GET", target);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A folder of the test's own that its death-test child shares: made by the
// test and named to the child through the environment (the child runs the
// test's body again from its start, and finds it named there).
class SharedFolder {
public:
  SharedFolder() {
    if (const char* named = std::getenv(NAME)) {
      path_ = named;
      return;
    }
    own_.emplace();
    path_ = own_->path();
    named_.emplace(NAME, path_.c_str());
  }
  const fs::path& path() const { return path_; }

private:
  static constexpr const char* NAME = "QUORVEL_TEST_SERVE_FOLDER";
  std::optional<quorvel::testing::TempDir> own_;
  std::optional<quorvel::testing::ScopedEnv> named_;
  fs::path path_;
};

// What the leader of two pre-forked workers meets: the builds (numbered
// from 1 in the order the workers build their applications) that die as
// they build (SIGKILL, before they tell they serve: a replacement killed
// right after its fork), every one from `all_die_from` on included; `kills`
// asks of GET /morrer, which kills the served worker that takes it (a crash
// on a request, the kernel's OOM killer), each sent once the leader has said
// what it made of the one before; the lines awaited then, in order, and the
// builds made; and whether the program is stopped then (SIGTERM) or ends by
// itself. A build
// that dies waits first for a request answered (the first build then has
// told it serves).
struct Deaths {
  const char* name;
  std::set<int> dying;
  int all_die_from;  // 0: none
  int kills;
  std::chrono::milliseconds pause;
  std::vector<std::pair<std::string, std::size_t>> awaited;  // a line's text, how many of it
  bool stopped;
  int builds;  // made by the end (at least)
};

std::string build_file(const fs::path& folder, int k) { return (folder / ("build" + std::to_string(k))).string(); }

// The builds made, in `folder`.
int builds_made(const fs::path& folder) {
  int k = 0;
  while (fs::exists(build_file(folder, k + 1))) ++k;
  return k;
}

// The scenario of `d`, the log (standard output) in `folder`/log. Ends with
// serve's status, or 7 when a line awaited never came (the program is then
// stopped). A leader that never ends is ended by the alarm (SIGALRM).
[[noreturn]] void deaths_scenario(const fs::path& folder, const Deaths& d) {
  ::alarm(240);
  const fs::path out = folder / "log";
  const int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(log, STDOUT_FILENO);
  for (int k = 1; k <= 40; ++k) fs::remove(build_file(folder, k));
  fs::remove(folder / "answered");
  http::ServeOptions options = serve_options(2);
  options.replace_pause = d.pause;
  options.replace_pause_most = d.pause * 4;
  options.crash_loop_deaths = 3;
  const pid_t parent = ::getpid();
  std::atomic<bool> missing{false};
  std::thread client([&] {
    block_stop_signals();
    const auto replaced = [](const std::string& log) { return count_of(log, "substituido"); };
    for (int attempt = 0; attempt < 400 && !ask(options.port, "/pid"); ++attempt) std::this_thread::sleep_for(25ms);
    for (int i = 0; i < d.kills && !missing; ++i) {
      const std::size_t before = replaced(file_text(out));
      (void)ask(options.port, "/morrer");
      if (!log_shows(out, [&](const std::string& l) { return replaced(l) > before; })) missing = true;
      // the next ask finds a worker that serves
      for (int attempt = 0; attempt < 400 && !ask(options.port, "/pid"); ++attempt) std::this_thread::sleep_for(25ms);
    }
    for (const auto& [text, times] : d.awaited)
      if (!missing && !log_shows(out, [&](const std::string& l) { return count_of(l, text) >= times; })) missing = true;
    // the last replacement has built its application before the stop
    if (!missing && !log_shows(out, [&](const std::string&) { return builds_made(folder) >= d.builds; }))
      missing = true;
    if (d.stopped || missing) ::kill(parent, SIGTERM);
  });
  const int rc = http::serve(options, [folder, d] {
    int k = 1;
    while (k < 40 && ::open(build_file(folder, k).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) < 0) ++k;
    if (d.dying.count(k) || (d.all_die_from > 0 && k >= d.all_die_from)) {
      for (int wait = 0; wait < 6000 && !fs::exists(folder / "answered"); ++wait) std::this_thread::sleep_for(10ms);
      ::raise(SIGKILL);
    }
    auto app = std::make_shared<http::Application>();
    app->router().get("/pid", [folder](http::Request&) {
      std::ofstream(folder / "answered") << ::getpid();
      return http::Response::text(std::to_string(::getpid()));
    });
    app->router().get("/morrer", [](http::Request&) -> http::Response {
      ::raise(SIGKILL);
      for (;;) ::pause();
    });
    return app;
  });
  client.join();
  std::_Exit(missing ? 7 : rc);
}

}  // namespace

// The ports a test asks for all differ and are free to bind, though the kernel
// may give a released port again.
TEST(FreePort, NeverGivesAProcessThePortTwiceAndEachCanBeBound) {
  std::set<int> ports;
  for (int i = 0; i < 200; ++i) {
    const int port = free_port();
    EXPECT_TRUE(ports.insert(port).second) << "port " << port << " given twice";
    boost::asio::io_context ioc;
    boost::system::error_code error;
    boost::asio::ip::tcp::acceptor a(ioc);
    a.open(boost::asio::ip::tcp::v4());
    a.bind({boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}, error);
    EXPECT_FALSE(error) << "port " << port << ": " << error.message();
  }
}

TEST(FreePort, APortDrawnAgainIsNotGivenAgain) {
  // Ports no draw of the kernel gives (below its outgoing range), drawn as a
  // kernel that hands a released port out again would.
  const std::vector<int> draws{20017, 20017, 20017, 20018};
  std::size_t next = 0;
  const auto draw = [&] { return draws.at(next++); };
  EXPECT_EQ(quorvel::testing::detail::distinct_port(draw), 20017);
  EXPECT_EQ(quorvel::testing::detail::distinct_port(draw), 20018);
  EXPECT_EQ(next, 4u);
}

TEST(HttpServe, SingleProcessStopsOnSigterm) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(scenario(1), ::testing::ExitedWithCode(0), "");
}

TEST(HttpServe, PreforkedWorkersEachBuildTheirApplicationAndStopOnSigterm) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(scenario(3), ::testing::ExitedWithCode(0), "");
}

TEST(HttpServe, UnusablePortFailsWithStatusOne) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  http::ServeOptions options;
  options.port = taken.local_endpoint().port();
  options.access_log = false;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(http::serve(options, [] { return std::make_shared<http::Application>(); }), 1);
  options.workers = 2;
  EXPECT_EQ(http::serve(options, [] { return std::make_shared<http::Application>(); }), 1);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Falha ao iniciar o servidor HTTP"), std::string::npos) << err;
}

// A stop cut short by its bound (a request that never ends) tells it in the
// program's status, 1, whether one process serves or pre-forked workers do.
TEST(HttpServe, AStopCutShortByItsBoundEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int workers : {1, 2}) {
    SCOPED_TRACE(workers);
    EXPECT_EXIT(cut_scenario(workers), ::testing::ExitedWithCode(1), "");
  }
}

// A process whose exit hangs after the logging library is gone is ended by
// its stop's watchdog with status 1 and the line of its cut stop, never by a
// crash of the watchdog logging into a library torn down.
TEST(HttpServe, AnExitThatHangsPastTheStopsBoundEndsWithStatusOneAndItsLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SharedFolder folder;
  const fs::path out = folder.path() / "log";
  EXPECT_EXIT(exit_hang_scenario(out), ::testing::ExitedWithCode(1), "");
  const std::string log = file_text(out);
  EXPECT_NE(log.find("passou de 0 s: encerrado sem esperar o que ainda corria"), std::string::npos) << log;
}

// Every worker that dies is replaced, each time said in a line. One that
// told its leader it serves is replaced at once, however young (the leader
// tells the two kinds apart by that word, never by a worker's time alive),
// while fewer than five replaced workers died within a minute; past that,
// and for one that died before it served (a replacement killed as soon as
// it was forked included), after a pause that doubles with each such death,
// the program kept at its two workers.
TEST(HttpServe, EveryDeadWorkerIsReplacedAtOnceOrAfterAPauseThatGrowsEachTimeSaid) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SharedFolder folder;
  const std::vector<Deaths> cases{
      {"served workers dying at every request",
       {},
       0,
       6,
       20ms,
       {{"substituido pelo processo", 6},
        {"nao e substituido de imediato: 5 processos substituidos terminaram em menos de 60 s; sera substituido em "
         "0.02 s; o servidor segue com 1 de 2 processos",
         1}},
       true,
       8},
      {"a first worker dying before it serves",
       {2},
       0,
       0,
       20ms,
       {{"substituido pelo processo", 1},
        {"terminou antes de atender: sera substituido em 0.02 s; o servidor segue com 1 de 2 processos (1 de 3 "
         "seguidos sem atender)",
         1}},
       true,
       3},
      {"replacements killed as they start",
       {3, 4},
       0,
       1,
       20ms,
       {{"substituido pelo processo", 3},
        {"terminou antes de atender: sera substituido em 0.02 s; o servidor segue com 1 de 2 processos", 1},
        {"terminou antes de atender: sera substituido em 0.04 s; o servidor segue com 1 de 2 processos", 1}},
       true,
       5},
  };
  for (const Deaths& d : cases) {
    SCOPED_TRACE(d.name);
    EXPECT_EXIT(deaths_scenario(folder.path(), d), ::testing::ExitedWithCode(0), "");
    const std::string log = file_text(folder.path() / "log");
    for (const auto& [text, times] : d.awaited) EXPECT_EQ(count_of(log, text), times) << text << "\n" << log;
    EXPECT_EQ(count_of(log, "nao e substituido;"), 0u) << log;
    // every worker that died was made again
    EXPECT_EQ(builds_made(folder.path()), d.builds) << log;
  }
}

// Workers that keep dying before they serve end the program: its line,
// status 1, the worker that served stopped with it. A stop while the
// leader waits out a pause ends the program at once, no worker started.
TEST(HttpServe, ACrashLoopEndsTheProgramWithItsLineAndAStopEndsAPauseAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SharedFolder folder;
  const Deaths loop{"crash loop", {}, 2, 0, 20ms, {{"Servidor HTTP encerrado", 1}}, false, 4};
  EXPECT_EXIT(deaths_scenario(folder.path(), loop), ::testing::ExitedWithCode(1), "");
  std::string log = file_text(folder.path() / "log");
  EXPECT_EQ(count_of(log, "Servidor HTTP encerrado: 3 processos de trabalho seguidos nao chegaram a atender (o "
                          "ultimo: o processo "),
            1u)
      << log;
  // a worker's word that it serves may be read after the first death, which it then does not follow
  EXPECT_GE(count_of(log, "terminou antes de atender: sera substituido em"), 2u) << log;
  EXPECT_GE(builds_made(folder.path()), 4) << log;

  const Deaths paused{"stop in a pause", {2}, 0, 0, 3600s, {{"sera substituido em 3600 s", 1}}, true, 2};
  EXPECT_EXIT(deaths_scenario(folder.path(), paused), ::testing::ExitedWithCode(0), "");
  log = file_text(folder.path() / "log");
  EXPECT_EQ(count_of(log, "substituido pelo processo"), 0u) << log;
  EXPECT_EQ(builds_made(folder.path()), 2) << log;
}
