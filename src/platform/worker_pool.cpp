#include "platform/worker_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <system_error>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

namespace quorvel::worker_pool {

// One thread of a pool: its end is noted under the pool's lock.
struct Worker {
  std::thread thread;
  bool ended = false;
  bool let_go = false;  // detached by a stop whose deadline came first
};

struct Pool::State {
  mutable std::mutex lock;
  std::condition_variable ready;
  std::condition_variable gone;  // a thread ended
  std::deque<std::function<void()>> tasks;
  std::atomic<std::size_t> pending{0};  // tasks.size(), readable without the lock
  std::atomic<int> spinning{0};
  std::size_t sleeping = 0;
  bool stopping = false;
  bool drop = false;
  std::list<Worker> workers;  // a node stays while its thread runs
  std::size_t live = 0;       // threads whose loop has not ended
  std::size_t let_go = 0;     // of those, the ones a stop let go
  std::size_t most = 1;
  std::optional<std::chrono::milliseconds> rest;  // a growing pool's idle bound
  std::string name;
  std::function<void()> on_thread_start;
  std::size_t started = 0;
};

namespace {

// The pool whose thread this is (a stop from one of its own tasks).
thread_local const Pool::State* t_pool = nullptr;

// A worker that runs out of tasks first watches the queue for a few
// microseconds: under load the next task is usually that close, and taking
// it without sleeping saves two context switches per task.
constexpr int kMaxSpinning = 2;
constexpr auto kSpinFor = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

bool spin_for_task(Pool::State& s) {
  auto until = std::chrono::steady_clock::now() + kSpinFor;
  for (unsigned i = 1;; ++i) {
    if (s.pending.load(std::memory_order_relaxed) > 0) return true;
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) return false;
    cpu_relax();
  }
}

// Sleeps until a task or the stop comes; false when a growing pool's
// thread stayed idle for its rest (it leaves).
bool sleep_for_task(Pool::State& s, std::unique_lock<std::mutex>& g) {
  const auto woken = [&] { return s.stopping || (!s.tasks.empty() && !s.drop); };
  ++s.sleeping;
  bool came = true;
  if (s.rest) {
    came = s.ready.wait_for(g, *s.rest, woken);
  } else {
    s.ready.wait(g, woken);
  }
  --s.sleeping;
  return came;
}

void work(const std::shared_ptr<Pool::State>& s, Worker* me) {
  std::unique_lock<std::mutex> g(s->lock);
  while (true) {
    if (s->tasks.empty() || s->drop) {
      if (s->stopping) break;
      if (!s->drop && s->spinning.load(std::memory_order_relaxed) < kMaxSpinning) {
        s->spinning.fetch_add(1);
        g.unlock();
        bool seen = spin_for_task(*s);
        g.lock();
        s->spinning.fetch_sub(1);
        if (seen || !s->tasks.empty() || s->stopping) continue;
      }
      if (!sleep_for_task(*s, g)) break;
      continue;
    }
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    s->pending.store(s->tasks.size(), std::memory_order_relaxed);
    g.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      spdlog::error("Tarefa em segundo plano falhou: {}", e.what());
    } catch (...) {
      spdlog::error("Tarefa em segundo plano falhou");
    }
    task = nullptr;  // captured state goes before the lock is taken again
    g.lock();
  }
  me->ended = true;
  --s->live;
  if (me->let_go) --s->let_go;
  s->gone.notify_all();
}

// One more thread, under the pool's lock (throws when none can be started).
void start_worker(const std::shared_ptr<Pool::State>& s) {
  s->workers.emplace_back();
  Worker* me = &s->workers.back();
  try {
    me->thread = std::thread([s, me] {
      t_pool = s.get();
      if (s->on_thread_start) s->on_thread_start();
      work(s, me);
    });
  } catch (...) {
    s->workers.pop_back();
    throw;
  }
  ++s->live;
  std::string name = s->name + "-" + std::to_string(s->started++);
  if (name.size() > 15) name.resize(15);
  pthread_setname_np(me->thread.native_handle(), name.c_str());
}

// The threads that ended, taken out of the pool to be joined.
std::vector<std::thread> take_ended(Pool::State& s) {
  std::vector<std::thread> ended;
  for (auto it = s.workers.begin(); it != s.workers.end();) {
    if (!it->ended) {
      ++it;
      continue;
    }
    if (it->thread.joinable()) ended.push_back(std::move(it->thread));
    it = s.workers.erase(it);
  }
  return ended;
}

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace

Pool::Pool(std::size_t threads, std::string thread_name, std::function<void()> on_thread_start,
           std::optional<Growth> growth)
    : state_(std::make_shared<State>()) {
  if (threads == 0) threads = 1;
  if (thread_name.size() > 12) thread_name.resize(12);
  state_->most = threads;
  state_->name = std::move(thread_name);
  state_->on_thread_start = std::move(on_thread_start);
  if (growth) state_->rest = growth->rest;
  if (growth) return;  // its threads come with its tasks
  std::lock_guard<std::mutex> g(state_->lock);
  for (std::size_t i = 0; i < threads; ++i) start_worker(state_);
}

Pool::~Pool() { stop(false); }

bool Pool::post(std::function<void()> task) {
  std::vector<std::thread> ended;
  std::unique_lock<std::mutex> g(state_->lock);
  if (state_->stopping) return false;
  state_->tasks.push_back(std::move(task));
  std::size_t queued = state_->tasks.size();
  state_->pending.store(queued, std::memory_order_relaxed);
  const auto idle = state_->sleeping + static_cast<std::size_t>(state_->spinning.load());
  if (state_->rest) {
    ended = take_ended(*state_);
    if (queued > idle && state_->live < state_->most) {
      try {
        start_worker(state_);
      } catch (const std::system_error& e) {
        spdlog::error("Nenhuma thread nova para as tarefas de {}: {}", state_->name, e.what());
        if (state_->live == 0) {  // nobody would ever take it
          state_->tasks.pop_back();
          state_->pending.store(state_->tasks.size(), std::memory_order_relaxed);
          g.unlock();
          join_all(ended);
          return false;
        }
      }
    }
  }
  // Spinning workers take what they can; wake a sleeper for the rest.
  bool wake = state_->sleeping > 0 && queued > static_cast<std::size_t>(state_->spinning.load());
  g.unlock();
  if (wake) state_->ready.notify_one();
  join_all(ended);
  return true;
}

namespace {

bool finish(const std::shared_ptr<Pool::State>& s, bool drain,
            std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::deque<std::function<void()>> dropped;  // destroyed once the lock is given back
  std::vector<std::thread> ended;
  bool all = true;
  {
    std::unique_lock<std::mutex> g(s->lock);
    s->stopping = true;
    if (!drain) {
      s->drop = true;
      dropped.swap(s->tasks);
      s->pending.store(0);
    }
    s->ready.notify_all();
    // Stopped from one of its own tasks, that thread is let go at once.
    const std::size_t own = t_pool == s.get() ? 1 : 0;
    const auto over = [&] { return s->live - s->let_go <= own; };
    if (deadline) {
      all = s->gone.wait_until(g, *deadline, over);
    } else {
      s->gone.wait(g, over);
    }
    ended = take_ended(*s);
    for (auto& w : s->workers) {
      if (w.let_go) continue;
      w.let_go = true;
      ++s->let_go;
      if (w.thread.joinable()) w.thread.detach();
    }
    all = all && s->live <= own;
  }
  join_all(ended);
  return all;
}

}  // namespace

void Pool::stop(bool drain) { (void)finish(state_, drain, std::nullopt); }

bool Pool::stop_by(std::chrono::steady_clock::time_point deadline, bool drain) {
  return finish(state_, drain, deadline);
}

std::size_t Pool::threads() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->live;
}

std::size_t Pool::queued() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->tasks.size();
}

namespace {
std::mutex& shared_lock() {
  static std::mutex m;
  return m;
}
std::size_t& shared_size() {
  static std::size_t n = 32;
  return n;
}
Pool*& shared_pool() {
  static Pool* p = nullptr;
  return p;
}
}  // namespace

Pool& shared() {
  std::lock_guard<std::mutex> g(shared_lock());
  // Never destroyed: a task still blocked at exit must not hold the process up.
  if (!shared_pool()) shared_pool() = new Pool(shared_size(), "quorvel-task");
  return *shared_pool();
}

void configure_shared(std::size_t threads) {
  std::lock_guard<std::mutex> g(shared_lock());
  shared_size() = threads == 0 ? 1 : threads;
}

}  // namespace quorvel::worker_pool
