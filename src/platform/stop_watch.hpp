// The watch over a program's stop: once armed (by the stop's signal, from
// its handler, or by the program when it begins to leave by itself), a
// thread of its own counts the stop's bound; past it, it has the program say
// what its stop left undone and ends the process (status 1), whatever the
// stop's steps are waiting on (a database that does not answer, a peer that
// holds a thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

namespace quorvel::platform {

class StopWatch {
public:
  // `tell` writes the line of a stop cut short (it runs on the watch's
  // thread while the stop's steps still run: it reads no lock they hold).
  StopWatch(std::chrono::milliseconds bound, std::function<void()> tell);
  // Disarms the watch (the stop ended in time) and joins its thread.
  ~StopWatch();
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

  // The stop begins; the first call counts (safe inside a signal handler).
  void arm() noexcept;
  // When the bound ends: counted from the arming, or from now when not armed yet.
  std::chrono::steady_clock::time_point deadline() const;
  std::chrono::milliseconds bound() const { return bound_; }

private:
  void watch();

  std::chrono::milliseconds bound_;
  std::function<void()> tell_;
  int fds_[2] = {-1, -1};
  std::atomic<std::chrono::steady_clock::rep> began_{0};
  std::thread thread_;
};

// What a program's stop cut: each cut is told in its own line where it is
// made (a connection closed under its answer, a pass left undone, a
// statement cancelled), and noted here, so that the program's status says
// it (1). Safe from any thread.
void note_stop_cut() noexcept;
bool stop_cut_anything() noexcept;

// The end of the stop's step the process is in, which every wait of the
// process keeps (a database wait takes it as a bound of its own, whatever
// its thread's bounds): set by the stop of a process that ends after it,
// moved on from step to step, nothing outside a stop.
void bound_waits_by(std::optional<std::chrono::steady_clock::time_point> end) noexcept;
std::optional<std::chrono::steady_clock::time_point> waits_bound_by_stop() noexcept;
// A wait that end ended (not its own deadline): counted, so that the step
// of the stop that set it says how many it cut.
void note_wait_ended_by_stop() noexcept;
std::uint64_t waits_ended_by_stop() noexcept;

}  // namespace quorvel::platform
