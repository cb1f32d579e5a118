// Fixed-size thread pools for blocking work.
//
// `submit` carries the calling thread's task context (task_context::wrap) to
// the worker, so work that belongs to one request keeps its scope on the
// thread that runs it. `post` queues a task as it is.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/task_context.hpp"

namespace quorvel::worker_pool {

class Pool {
public:
  // `thread_name` is cut to 12 bytes; each thread gets "-N" appended (Linux keeps 15).
  // `on_thread_start` runs first on each thread of the pool.
  explicit Pool(std::size_t threads, std::string thread_name = "quorvel-work",
                std::function<void()> on_thread_start = {});
  ~Pool();  // stop(false)
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues a task; false once the pool is stopping (the task is dropped).
  bool post(std::function<void()> task);
  bool submit(std::function<void()> task) { return post(task_context::wrap(std::move(task))); }

  // Submits and hands back the result (or the exception) as a future.
  template <class F>
  auto run(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto future = task->get_future();
    if (!submit([task] { (*task)(); })) throw std::runtime_error("fila de tarefas encerrada");
    return future;
  }

  // Stops taking tasks and joins the threads. With `drain` queued tasks still
  // run first; without, they are dropped (running ones always finish).
  void stop(bool drain = true);

  std::size_t threads() const;
  std::size_t queued() const;

  struct State;

private:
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
