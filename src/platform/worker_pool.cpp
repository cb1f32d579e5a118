#include "platform/worker_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

namespace quorvel::worker_pool {

struct Pool::State {
  mutable std::mutex lock;
  std::condition_variable ready;
  std::deque<std::function<void()>> tasks;
  std::atomic<std::size_t> pending{0};  // tasks.size(), readable without the lock
  std::atomic<int> spinning{0};
  std::size_t sleeping = 0;
  bool stopping = false;
  bool drop = false;
  std::vector<std::thread> workers;
};

namespace {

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

void work(const std::shared_ptr<Pool::State>& s) {
  std::unique_lock<std::mutex> g(s->lock);
  while (true) {
    if (s->tasks.empty() || s->drop) {
      if (s->stopping) return;
      if (!s->drop && s->spinning.load(std::memory_order_relaxed) < kMaxSpinning) {
        s->spinning.fetch_add(1);
        g.unlock();
        bool seen = spin_for_task(*s);
        g.lock();
        s->spinning.fetch_sub(1);
        if (seen || !s->tasks.empty() || s->stopping) continue;
      }
      ++s->sleeping;
      s->ready.wait(g, [&] { return s->stopping || (!s->tasks.empty() && !s->drop); });
      --s->sleeping;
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
}

}  // namespace

Pool::Pool(std::size_t threads, std::string thread_name, std::function<void()> on_thread_start)
    : state_(std::make_shared<State>()) {
  if (threads == 0) threads = 1;
  if (thread_name.size() > 12) thread_name.resize(12);
  state_->workers.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    state_->workers.emplace_back([s = state_, on_thread_start] {
      if (on_thread_start) on_thread_start();
      work(s);
    });
    std::string name = thread_name + "-" + std::to_string(i);
    if (name.size() > 15) name.resize(15);
    pthread_setname_np(state_->workers.back().native_handle(), name.c_str());
  }
}

Pool::~Pool() { stop(false); }

bool Pool::post(std::function<void()> task) {
  std::unique_lock<std::mutex> g(state_->lock);
  if (state_->stopping) return false;
  state_->tasks.push_back(std::move(task));
  std::size_t queued = state_->tasks.size();
  state_->pending.store(queued, std::memory_order_relaxed);
  // Spinning workers take what they can; wake a sleeper for the rest.
  bool wake = state_->sleeping > 0 && queued > static_cast<std::size_t>(state_->spinning.load());
  g.unlock();
  if (wake) state_->ready.notify_one();
  return true;
}

void Pool::stop(bool drain) {
  std::vector<std::thread> workers;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->stopping = true;
    if (!drain) {
      state_->drop = true;
      dropped.swap(state_->tasks);
      state_->pending.store(0);
    }
    workers.swap(state_->workers);
  }
  state_->ready.notify_all();
  for (auto& t : workers) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // stopped from one of its own tasks
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::size_t Pool::threads() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->workers.size();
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
