/*
 * Bounds a program's stop with a thread that sleeps in poll on a pipe: one byte starts the
 * countdown, another ends the thread, and a poll that times out has the process say its last line
 * and exit. The rest is process-wide atomic state, through which threads record a cut, publish or
 * read the end that waits must keep, and count the waits it ended, with no lock.
 */
#include "platform/stop_watch.hpp"

#include "platform/program_end.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

namespace quorvel::platform {

namespace {
std::atomic<bool> g_stop_cut{false};
}  // namespace

void note_stop_cut() noexcept { g_stop_cut.store(true); }
bool stop_cut_anything() noexcept { return g_stop_cut.load(); }

namespace {
std::atomic<std::chrono::steady_clock::rep> g_waits_end{0};  // 0: none
}  // namespace

void bound_waits_by(std::optional<std::chrono::steady_clock::time_point> end) noexcept {
  // Zero stands for no bound, so a time point whose count is zero or negative is stored as 1 and
  // still reads as a bound.
  g_waits_end.store(end ? std::max<std::chrono::steady_clock::rep>(1, end->time_since_epoch().count()) : 0);
}

namespace {
std::atomic<std::uint64_t> g_waits_ended{0};
}  // namespace

void note_wait_ended_by_stop() noexcept { g_waits_ended.fetch_add(1); }
std::uint64_t waits_ended_by_stop() noexcept { return g_waits_ended.load(); }

std::optional<std::chrono::steady_clock::time_point> waits_bound_by_stop() noexcept {
  const auto at = g_waits_end.load();
  if (at == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
}

StopWatch::StopWatch(std::chrono::milliseconds bound, std::function<void()> tell)
    : bound_(bound), tell_(std::move(tell)) {
  if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  // No signal reaches the watch's thread: the program's own threads take them.
  sigset_t all, before;
  sigfillset(&all);
  // A new thread inherits its creator's signal mask, so the mask is set before the thread starts
  // and put back after.
  pthread_sigmask(SIG_BLOCK, &all, &before);
  thread_ = std::thread([this] { watch(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

StopWatch::~StopWatch() {
  (void)!::write(fds_[1], "d", 1);
  // The read end stays open until the join, as the thread polls it up to then.
  thread_.join();
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void StopWatch::arm() noexcept { (void)!::write(fds_[1], "s", 1); }

std::chrono::steady_clock::time_point StopWatch::deadline() const {
  // Zero also covers an arming byte the thread has not read yet; until then each call gives a
  // later deadline.
  const auto began = began_.load();
  const auto from = began == 0 ? std::chrono::steady_clock::now()
                               : std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(began));
  return from + bound_;
}

void StopWatch::watch() {
  ::pthread_setname_np(::pthread_self(), "stop-watch");
  std::optional<std::chrono::steady_clock::time_point> end;
  for (;;) {
    int ms = -1;
    if (end) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of waking early; an end already past
      // gives 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - std::chrono::steady_clock::now());
      ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    }
    pollfd p{fds_[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, ms);
    if (ready == 0) {
      // The line, then the end: the end never waits on the line past its
      // own bound (a log that cannot be written, a stream another thread
      // holds while its write waits).
      exit_after_line(
          [](const void* watch) {
            static_cast<const StopWatch*>(watch)->tell_();
            std::fflush(nullptr);
          },
          this, 1);
    }
    char byte = 0;
    // After an interrupted poll the time left is worked out anew from the fixed end, so retries do
    // not lengthen the bound.
    if (ready < 0 || ::read(fds_[0], &byte, 1) != 1) continue;
    if (byte == 'd') return;
    if (!end) {
      const auto now = std::chrono::steady_clock::now();
      began_.store(now.time_since_epoch().count());
      end = now + bound_;
    }
  }
}

}  // namespace quorvel::platform
