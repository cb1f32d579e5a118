// The background maintenance of each web process: a task that runs again
// after a pause until it is stopped, and the tasks the application starts
// with it (the SIA catalogue clean-up, the update check and the clean-up of
// idle staff sessions).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorvel::web {

// A task that runs `work` at once and then again `pause` after each run
// ended, on a thread of its own, until stopped. Failures of `work` are
// logged with `failure_text` and the loop goes on. A long `work` asks
// `periodic_stop_requested()` between its steps and ends early when true.
// A run the stop finds under way that then fails (its waits bounded, as the
// session purge's are) is the stop's cut: told in a line naming `what`, and
// in the program's status.
class PeriodicTask {
public:
  PeriodicTask(std::string thread_name, std::chrono::milliseconds pause, std::function<void()> work,
               std::string failure_text, std::string what = "");
  ~PeriodicTask();  // stop()
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  // Ends the pause at once and waits for a run in progress to finish, so no
  // thread of the task outlives it. Stopped from its own work, it only asks
  // the loop to end after that run (the thread then touches its own state
  // alone).
  void stop();
  // Asks the loop to end after the run in progress, without waiting for it
  // (a stop's first step; stop() waits for it later).
  void ask_to_stop();
  std::uint64_t runs() const;

  struct State;

private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// True on the thread of a periodic task that is being stopped (false on any
// other thread): a long run ends early at its next step.
bool periodic_stop_requested();

// The logger of the web process's own start, stop and periodic tasks.
inline constexpr const char* MAIN_LOG = "app.main";

inline constexpr std::chrono::seconds SIA_CATALOG_PAUSE{60};
inline constexpr std::chrono::seconds UPDATE_CHECK_PAUSE{900};
inline constexpr std::chrono::seconds SESSION_PURGE_PAUSE{3600};

// Puts `task` in `slot` under `m` (the start handlers).
void start_periodic(std::unique_ptr<PeriodicTask>& slot, std::mutex& m, std::unique_ptr<PeriodicTask> task);
// Takes the task out of `slot` under `m` and stops it (nothing when empty).
void stop_periodic(std::unique_ptr<PeriodicTask>& slot, std::mutex& m);
// Asks the task in `slot` to end after its run in progress (nothing when empty).
void ask_periodic_to_stop(std::unique_ptr<PeriodicTask>& slot, std::mutex& m);

// One pass of the SIA catalogue clean-up (a warning when some client failed).
void maintain_sia_catalogs();
// One pass of the update check.
void maintain_update_checks();
// One pass of the clean-up of staff sessions past the idle limit.
void purge_idle_sessions();

}  // namespace quorvel::web
