// A TCP relay on 127.0.0.1 in front of a server of the test's own, for the
// network's faults a database meets: stall() stops carrying the connections
// it carries already (held open, nothing passed either way, as a firewall's
// idle cut or a moved address leaves them) while new ones pass; a relay
// made with no server takes every connection and answers nothing (a server
// frozen behind its host's kernel); silence() makes a relay in front of a
// server one such, its connections carried already stalled and new ones
// taken and held, until speak() lets new ones pass again; stall_when_sent()
// stops carrying the one connection whose client next sends a given text,
// that text held back (a statement whose session the network cuts once it
// was sent, the statements before it on the same session answered);
// hold_each_chunk() carries every chunk only after a pause (a far or slow
// link: each round trip twice that), and slow_opens() holds what a new
// connection sends for a while before carrying it (a server or a link slow
// to take new connections, those carried already answering at once). Ended
// with the object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::testing {

class LoopbackRelay {
public:
  // In front of 127.0.0.1:`port`; with none, a relay that answers nothing.
  explicit LoopbackRelay(std::optional<int> port) : upstream_port_(port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("relay: listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackRelay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    for (const auto& p : pairs_) {
      ::close(p.client);
      if (p.upstream >= 0) ::close(p.upstream);
    }
  }
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  int port() const { return port_; }
  // The connections carried now stop being carried; those taken later pass.
  void stall() {
    std::lock_guard guard(lock_);
    for (auto& p : pairs_) p.stalled = true;
  }
  // The server behind it falls silent: nothing carried, new connections held.
  void silence() {
    holding_ = true;
    stall();
  }
  // New connections pass again (those held stay silent).
  void speak() { holding_ = false; }
  // Every connection taken so far is cut: its client sees it broken.
  void cut() {
    std::lock_guard guard(lock_);
    for (auto& p : pairs_) ::shutdown(p.client, SHUT_RDWR);
  }
  // The next connection whose client sends `text` (within one read) stops
  // being carried from there, that read held back; the others pass.
  void stall_when_sent(std::string text) {
    std::lock_guard guard(lock_);
    marker_ = std::move(text);
    marked_ = false;
  }
  // Whether the connection stall_when_sent() named has been stalled.
  bool stalled_on_text() {
    std::lock_guard guard(lock_);
    return marker_.empty() && marked_;
  }
  // The connections taken so far.
  int taken() const { return taken_.load(); }
  // Every chunk, either way, is carried `pause` after it was read.
  void hold_each_chunk(std::chrono::milliseconds pause) { chunk_pause_ms_ = pause.count(); }
  // What each connection taken from now on sends is carried only `pause`
  // after it was taken.
  void slow_opens(std::chrono::milliseconds pause) { open_pause_ms_ = pause.count(); }
  // The connections held so by slow_opens() are carried from now on.
  void let_opens_through() {
    std::lock_guard guard(lock_);
    for (auto& p : pairs_) p.carried_from = Clock::now();
  }

private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point due;
    std::string bytes;
  };
  struct Pair {
    int client;
    int upstream;  // -1: nothing behind it
    bool stalled = false;
    Clock::time_point carried_from{};  // nothing read before then
    std::deque<Held> held[2];          // read from the client (0) or the upstream (1), not written yet
  };

  // Writes what is due of the chunks held; false when the other side failed.
  static bool write_due(Pair& p, int side, Clock::time_point now) {
    auto& held = p.held[side];
    const int to = side == 0 ? p.upstream : p.client;
    while (!held.empty() && held.front().due <= now) {
      const std::string& b = held.front().bytes;
      if (::write(to, b.data(), b.size()) != static_cast<ssize_t>(b.size())) return false;
      held.pop_front();
    }
    return true;
  }

  static void close_pair(Pair& p) {
    ::shutdown(p.client, SHUT_RDWR);
    ::shutdown(p.upstream, SHUT_RDWR);
    ::close(p.upstream);
    p.upstream = -1;  // closed: left out of the poll from now on
  }

  int connect_upstream() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(static_cast<std::uint16_t>(*upstream_port_));
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&s), sizeof s) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void serve() {
    char buffer[16384];
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      std::vector<std::pair<std::size_t, int>> at;  // pair index, side (0 client, 1 upstream)
      int wait_ms = 100;
      {
        std::lock_guard guard(lock_);
        const auto now = Clock::now();
        for (std::size_t i = 0; i < pairs_.size(); ++i) {
          Pair& p = pairs_[i];
          if (p.stalled || p.upstream < 0) continue;
          for (int side = 0; side < 2; ++side) {
            if (!write_due(p, side, now)) {
              close_pair(p);
              break;
            }
            if (!p.held[side].empty())
              wait_ms = std::min<int>(wait_ms, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                                                     p.held[side].front().due - now)
                                                                     .count()));
          }
          if (p.upstream < 0) continue;
          if (p.carried_from > now) {
            wait_ms = std::min<int>(
                wait_ms, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(p.carried_from - now).count()));
            continue;
          }
          fds.push_back({p.client, POLLIN, 0});
          at.emplace_back(i, 0);
          fds.push_back({p.upstream, POLLIN, 0});
          at.emplace_back(i, 1);
        }
      }
      if (::poll(fds.data(), fds.size(), std::max(wait_ms, 1)) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client >= 0) {
          const int upstream = upstream_port_ && !holding_ ? connect_upstream() : -1;
          std::lock_guard guard(lock_);
          Pair taken;
          taken.client = client;
          taken.upstream = upstream;
          pairs_.push_back(std::move(taken));
          pairs_.back().carried_from = Clock::now() + std::chrono::milliseconds(open_pause_ms_.load());
          ++taken_;
        }
      }
      std::lock_guard guard(lock_);
      for (std::size_t k = 1; k < fds.size(); ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Pair& p = pairs_[at[k - 1].first];
        if (p.stalled || p.upstream < 0) continue;
        const int from = at[k - 1].second == 0 ? p.client : p.upstream;
        const int to = at[k - 1].second == 0 ? p.upstream : p.client;
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n > 0 && at[k - 1].second == 0 && !marker_.empty() &&
            std::string_view(buffer, static_cast<std::size_t>(n)).find(marker_) != std::string_view::npos) {
          p.stalled = true;
          marker_.clear();
          marked_ = true;
          continue;
        }
        const long long pause_ms = chunk_pause_ms_.load();
        if (n > 0 && pause_ms > 0) {
          p.held[at[k - 1].second].push_back(
              {Clock::now() + std::chrono::milliseconds(pause_ms), std::string(buffer, static_cast<std::size_t>(n))});
          continue;
        }
        if (n <= 0 || ::write(to, buffer, static_cast<std::size_t>(n)) != n) close_pair(p);
      }
    }
  }

  std::optional<int> upstream_port_;
  int listener_ = -1, port_ = 0;
  std::mutex lock_;
  std::vector<Pair> pairs_;
  std::atomic<int> taken_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> holding_{false};
  std::atomic<long long> chunk_pause_ms_{0};
  std::atomic<long long> open_pause_ms_{0};
  std::string marker_;  // under lock_
  bool marked_ = false;
  std::thread thread_;
};

}  // namespace quorvel::testing
