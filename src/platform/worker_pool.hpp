// Fixed-size thread pools for blocking work.
//
// `submit` carries the calling thread's task context (task_context::wrap) to
// the worker, so work that belongs to one request keeps its scope on the
// thread that runs it. `post` queues a task as it is. `run` and `call`, whose
// caller waits for the result, carry its deadline too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/task_context.hpp"

namespace quorvel::worker_pool {

// A task whose caller's deadline passed before a thread of its pool took it:
// it never ran.
class Overdue : public std::runtime_error {
public:
  Overdue() : std::runtime_error("tarefa nao iniciada antes do prazo de quem a esperava") {}
};

// A pool of `threads` started at once, or one that grows: its threads are
// started as its tasks need them, up to `threads`, and one left idle for
// `rest` leaves (a pool whose tasks mostly sleep on waits of their own keeps
// only the threads its waiting tasks hold).
struct Growth {
  std::chrono::milliseconds rest;
};

class Pool {
public:
  // `thread_name` is cut to 12 bytes; each thread gets "-N" appended (Linux keeps 15).
  // `on_thread_start` runs first on each thread of the pool.
  explicit Pool(std::size_t threads, std::string thread_name = "quorvel-work",
                std::function<void()> on_thread_start = {}, std::optional<Growth> growth = std::nullopt);
  ~Pool();  // stop(false)
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues a task; false once the pool is stopping (the task is dropped).
  bool post(std::function<void()> task);
  bool submit(std::function<void()> task) { return post(task_context::wrap(std::move(task))); }

  // Submits and hands back the result (or the exception) as a future. The
  // task runs under the caller's deadline (task_context::deadline), which its
  // caller waits by; one that has not begun by then never runs (Overdue).
  template <class F>
  auto run(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    return submit_task(std::forward<F>(f), std::make_shared<std::atomic<int>>(kQueued), task_context::deadline());
  }

  // Runs `f` on the pool and waits for its result until the caller's
  // deadline: a task still queued then is dropped and Overdue thrown; one
  // already running is waited for to its end (its waits end by the same
  // deadline, and what it reads may live on the caller's stack).
  template <class F>
  auto call(F&& f) -> std::invoke_result_t<std::decay_t<F>> {
    const auto carried = task_context::deadline();
    auto state = std::make_shared<std::atomic<int>>(kQueued);
    auto future = submit_task(std::forward<F>(f), state, carried);
    if (carried.until && future.wait_until(*carried.until) != std::future_status::ready) {
      int queued = kQueued;
      if (state->compare_exchange_strong(queued, kDropped)) throw Overdue();
    }
    return future.get();
  }

  // Stops taking tasks and joins the threads. With `drain` queued tasks still
  // run first; without, they are dropped (running ones always finish).
  void stop(bool drain = true);
  // The same, waiting for the threads until `deadline` only: a thread still
  // in its task then is let go (it keeps the pool's own state alive and ends
  // with its task, or with the process). False when one was let go.
  bool stop_by(std::chrono::steady_clock::time_point deadline, bool drain = false);

  // The threads the pool has now (started and not ended).
  std::size_t threads() const;
  std::size_t queued() const;

  struct State;

private:
  static constexpr int kQueued = 0, kRunning = 1, kDropped = 2;

  template <class F>
  auto submit_task(F&& f, std::shared_ptr<std::atomic<int>> state,
                   task_context::CarriedDeadline carried)
      -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(
        [f = std::forward<F>(f), state, carried = std::move(carried)]() mutable -> R {
          int queued = kQueued;
          if (!state->compare_exchange_strong(queued, kRunning) ||
              (carried.until && task_context::Clock::now() >= *carried.until))
            throw Overdue();
          const auto held = task_context::hold_deadline(carried);
          return f();
        });
    auto future = task->get_future();
    if (!submit([task] { (*task)(); })) throw std::runtime_error("fila de tarefas encerrada");
    return future;
  }

  std::shared_ptr<State> state_;
};

// The process-wide pool for request work moved off the handler's thread
// (32 threads unless configured before first use). Its threads never hold
// up process exit.
Pool& shared();
void configure_shared(std::size_t threads);

// Shortcuts to the shared pool; both carry the caller's task context.
inline bool submit(std::function<void()> task) { return shared().submit(std::move(task)); }
template <class F>
auto run(F&& f) {
  return shared().run(std::forward<F>(f));
}

}  // namespace quorvel::worker_pool
