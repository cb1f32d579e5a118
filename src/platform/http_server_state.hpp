// Private to the HTTP server's files (http_server.cpp, http_session*.cpp,
// http_stream.cpp): the state one server shares between its I/O threads, its
// connections and its workers (the I/O shards, the connection caps, the body
// memory budget, the streamed bytes in temporary files). No header outside
// src/platform includes it.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "platform/body_memory.hpp"
#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "platform/worker_pool.hpp"

namespace quorvel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace internal {

class Session;

// One I/O thread and the connections it serves.
struct Shard {
  // Declared before the io_context: sessions destroyed with it deregister here.
  std::mutex lock;
  std::unordered_set<Session*> sessions;
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
};

}  // namespace internal

struct Server::Impl {
  using Shard = internal::Shard;
  using Session = internal::Session;

  std::shared_ptr<Application> app;
  ServeOptions opts;
  std::size_t connection_cap = 0;  // max_connections, held below the open-file limit
  std::mutex peers_lock;
  std::unordered_map<std::string, std::size_t> peers;  // open connections per capped peer
  std::atomic<std::uint64_t> refused{0};
  std::uint64_t refused_logged = 0;                       // accept thread only
  std::chrono::steady_clock::time_point refused_log_at{};  // accept thread only
  std::atomic<std::uint64_t> body_memory{0};
  int spare_fd = -1;  // given up for a moment when accept finds no descriptor left
  std::vector<std::unique_ptr<Shard>> shards;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  std::size_t next_shard = 0;
  std::unique_ptr<worker_pool::Pool> pool;
  // The workers of Route::waits_for_turns, made with the first such request
  // and grown with them (a server without those routes never starts one).
  std::mutex turn_pool_lock;
  std::unique_ptr<worker_pool::Pool> turn_pool;
  bool turn_pool_closed = false;
  std::atomic<bool> draining{false};
  // When the stop's drain is over (steady clock ticks; 0 before the stop).
  std::atomic<std::chrono::steady_clock::rep> drain_ends{0};
  std::optional<std::chrono::steady_clock::time_point> stop_by() const {
    const auto at = drain_ends.load();
    if (at == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
  }
  std::atomic<std::size_t> connections{0};
  std::mutex done_lock;
  std::condition_variable done;
  std::uint16_t bound_port = 0;
  bool started = false;
  bool stopped = false;
  std::mutex stop_lock;
  std::chrono::steady_clock::time_point stop_began{};
  // A step of the stop overran its share and still runs on the server's state.
  bool left_running = false;

  Impl(std::shared_ptr<Application> a, ServeOptions o) : app(std::move(a)), opts(std::move(o)) {
    if (!app) app = std::make_shared<Application>();
    if (opts.io_threads < 1) opts.io_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (opts.worker_threads < 1) opts.worker_threads = 1;
    if (opts.turn_worker_threads < 1) opts.turn_worker_threads = 1;
    if (opts.stream_waiting_workers < 1) opts.stream_waiting_workers = std::max(1, opts.worker_threads / 4);
  }

  void launch();
  void run_stop_hooks();
  worker_pool::Pool* turn_workers();  // nothing once the server stops
  void do_accept();
  void accept_failed(const error_code& ec);
  bool admit(const std::string& peer, bool& counted);
  void peer_closed(const std::string& peer);
  void note_refused();
  bool take_body_memory(std::uint64_t n) { return take_from_budget(body_memory, opts.body_memory_budget, n); }
  // Streamed bytes in temporary files, and the body functions waiting on their client.
  std::atomic<std::uint64_t> spilled{0};
  std::atomic<int> waiting_streams{0};
  bool take_spill(std::uint64_t n) { return take_from_budget(spilled, opts.stream_spill_budget, n); }
  // The most of the budget in use since memory was last given back; once a
  // burst that used much of it is over, the allocator's free pages go back.
  std::atomic<std::uint64_t> burst_peak{0};
  std::atomic<std::uint64_t> trims{0};
  void note_in_use() {
    const std::uint64_t now = body_memory.load();
    std::uint64_t peak = burst_peak.load();
    while (now > peak && !burst_peak.compare_exchange_weak(peak, now)) {
    }
  }
  bool burst_over() {
    const std::uint64_t budget = opts.body_memory_budget;
    if (burst_peak.load() < budget / 4 || body_memory.load() > budget / 16) return false;
    burst_peak.store(0);
    return true;
  }
  void each_session(const std::function<void(Session&)>& fn);
  // Hands the allocator's free memory back to the system, unless another
  // thread is doing it right now.
  void give_back_memory() {
    if (trimming.exchange(true)) return;
    ::malloc_trim(0);
    memory_given_back();
    trimming.store(false);
  }
  // Counts a giving back of free memory, this server's or a request's own.
  void memory_given_back() { trims.fetch_add(1); }
  std::atomic<bool> trimming{false};
  void stop();
  void session_closed() {
    if (connections.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> g(done_lock);
      done.notify_all();
    }
  }
};

}  // namespace quorvel::http
