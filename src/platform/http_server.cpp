// The server itself: its I/O threads, the acceptor and the connection caps,
// start and graceful stop. One connection's life is in http_session.cpp.
#include "platform/http_server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <system_error>
#include <thread>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "platform/http_server_state.hpp"
#include "platform/http_session.hpp"
#include "platform/program_end.hpp"
#include "platform/request_worker.hpp"
#include "platform/stop_watch.hpp"

namespace quorvel::http {

using internal::Session;
using internal::Shard;

// ---------------------------------------------------------------- Server::Impl

worker_pool::Pool* Server::Impl::turn_workers() {
  std::lock_guard<std::mutex> g(turn_pool_lock);
  // Marked as request workers, not counted among them: their requests wait
  // for turns of their own, not for the pages' shares. Started as those
  // requests come (each one sleeps on its turn), up to their bound.
  if (!turn_pool && !turn_pool_closed) {
    turn_pool = std::make_unique<worker_pool::Pool>(static_cast<std::size_t>(opts.turn_worker_threads),
                                                    "quorvel-turn", &detail::mark_request_worker,
                                                    worker_pool::Growth{opts.turn_worker_rest});
  }
  return turn_pool.get();
}

void Server::Impl::launch() {
  connection_cap = opts.max_connections;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const auto usable = files.rlim_cur > opts.descriptor_reserve ? files.rlim_cur - opts.descriptor_reserve : 1;
    connection_cap = std::min<std::size_t>(connection_cap, static_cast<std::size_t>(usable));
  }
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pool = std::make_unique<worker_pool::Pool>(static_cast<std::size_t>(opts.worker_threads), "quorvel-http",
                                             &detail::mark_request_worker);
  detail::count_request_workers(opts.worker_threads);
  for (auto& s : shards) s->guard.emplace(s->ioc.get_executor());
  for (std::size_t i = 0; i < shards.size(); ++i) {
    Shard& s = *shards[i];
    s.thread = std::thread([&s] {
      while (true) {
        try {
          s.ioc.run();
          return;
        } catch (const std::exception& e) {
          spdlog::error("Erro no laco de E/S do servidor HTTP: {}", e.what());
        }
      }
    });
    std::string name = "quorvel-io-" + std::to_string(i);
    pthread_setname_np(s.thread.native_handle(), name.substr(0, 15).c_str());
  }
  asio::post(shards[0]->ioc, [this] { do_accept(); });
}

void Server::Impl::do_accept() {
  Shard& target = *shards[next_shard++ % shards.size()];
  acceptor->async_accept(target.ioc, [this, &target](error_code ec, tcp::socket socket) {
    if (!acceptor->is_open() || draining.load()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      return accept_failed(ec);
    }
    error_code rec;
    auto remote = socket.remote_endpoint(rec);
    if (rec) {  // gone already
      socket.close(rec);
      return do_accept();
    }
    auto addr = remote.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    std::string peer = addr.to_string();
    bool counted = false;
    if (!admit(peer, counted)) {
      note_refused();
      socket.close(rec);
      return do_accept();
    }
    auto session = std::make_shared<Session>(std::move(socket), *this, target, std::move(peer), remote.port(), counted);
    asio::post(target.ioc, [session] { session->start(); });
    do_accept();
  });
}

// The process ran out of descriptors: the spare one is given up for a moment
// so that the waiting connection can be taken and closed at once, instead of
// staying in the queue (and the acceptor failing on it again and again).
void Server::Impl::accept_failed(const error_code& ec) {
  if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && spare_fd >= 0) {
    ::close(spare_fd);
    spare_fd = -1;
    error_code nb;
    acceptor->non_blocking(true, nb);
    int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      note_refused();
      return do_accept();
    }
  }
  spdlog::warn("Falha ao aceitar conexao HTTP: {}", ec.message());
  accept_retry->expires_after(std::chrono::milliseconds(50));
  accept_retry->async_wait([this](error_code) {
    if (!draining.load()) do_accept();
  });
}

bool Server::Impl::admit(const std::string& peer, bool& counted) {
  if (connections.load() >= connection_cap) return false;
  counted = !(opts.uncapped_peer && opts.uncapped_peer(peer));
  if (counted) {
    std::lock_guard<std::mutex> g(peers_lock);
    auto& n = peers[peer];
    if (n >= opts.max_connections_per_peer) {
      if (n == 0) peers.erase(peer);
      return false;
    }
    ++n;
  }
  connections.fetch_add(1);
  return true;
}

void Server::Impl::peer_closed(const std::string& peer) {
  std::lock_guard<std::mutex> g(peers_lock);
  auto it = peers.find(peer);
  if (it != peers.end() && --it->second == 0) peers.erase(it);
}

void Server::Impl::note_refused() {
  const std::uint64_t total = refused.fetch_add(1) + 1;
  const auto now = std::chrono::steady_clock::now();
  if (refused_log_at != std::chrono::steady_clock::time_point{} && now - refused_log_at < std::chrono::minutes(1)) {
    return;
  }
  spdlog::warn("Conexoes HTTP recusadas por limite: {} desde o ultimo aviso (abertas {}, limite {} no total e {} "
               "por endereco)",
               total - refused_logged, connections.load(), connection_cap, opts.max_connections_per_peer);
  refused_logged = total;
  refused_log_at = now;
}

void Server::Impl::each_session(const std::function<void(Session&)>& fn) {
  for (auto& shard : shards) {
    std::promise<void> finished;
    auto f = finished.get_future();
    asio::post(shard->ioc, [&shard, &fn, &finished] {
      std::vector<std::shared_ptr<Session>> live;
      {
        std::lock_guard<std::mutex> g(shard->lock);
        for (Session* s : shard->sessions) {
          if (auto p = s->weak_from_this().lock()) live.push_back(std::move(p));
        }
      }
      for (auto& s : live) fn(*s);
      finished.set_value();
    });
    f.wait();
  }
}

namespace {

std::chrono::seconds whole_seconds(std::chrono::steady_clock::duration d) {
  return std::max(std::chrono::seconds(0), std::chrono::ceil<std::chrono::seconds>(d));
}

// A step of the stop past its share: the end's line, and the stop's cut.
void tell_overran(const char* what, std::chrono::steady_clock::duration share) {
  platform::note_stop_cut();
  spdlog::error("{}", platform::end_overran_line(what, whole_seconds(share)));
}

// The waits on a database the stop's end ended since `before`, said in a
// line: what they served was cut by the stop.
void tell_waits_ended(std::uint64_t before, const char* step) {
  const std::uint64_t ended = platform::waits_ended_by_stop() - before;
  if (ended == 0) return;
  platform::note_stop_cut();
  spdlog::warn("Parada: {} espera(s) no banco de dados encerrada(s) no prazo {}", ended, step);
}

// Runs `step` on a thread of its own until `deadline`; false (the thread let
// go, owning what it holds) when it had not ended by then.
bool run_within(std::function<void()> step, std::chrono::steady_clock::time_point deadline) {
  struct Done {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread runner;
  try {
    runner = std::thread([step = std::move(step), done] {
      step();
      std::lock_guard<std::mutex> g(done->lock);
      done->done = true;
      done->ended.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  bool ended;
  {
    std::unique_lock<std::mutex> g(done->lock);
    ended = done->ended.wait_until(g, deadline, [&] { return done->done; });
  }
  if (ended) {
    runner.join();
  } else {
    runner.detach();
  }
  return ended;
}

}  // namespace

void Server::Impl::stop() {
  stop_began = std::chrono::steady_clock::now();
  const auto drain_end = stop_began + opts.shutdown_timeout;
  const auto handlers_end = drain_end + handlers_end_after_drain(opts);
  // What the requests and their tasks wait on ends within the handlers' share.
  const std::uint64_t waits_before = platform::waits_ended_by_stop();
  if (opts.stop_bounds_every_wait) platform::bound_waits_by(drain_end + handlers_waits_end_after_drain(opts));
  drain_ends.store(drain_end.time_since_epoch().count());
  draining.store(true);
  {
    std::promise<void> closed;
    auto f = closed.get_future();
    asio::post(shards[0]->ioc, [this, &closed] {
      error_code ec;
      acceptor->close(ec);
      accept_retry->cancel();
      closed.set_value();
    });
    f.wait();
  }
  each_session([](Session& s) { s.drain(); });
  app->stop_begins();
  {
    std::unique_lock<std::mutex> g(done_lock);
    done.wait_until(g, drain_end, [this] { return connections.load() == 0; });
  }
  if (connections.load() != 0) {
    spdlog::warn("Encerrando {} conexoes HTTP ainda abertas", connections.load());
    platform::note_stop_cut();
    // A request still waiting on its handler is answered in the stop's
    // words before its connection goes; a moment for those answers to leave.
    std::atomic<int> answered{0};
    each_session([&answered](Session& s) {
      if (s.answer_cut_by_stop()) answered.fetch_add(1);
    });
    if (answered.load() > 0) {
      spdlog::warn("Parada: {} pedido(s) ainda sem resposta respondido(s) com 503", answered.load());
      std::unique_lock<std::mutex> g(done_lock);
      done.wait_for(g, STOP_ANSWERS_LEAVE, [this] { return connections.load() == 0; });
    }
    each_session([](Session& s) { s.force_close(); });
  }
  app->drain_over();  // what still holds a handler is cut short
  // Handlers still running finish within their share; queued requests are dropped.
  const auto handlers_began = std::chrono::steady_clock::now();
  bool ended = pool->stop_by(handlers_end);
  {
    std::lock_guard<std::mutex> g(turn_pool_lock);
    turn_pool_closed = true;
  }
  if (turn_pool) ended = turn_pool->stop_by(handlers_end) && ended;
  tell_waits_ended(waits_before, "dos pedidos em curso");
  if (!ended) {
    left_running = true;
    tell_overran("o fim dos pedidos ainda em curso", handlers_end - handlers_began);
  }
  detail::count_request_workers(-opts.worker_threads);
  for (auto& s : shards) s->guard.reset();
  for (auto& s : shards) s->ioc.stop();
  for (auto& s : shards) {
    if (s->thread.joinable()) s->thread.join();
  }
  if (spare_fd >= 0) ::close(spare_fd);
  spare_fd = -1;
}

// The application's stop hooks within their share of the stop.
void Server::Impl::run_stop_hooks() {
  const auto hooks_end = stop_began + opts.shutdown_timeout + stop_hooks_end_after_drain(opts);
  if (opts.stop_bounds_every_wait) platform::bound_waits_by(hooks_end);
  const auto began = std::chrono::steady_clock::now();
  const std::uint64_t waits_before = platform::waits_ended_by_stop();
  const bool ended = run_within([a = app] { a->shutdown(); }, std::max(hooks_end, began));
  tell_waits_ended(waits_before, "da parada da aplicacao");
  if (!ended) {
    left_running = true;
    tell_overran("a parada da aplicacao", hooks_end - began);
  }
  // The process's own end bounds what comes after.
  if (opts.stop_bounds_every_wait) platform::bound_waits_by(std::nullopt);
}

// ---------------------------------------------------------------- Server

Server::Server(std::shared_ptr<Application> app, ServeOptions options)
    : impl_(std::make_unique<Impl>(std::move(app), std::move(options))) {
  for (int i = 0; i < impl_->opts.io_threads; ++i) impl_->shards.push_back(std::make_unique<Shard>());
  impl_->acceptor.emplace(impl_->shards[0]->ioc);
  impl_->accept_retry.emplace(impl_->shards[0]->ioc);
}

Server::~Server() {
  try {
    stop();
  } catch (const std::exception& e) {
    spdlog::error("Falha ao parar o servidor HTTP: {}", e.what());
  }
  // A step of the stop still running holds the server's state: it is never
  // destroyed under it (the process ends).
  if (impl_ && impl_->left_running) {
    (void)impl_.release();
    return;
  }
  // Sessions still queued on the io_contexts go with them, before the rest of Impl.
  if (impl_) {
    impl_->acceptor.reset();
    impl_->accept_retry.reset();
    impl_->shards.clear();
  }
}

void Server::start() {
  auto& acc = *impl_->acceptor;
  tcp::resolver resolver(impl_->shards[0]->ioc);
  error_code ec;
  std::string host = impl_->opts.host.empty() ? "0.0.0.0" : impl_->opts.host;
  auto results = resolver.resolve(host, std::to_string(impl_->opts.port), tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    throw std::runtime_error("endereco invalido para o servidor HTTP: " + host + " (" + ec.message() + ")");
  }
  tcp::endpoint endpoint = results.begin()->endpoint();
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("nao foi possivel escutar em " + host + ":" + std::to_string(impl_->opts.port) + ": " +
                             ec.message());
  }
  start_on(-1);
}

void Server::start_on(int listening_fd) {
  std::lock_guard<std::mutex> g(impl_->stop_lock);
  if (impl_->started) throw std::runtime_error("servidor HTTP ja iniciado");
  auto& acc = *impl_->acceptor;
  error_code ec;
  if (listening_fd >= 0) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(listening_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("socket de escuta invalido");
    }
    acc.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listening_fd, ec);
    if (ec) throw std::runtime_error("socket de escuta invalido: " + ec.message());
  }
  impl_->bound_port = acc.local_endpoint(ec).port();
  if (const std::size_t own = impl_->opts.own_mapping_bytes) {
    // glibc takes at most half its 64 MiB heap size.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min<std::size_t>(own, 32u << 20)));
  }
  impl_->app->startup();
  impl_->launch();
  impl_->started = true;
}

std::uint16_t Server::port() const { return impl_->bound_port; }

void Server::stop() {
  if (!impl_) return;
  std::lock_guard<std::mutex> g(impl_->stop_lock);
  if (!impl_->started || impl_->stopped) return;
  impl_->stopped = true;
  impl_->stop();
  impl_->run_stop_hooks();
}

std::size_t Server::open_connections() const { return impl_->connections.load(); }
std::uint64_t Server::refused_connections() const { return impl_->refused.load(); }
std::uint64_t Server::body_bytes_in_memory() const { return impl_->body_memory.load(); }
std::uint64_t Server::streamed_bytes_on_disk() const { return impl_->spilled.load(); }
std::uint64_t Server::memory_returns() const { return impl_->trims.load(); }

}  // namespace quorvel::http
