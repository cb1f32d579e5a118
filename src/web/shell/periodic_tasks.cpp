/*
 * Runs a piece of work repeatedly on its own thread, pausing between runs, until a stop is asked
 * for. The task object and its thread share one state: the stop flag is set there and the
 * condition variable woken, which cuts a pause short, while work under way sees the flag through a
 * thread-local pointer. The slot functions guard the owning pointer with the caller's mutex, and
 * the maintenance passes at the end are plain functions fit to be such work.
 */
#include "web/shell/periodic_tasks.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "auth/server_sessions.hpp"
#include "common/text.hpp"
#include "db/error_text.hpp"
#include "platform/join.hpp"
#include "platform/log.hpp"
#include "platform/stop_watch.hpp"
#include "web/shell/services.hpp"

namespace quorvel::web {

// Held by shared_ptr from both the task and its thread, so a thread let go from its own work still
// has a valid state after the task object is gone.
struct PeriodicTask::State {
  std::chrono::milliseconds pause;
  std::function<void()> work;
  std::string failure_text;
  std::string what;
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> runs{0};
};

namespace {

// The state of the task whose loop runs on this thread.
thread_local const PeriodicTask::State* tl_task = nullptr;

void periodic_loop(const std::shared_ptr<PeriodicTask::State>& s) {
  tl_task = s.get();
  while (!s->stopping.load()) {
    try {
      s->work();
    } catch (const std::exception& e) {
      // The same exception means two things: during a stop it is work cut short, otherwise a real
      // failure of the pass.
      if (s->stopping.load()) {
        // The stop came while the pass ran and the pass gave up: the stop
        // leaves its work undone, and says so.
        platform::note_stop_cut();
        log::channel(MAIN_LOG)->warn("Parada: {} em andamento nao terminou ({}); fica para o proximo inicio.",
                                     s->what, e.what());
      } else if (!db::put_off_by_outage(e)) {
        // The own database away is told once by the process's outage notice.
        log::error_with_trace(*log::channel(MAIN_LOG), e, "{}", s->failure_text);
      }
    } catch (...) {
      log::channel(MAIN_LOG)->error("{}", s->failure_text);
    }
    // Failed runs count too, since the catches above fall through to here.
    s->runs.fetch_add(1);
    std::unique_lock lock(s->mutex);
    // The predicate ignores spurious wakeups and returns at once when the stop came during the
    // work.
    s->wake.wait_for(lock, s->pause, [&] { return s->stopping.load(); });
  }
  tl_task = nullptr;
}

}  // namespace

bool periodic_stop_requested() { return tl_task != nullptr && tl_task->stopping.load(); }

PeriodicTask::PeriodicTask(std::string thread_name, std::chrono::milliseconds pause, std::function<void()> work,
                           std::string failure_text, std::string what)
    : state_(std::make_shared<State>()) {
  // The name is copied here because it is moved into the thread's lambda below.
  state_->what = what.empty() ? thread_name : std::move(what);
  state_->pause = pause;
  state_->work = std::move(work);
  state_->failure_text = std::move(failure_text);
  // Started last, once the state is filled in, because the loop reads it without a lock.
  thread_ = std::thread([s = state_, name = std::move(thread_name)] {
    // Linux takes at most 15 characters plus the terminator and rejects a longer name whole.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    periodic_loop(s);
  });
}

PeriodicTask::~PeriodicTask() { stop(); }

std::uint64_t PeriodicTask::runs() const { return state_->runs.load(); }

void PeriodicTask::ask_to_stop() {
  {
    // Without the lock, the flag could change between the loop's check and its wait; the notify
    // would be lost and a 3600 s pause would run to its end.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
}

void PeriodicTask::stop() {
  if (!thread_.joinable()) return;  // stopped before
  ask_to_stop();
  // From its own work the thread is let go: its loop ends once that work
  // returns, touching nothing but the state it shares.
  platform::join_unless_own(thread_);
}

void start_periodic(std::unique_ptr<PeriodicTask>& slot, std::mutex& m, std::unique_ptr<PeriodicTask> task) {
  std::lock_guard lock(m);
  slot = std::move(task);
}

void stop_periodic(std::unique_ptr<PeriodicTask>& slot, std::mutex& m) {
  std::unique_ptr<PeriodicTask> task;
  {
    std::lock_guard lock(m);
    // Moved out first so that the wait for the thread happens without holding the mutex.
    task = std::move(slot);
  }
  if (task) task->stop();
}

void ask_periodic_to_stop(std::unique_ptr<PeriodicTask>& slot, std::mutex& m) {
  std::lock_guard lock(m);
  if (slot) slot->ask_to_stop();
}

void maintain_sia_catalogs() {
  auto& clean = services().limpar_catalogos;
  if (!clean) return;
  json result = clean();
  // A result that is not an object, or has no usable number in falhas, counts as 0 and logs
  // nothing.
  long long falhas = result.is_object() ? common::whole_number(result.value("falhas", json(0))).value_or(0) : 0;
  if (falhas != 0) log::channel(MAIN_LOG)->warn("Limpeza de catalogos SIA com falhas: {}", falhas);
}

void maintain_update_checks() {
  if (auto& check = services().check_update_daily) check();
}

void purge_idle_sessions() {
  const long long n = auth::purge_expired_sessions();
  if (n > 0) log::channel(MAIN_LOG)->info("Sessoes ociosas encerradas: {}", n);
}

}  // namespace quorvel::web
