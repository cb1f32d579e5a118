// The program's entry to the server: one process, or pre-forked worker
// processes sharing one listening socket, until SIGINT/SIGTERM.
#include "platform/http_server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <spdlog/spdlog.h>

#include "platform/http_router.hpp"
#include "platform/program_end.hpp"
#include "platform/stop_watch.hpp"

namespace quorvel::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

void set_log_level(const std::string& name) {
  auto level = spdlog::level::from_str(name);
  // from_str gives "off" for unknown names; keep logging in that case.
  if (level == spdlog::level::off && name != "off") level = spdlog::level::info;
  spdlog::set_level(level);
}

// Who has the process's end: nobody yet, its exit (the static objects,
// the logging library's among them, are being destroyed) or the stop's
// watchdog (writing its line, then _exit). The first one holds it: the
// watchdog never logs through a library being torn down, and an exit never
// destroys the library under the watchdog's line.
enum class Ending : int { none, exit, watchdog };

// What the process's end leaves before the watchdog's bound: its own line of
// a step cut short is written well before the watchdog would write its own.
constexpr std::chrono::seconds END_BEFORE_WATCHDOG{1};
std::atomic<int> g_ending{static_cast<int>(Ending::none)};

bool take_the_end(Ending who) {
  int none = static_cast<int>(Ending::none);
  return g_ending.compare_exchange_strong(none, static_cast<int>(who));
}

// Lines of the stop's own threads being written through the logging
// library now: the process's end waits for them before it goes on.
std::atomic<int> g_lines_in_flight{0};

// The first step of the process's end (registered after the logging
// library's objects were made, so run before they go): a watchdog already
// writing its line ends the process itself within a second; a line of the
// stop in flight is let finish.
void exit_begins() {
  if (!take_the_end(Ending::exit)) {
    for (;;) ::pause();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (g_lines_in_flight.load() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The watchdog's line written straight to the log's descriptor, as the
// logging library would have, once the process's exit has begun to destroy
// that library.
void write_line_alone(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[40];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S.000] [error] ", &local);
  const std::string line = std::string(stamp, n) + text + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

// A line of the stop's signal thread, safe at any moment: through the
// logging library while the process's end has not begun, else left out
// (the end's own lines tell the stop).
template <typename Write>
void stop_line(Write write) {
  g_lines_in_flight.fetch_add(1);
  if (g_ending.load() == static_cast<int>(Ending::none)) {
    try {
      write();
    } catch (...) {
      // A line that cannot be written never holds the stop.
    }
  }
  g_lines_in_flight.fetch_sub(1);
}

// SIGINT and SIGTERM taken over before the server starts (a signal that
// comes while it starts is kept), waited for once it serves, without
// blocking them for the rest of the process. They are taken on a thread of
// their own, which the first one also makes the stop's watchdog: once
// `bound` has passed since it came, the process ends (_exit, status 1)
// whatever its other threads are doing (a handler that never returns, an
// exit that hangs), so that a stop asked by anyone (the leader, its death
// through the parent-death signal, an operator) always ends. Never
// destroyed: it outlives the serving code, through the process's exit.
class StopSignal {
public:
  explicit StopSignal(std::chrono::milliseconds bound) : state_(new State(bound)) {
    static const bool exit_watched = (platform::at_program_end("o fim das linhas da parada", exit_begins), true);
    (void)exit_watched;
    state_->signals.async_wait([s = state_](error_code ec, int signo) {
      if (ec) return;
      stop_line([signo] { spdlog::info("Sinal {} recebido; encerrando o servidor HTTP", signo); });
      std::lock_guard lock(s->mutex);
      s->signalled = true;
      s->came.notify_all();
    });
    std::thread([s = state_] {
      pthread_setname_np(pthread_self(), "quorvel-parada");
      s->ioc.run();  // until the first signal has been handled
      std::this_thread::sleep_for(s->bound);
      end_overdue(s->bound);
    }).detach();
  }
  void wait() {
    std::unique_lock lock(state_->mutex);
    state_->came.wait(lock, [&] { return state_->signalled; });
  }

private:
  struct State {
    explicit State(std::chrono::milliseconds bound) : bound(bound), signals(ioc, SIGINT, SIGTERM) {}
    std::chrono::milliseconds bound;
    asio::io_context ioc;
    asio::signal_set signals;
    std::mutex mutex;
    std::condition_variable came;
    bool signalled = false;
  };

  // The stop's bound is over: its line, written by a thread of its own so
  // that a log that cannot be written (a full pipe) never holds the end
  // up, then the end. While the process's exit destroys the logging
  // library, the line goes straight to the log's descriptor.
  [[noreturn]] static void end_overdue(std::chrono::milliseconds bound) {
    const std::string text = "Parada do processo " + std::to_string(::getpid()) + " passou de " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                             " s: encerrado sem esperar o que ainda corria";
    struct Overdue {
      std::string text;
      bool through_the_log;
    };
    // On this frame until the exit: exit_after_line never returns.
    const Overdue overdue{text, take_the_end(Ending::watchdog)};
    platform::exit_after_line(
        [](const void* context) {
          const auto& o = *static_cast<const Overdue*>(context);
          if (o.through_the_log) {
            spdlog::error("{}", o.text);
            spdlog::default_logger()->flush();
          } else {
            write_line_alone(o.text);
          }
        },
        &overdue, 1);
  }

  State* state_;
};

// A worker tells its leader it serves (its listener taken, its first
// connection may come) by writing its pid into the leader's pipe, one
// record at once (a pipe keeps writes of PIPE_BUF bytes whole).
void tell_serving(int serving_fd) {
  if (serving_fd < 0) return;
  const pid_t self = ::getpid();
  (void)!::write(serving_fd, &self, sizeof self);
  ::close(serving_fd);
}

int serve_here(const ServeOptions& options, const AppFactory& factory, int listening_fd, int serving_fd = -1) {
  std::shared_ptr<Application> app;
  try {
    app = factory ? factory() : std::make_shared<Application>();
  } catch (const std::exception& e) {
    std::cerr << "Falha ao montar a aplicacao: " << e.what() << std::endl;
    return 1;
  }
  if (!app) {
    std::cerr << "Falha ao montar a aplicacao: nenhuma aplicacao" << std::endl;
    return 1;
  }
  StopSignal stop_signal(options.shutdown_timeout + options.stop_margin);
  // The process ends with its server: its stop bounds every wait of the process.
  ServeOptions here = options;
  here.stop_bounds_every_wait = true;
  Server server(app, here);
  try {
    if (listening_fd >= 0) {
      server.start_on(listening_fd);
    } else {
      server.start();
    }
  } catch (const std::exception& e) {
    std::cerr << "Falha ao iniciar o servidor HTTP: " << e.what() << std::endl;
    return 1;
  }
  tell_serving(serving_fd);
  spdlog::info("Servidor HTTP em http://{}:{} (pid {})", options.host, server.port(), ::getpid());
  stop_signal.wait();
  const auto stop_began = std::chrono::steady_clock::now();
  server.stop();
  // The process's end after the stop keeps a margin before the watchdog's.
  platform::end_program_by(stop_began + options.shutdown_timeout + options.stop_margin - END_BEFORE_WATCHDOG);
  // A stop that cut anything says so in its status too.
  return platform::stop_cut_anything() ? 1 : 0;
}

int bind_listener(const ServeOptions& options, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string host = options.host.empty() ? "0.0.0.0" : options.host;
  std::string port = std::to_string(options.port);
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || !found) {
    error = "endereco invalido para o servidor HTTP: " + host + " (" + gai_strerror(rc) + ")";
    return -1;
  }
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    error = "nao foi possivel escutar em " + host + ":" + port + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

struct Child {
  pid_t pid;
  bool serving = false;  // it told it serves
};

// A served worker's death is replaced at once unless the workers so
// replaced died REPLACED_AT_MOST times within REPLACED_WITHIN (a worker that
// dies at every request): that burst's deaths are quick ones, replaced
// after their pause. Quick deaths count towards the pause until CALM has
// passed since the last paused replacement was due.
constexpr std::size_t REPLACED_AT_MOST = 5;
constexpr std::chrono::seconds REPLACED_WITHIN{60};
constexpr std::chrono::seconds CALM{60};

using Clock = std::chrono::steady_clock;

// The pids the workers told they serve, read without waiting; whether a
// worker not known to serve before told it now.
bool read_serving(int fd, std::vector<Child>& children) {
  bool news = false;
  pid_t told[64];
  for (ssize_t n; (n = ::read(fd, told, sizeof told)) > 0;) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(pid_t); ++i)
      for (auto& c : children)
        if (c.pid == told[i] && !c.serving) c.serving = news = true;
  }
  return news;
}

// A worker ends with the process that started it: the parent's death (a
// SIGKILL leaves it no time to stop its workers) sends it SIGTERM, so that it
// stops as if asked and gives up the port; a parent gone before that is
// asked for is seen at once.
pid_t spawn_worker(const ServeOptions& options, const AppFactory& factory, int fd, const int serving[2],
                   const sigset_t& original) {
  std::fflush(nullptr);  // buffered output must not be written again by the child
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) std::_Exit(1);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::pthread_sigmask(SIG_SETMASK, &original, nullptr);
    ::close(serving[0]);
    // Never back into the caller: it belongs to the parent.
    platform::end_program(serve_here(options, factory, fd, serving[1]));
  }
  return pid;
}

// A pause as the leader's lines give it, in seconds ("1", "0.05").
std::string seconds_text(std::chrono::milliseconds pause) {
  return fmt::format("{:g}", static_cast<double>(pause.count()) / 1000.0);
}

// The leader of the pre-forked workers: it keeps `options.workers` of them
// running, replacing each one that dies, until it is stopped or its workers
// keep dying before they serve.
class Leader {
public:
  Leader(const ServeOptions& options, const AppFactory& factory, int fd, const int serving[2], const sigset_t& original)
      : options_(options), factory_(factory), fd_(fd), serving_{serving[0], serving[1]}, original_(original) {}

  void start() {
    for (int i = 0; i < options_.workers && !stopping_; ++i) {
      const pid_t pid = spawn();
      if (pid > 0) {
        children_.push_back({pid});
        continue;
      }
      const std::string error = std::strerror(errno);
      spdlog::error("Falha ao criar processo de trabalho: {}", error);
      replace_unserved(0, "falha ao criar processo: " + error);
    }
    spdlog::info("Servidor HTTP com {} processos em http://{}:{}", children_.size(), options_.host, options_.port);
  }

  // Until every worker has ended after a stop (asked, or the crash loop's).
  int run(const sigset_t& wanted) {
    while (!children_.empty() || (!stopping_ && !due_.empty())) {
      const timespec wait = next_wait();
      siginfo_t info{};
      const int signo = ::sigtimedwait(&wanted, &info, &wait);
      if ((signo == SIGINT || signo == SIGTERM) && !stopping_) begin_stop(signo);
      // Read before the deaths: a worker that told it serves and then died
      // is known as one that served.
      if (read_serving(serving_[0], children_)) unserved_in_a_row_ = 0;
      reap();
      if (!stopping_) start_due();
      if (stopping_ && Clock::now() > deadline_) {
        for (auto& c : children_) ::kill(c.pid, SIGKILL);
        deadline_ = Clock::time_point::max();
      }
    }
    // A worker that had to be cut short in the stop (its own bound ended it,
    // status 1, or the leader killed it) makes the program's status 1, as a
    // single process's own cut does; so does the crash loop.
    return crash_loop_ || cut_ ? 1 : 0;
  }

private:
  // A worker to start once its pause is over, in the place of `replaces`
  // (0: one whose fork failed).
  struct Due {
    Clock::time_point at;
    pid_t replaces;
  };

  pid_t spawn() { return spawn_worker(options_, factory_, fd_, serving_, original_); }

  // The leader wakes at least every second, and when the next pause ends.
  timespec next_wait() const {
    auto wait = std::chrono::nanoseconds(std::chrono::seconds(1));
    if (!stopping_) {
      const auto now = Clock::now();
      for (const Due& d : due_) wait = std::min(wait, std::max<std::chrono::nanoseconds>(d.at - now, {}));
    }
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(wait);
    return timespec{static_cast<time_t>(whole.count()), static_cast<long>((wait - whole).count())};
  }

  // A stop ends every pause at once: no worker is started after it.
  void begin_stop(int signo) {
    stopping_ = true;
    due_.clear();
    deadline_ = Clock::now() + stop_bound(options_);
    for (auto& c : children_) ::kill(c.pid, signo);
  }

  void reap() {
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      auto it = std::find_if(children_.begin(), children_.end(), [&](const Child& c) { return c.pid == pid; });
      if (it == children_.end()) continue;
      const bool served = it->serving;
      children_.erase(it);
      if (stopping_) {
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) cut_ = true;
        continue;
      }
      spdlog::error("Processo de trabalho {} terminou inesperadamente (estado {})", pid, status);
      if (served) replace_served(pid);
      else replace_unserved(pid, fmt::format("o processo {} terminou com estado {}", pid, status));
    }
  }

  // The pause before the replacement of a quick death.
  std::chrono::milliseconds quick_pause(Clock::time_point now) {
    if (quick_ > 0 && now - last_due_ > CALM) quick_ = 0;
    ++quick_;
    auto pause = options_.replace_pause;
    for (int i = 1; i < quick_ && pause < options_.replace_pause_most; ++i) pause *= 2;
    pause = std::min(pause, options_.replace_pause_most);
    last_due_ = now + pause;
    return pause;
  }

  void replace_served(pid_t pid) {
    const auto now = Clock::now();
    while (!replaced_.empty() && now - replaced_.front() > REPLACED_WITHIN) replaced_.pop_front();
    const std::size_t burst = replaced_.size();
    replaced_.push_back(now);
    if (burst < REPLACED_AT_MOST) {
      start_in_place_of(pid);
      return;
    }
    const auto pause = quick_pause(now);
    due_.push_back({now + pause, pid});
    spdlog::warn("Processo de trabalho {} nao e substituido de imediato: {} processos substituidos terminaram em "
                 "menos de {} s; sera substituido em {} s; o servidor segue com {} de {} processos",
                 pid, burst, REPLACED_WITHIN.count(), seconds_text(pause), children_.size(), options_.workers);
  }

  // A worker that never served (or could not be made) is replaced after its
  // pause, until too many in a row end the program.
  void replace_unserved(pid_t pid, const std::string& cause) {
    ++unserved_in_a_row_;
    if (unserved_in_a_row_ >= options_.crash_loop_deaths) {
      spdlog::error("Servidor HTTP encerrado: {} processos de trabalho seguidos nao chegaram a atender (o ultimo: "
                    "{}); o servidor nao consegue manter seus processos",
                    unserved_in_a_row_, cause);
      crash_loop_ = true;
      begin_stop(SIGTERM);
      return;
    }
    const auto now = Clock::now();
    const auto pause = quick_pause(now);
    due_.push_back({now + pause, pid});
    if (pid > 0)
      spdlog::warn("Processo de trabalho {} terminou antes de atender: sera substituido em {} s; o servidor segue "
                   "com {} de {} processos ({} de {} seguidos sem atender)",
                   pid, seconds_text(pause), children_.size(), options_.workers, unserved_in_a_row_,
                   options_.crash_loop_deaths);
    else
      spdlog::warn("Processo de trabalho nao criado: nova tentativa em {} s; o servidor segue com {} de {} processos "
                   "({} de {} seguidos sem atender)",
                   seconds_text(pause), children_.size(), options_.workers, unserved_in_a_row_,
                   options_.crash_loop_deaths);
  }

  // A worker in the place of `replaces` (0: one whose fork failed), now.
  void start_in_place_of(pid_t replaces) {
    const pid_t again = spawn();
    if (again < 0) {
      const std::string error = std::strerror(errno);
      spdlog::error("Falha ao criar processo de trabalho: {}", error);
      replace_unserved(0, "falha ao criar processo: " + error);
      return;
    }
    children_.push_back({again});
    if (replaces > 0) spdlog::warn("Processo de trabalho {} substituido pelo processo {}", replaces, again);
    else spdlog::warn("Processo de trabalho {} criado no lugar do que faltava", again);
  }

  void start_due() {
    const auto now = Clock::now();
    std::vector<Due> ready;
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->at <= now) {
        ready.push_back(*it);
        it = due_.erase(it);
      } else {
        ++it;
      }
    }
    for (const Due& d : ready) {
      if (stopping_) return;
      start_in_place_of(d.replaces);
    }
  }

  const ServeOptions& options_;
  const AppFactory& factory_;
  int fd_;
  int serving_[2];
  sigset_t original_;
  std::vector<Child> children_;
  std::vector<Due> due_;
  std::deque<Clock::time_point> replaced_;  // when served workers were replaced
  int quick_ = 0;                           // quick deaths since the last calm
  Clock::time_point last_due_{};            // when the last paused replacement was due
  int unserved_in_a_row_ = 0;
  bool stopping_ = false;
  bool crash_loop_ = false;
  bool cut_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
};

int serve_workers(const ServeOptions& options, const AppFactory& factory) {
  std::string error;
  int fd = bind_listener(options, error);
  if (fd < 0) {
    std::cerr << "Falha ao iniciar o servidor HTTP: " << error << std::endl;
    return 1;
  }
  // The parent waits for signals synchronously; children restore the mask at once.
  sigset_t wanted, original;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &wanted, &original);

  // The workers tell here that they serve.
  int serving[2] = {-1, -1};
  if (::pipe2(serving, O_CLOEXEC) != 0 || ::fcntl(serving[0], F_SETFL, O_NONBLOCK) != 0) {
    std::cerr << "Falha ao iniciar o servidor HTTP: " << std::strerror(errno) << std::endl;
    ::close(fd);
    ::pthread_sigmask(SIG_SETMASK, &original, nullptr);
    return 1;
  }
  Leader leader(options, factory, fd, serving, original);
  leader.start();
  const int status = leader.run(wanted);
  ::close(fd);
  ::close(serving[0]);
  ::close(serving[1]);
  ::pthread_sigmask(SIG_SETMASK, &original, nullptr);
  return status;
}

}  // namespace

std::uint64_t raise_open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return files.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(files.rlim_cur);
}

int serve(const ServeOptions& options, const AppFactory& factory) {
  set_log_level(options.log_level);
  const auto files = raise_open_file_limit();
  spdlog::info("Limite de arquivos abertos: {}", files);
  if (options.workers > 1) return serve_workers(options, factory);
  return serve_here(options, factory, -1);
}

}  // namespace quorvel::http

