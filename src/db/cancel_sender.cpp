#include "db/cancel_sender.hpp"

#include <libpq-fe.h>
#include <pthread.h>
#include <signal.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

namespace quorvel::db {

namespace {

using Clock = std::chrono::steady_clock;

struct Cancel {
  std::shared_ptr<PGcancel> cancel;
  std::string server;
  std::function<void(bool)> ended;
  Clock::time_point queued_at;
};

// Never destroyed: a cancel thread a server holds may outlive the process's exit.
struct Sender {
  std::mutex lock;
  std::deque<Cancel> queue;
  std::map<std::string, std::size_t> sending;  // cancels under way, by server
  std::size_t threads = 0;
  std::size_t unsaid = 0;  // cancels not sent since the last line
  std::optional<Clock::time_point> said_at;
};

Sender& sender() {
  static auto* s = new Sender();
  return *s;
}

// Under the lock: a cancel not sent, counted for the next line; whether a
// line is due now (the first, or a minute after the last).
bool count_unsent(Sender& s) {
  ++s.unsaid;
  const auto now = Clock::now();
  if (s.said_at && now - *s.said_at < std::chrono::minutes(1)) return false;
  s.said_at = now;
  return true;
}

void say_unsent(std::size_t n, const std::string& server, const char* why) {
  spdlog::warn("{} cancelamento(s) de consulta nao enviado(s) ao servidor {} ({}): a consulta termina pelo prazo da "
               "sua espera",
               n, server, why);
}

// Under the lock: the next cancel a thread may send now (its server holds
// fewer than its share of the threads); the ones past their wait are taken
// out into `expired`.
std::optional<Cancel> next_cancel(Sender& s, std::deque<Cancel>& expired) {
  const auto now = Clock::now();
  for (auto it = s.queue.begin(); it != s.queue.end();) {
    if (now - it->queued_at >= CANCEL_QUEUE_WAIT) {
      expired.push_back(std::move(*it));
      it = s.queue.erase(it);
      continue;
    }
    if (s.sending[it->server] < CANCEL_THREADS_PER_SERVER) {
      Cancel c = std::move(*it);
      s.queue.erase(it);
      ++s.sending[c.server];
      return c;
    }
    ++it;
  }
  return std::nullopt;
}

// Outside the lock: each expired cancel told to its caller, and in the line when due.
void end_expired(std::deque<Cancel>& expired) {
  if (expired.empty()) return;
  auto& s = sender();
  std::optional<std::size_t> say;
  {
    std::lock_guard<std::mutex> g(s.lock);
    for (std::size_t i = 0; i < expired.size(); ++i) {
      if (count_unsent(s)) say = s.unsaid;
    }
    if (say) s.unsaid = 0;
  }
  if (say) say_unsent(*say, expired.front().server, "esperou demais por uma vez");
  for (auto& c : expired) c.ended(false);
  expired.clear();
}

void send_loop() {
  pthread_setname_np(pthread_self(), "quorvel-cancela");
  auto& s = sender();
  std::deque<Cancel> expired;
  std::unique_lock<std::mutex> g(s.lock);
  for (;;) {
    auto next = next_cancel(s, expired);
    if (!expired.empty()) {
      g.unlock();
      end_expired(expired);
      g.lock();
      continue;
    }
    if (!next) break;
    g.unlock();
    char error[256];
    const bool sent = PQcancel(next->cancel.get(), error, sizeof error) == 1;
    next->ended(sent);
    g.lock();
    if (--s.sending[next->server] == 0) s.sending.erase(next->server);
  }
  --s.threads;
}

// Under the lock: one more thread when the queue holds a cancel it may send.
bool thread_wanted(Sender& s) {
  if (s.threads >= CANCEL_THREADS) return false;
  std::size_t may = 0;
  std::map<std::string, std::size_t> taken = s.sending;
  for (const auto& c : s.queue)
    if (taken[c.server]++ < CANCEL_THREADS_PER_SERVER) ++may;
  // The threads running take the cancels they may once theirs ends; a new
  // one for a cancel none of them is free for.
  return may > 0;
}

}  // namespace

bool queue_cancel(std::shared_ptr<PGcancel> cancel, std::string server, std::function<void(bool)> ended) {
  auto& s = sender();
  std::unique_lock<std::mutex> g(s.lock);
  if (s.queue.size() >= CANCEL_QUEUE) {
    const bool say = count_unsent(s);
    const std::size_t n = s.unsaid;
    if (say) s.unsaid = 0;
    g.unlock();
    if (say) say_unsent(n, server, "fila de cancelamentos cheia");
    return false;
  }
  s.queue.push_back({std::move(cancel), server, std::move(ended), Clock::now()});
  std::deque<Cancel> expired;
  const auto front = s.queue.begin();
  for (auto it = front; it != s.queue.end();) {
    if (Clock::now() - it->queued_at < CANCEL_QUEUE_WAIT) break;  // the oldest first
    expired.push_back(std::move(*it));
    it = s.queue.erase(it);
  }
  const bool wanted = thread_wanted(s);
  if (!wanted) {
    g.unlock();
    end_expired(expired);
    return true;
  }
  // No signal reaches a cancel thread: the program's own threads take them.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  try {
    std::thread(send_loop).detach();
    ++s.threads;
  } catch (const std::system_error& e) {
    // The threads running take it in their turn; with none, it waits for the next one started.
    spdlog::warn("Nenhuma thread nova para os cancelamentos de consulta: {}", e.what());
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  g.unlock();
  end_expired(expired);
  return true;
}

std::size_t cancel_threads() {
  auto& s = sender();
  std::lock_guard<std::mutex> g(s.lock);
  return s.threads;
}

std::size_t cancels_waiting() {
  auto& s = sender();
  std::lock_guard<std::mutex> g(s.lock);
  return s.queue.size();
}

}  // namespace quorvel::db
