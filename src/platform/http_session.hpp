// Private to the HTTP server's files: one connection (Session) from its
// first request byte to its close, and what its requests and answers hold
// on the way (the body bytes counted against the server's budget, the
// channel of a streamed answer). The connection loop is in http_session.cpp,
// an upload route's body pulled by its handler in http_session_upload.cpp,
// streamed answers and their spill to disk in http_stream.cpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unistd.h>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/caller_watch.hpp"
#include "platform/http_router.hpp"
#include "platform/http_server_state.hpp"
#include "platform/multipart.hpp"

namespace quorvel::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

inline constexpr std::string_view kBadRequest = "Pedido HTTP inválido.";
inline constexpr std::string_view kTooLarge = "Pedido muito grande.";
inline constexpr std::string_view kBusy = "Servidor ocupado. Tente novamente em instantes.";
// A request still without its answer when the stop's drain is over.
inline constexpr std::string_view kCutByStop =
    "O servidor está sendo reiniciado e interrompeu este pedido antes da resposta. Tente de novo em instantes.";
inline constexpr std::string_view kAnswerUnwritable =
    "Erro interno: a resposta do servidor não pôde ser enviada. Tente novamente ou contate o suporte.";

// Bytes of a streamed body on their way from the handler's thread to the
// socket: first in memory (`chunks`), then, while the client is slower than
// the body function, in an unlinked file. Bytes in the file come after those
// in memory; while the file holds any, new bytes go to its end.
struct StreamChannel {
  explicit StreamChannel(std::atomic<std::uint64_t>& on_disk) : spilled(on_disk) {}
  ~StreamChannel() {
    spilled.fetch_sub(spill_size);
    if (spill_fd >= 0) ::close(spill_fd);
  }
  StreamChannel(const StreamChannel&) = delete;
  StreamChannel& operator=(const StreamChannel&) = delete;

  bool spilling() const { return spill_read < spill_size; }

  std::mutex lock;
  std::condition_variable room;
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  bool started = false;   // the header goes out: the body function may run
  bool finished = false;  // the body function returned
  bool failed = false;    // ... by throwing, or its bytes found no room (cut)
  bool cut = false;       // a write found no room for its bytes
  bool closed = false;    // the connection is gone (or the header could not go out)
  bool io_waiting = false;
  // The file's bytes not sent yet are [spill_read, spill_size); the file is
  // emptied each time the socket has taken all of it. Only the I/O thread
  // moves spill_read and empties the file; bytes are added under the lock.
  int spill_fd = -1;
  std::uint64_t spill_size = 0;
  std::uint64_t spill_read = 0;
  std::atomic<std::uint64_t>& spilled;  // the server's count of such bytes (spill_size counted)
};

// Body bytes of one request counted against the server's memory budget.
class MemoryHold {
public:
  MemoryHold() = default;
  MemoryHold(std::atomic<std::uint64_t>* pool, std::uint64_t n) : pool_(pool), n_(n) {}
  MemoryHold(MemoryHold&& o) noexcept : pool_(o.pool_), n_(o.n_) { o.n_ = 0; }
  MemoryHold& operator=(MemoryHold&& o) noexcept {
    if (this != &o) {
      release();
      pool_ = o.pool_;
      n_ = o.n_;
      o.n_ = 0;
    }
    return *this;
  }
  ~MemoryHold() { release(); }
  void release() {
    if (pool_ && n_) pool_->fetch_sub(n_);
    n_ = 0;
  }
  std::uint64_t bytes() const { return n_; }

private:
  std::atomic<std::uint64_t>* pool_ = nullptr;
  std::uint64_t n_ = 0;
};

class Session : public std::enable_shared_from_this<Session> {
public:
  // `connections` was counted by the acceptor, and the peer when `peer_counted`.
  Session(tcp::socket socket, Server::Impl& server, Shard& shard, std::string peer, std::uint16_t port,
          bool peer_counted);
  ~Session();

  void start() { read_request(); }

  // On the shard's thread: an idle connection is closed right away.
  void drain();
  // A request whose handler has not answered yet gets the stop's 503 now
  // (the handler's late answer is dropped); true when one was sent.
  bool answer_cut_by_stop();
  void force_close();

  // Worker side of a streamed answer.
  bool stream_write(StreamChannel& ch, std::string_view chunk);
  // The time the server's stop ends the streamed bodies; none before the stop.
  std::optional<std::chrono::steady_clock::time_point> stop_by() const { return server_.stop_by(); }
  // Adds `chunk` to the end of the channel's file (the lock held); false,
  // nothing added, when the server's budget or the disk has no room.
  bool spill(StreamChannel& ch, std::string_view chunk);
  // Waits for room in memory, as long as few body functions wait so (the
  // lock held); false when the connection went or no wait was admitted.
  bool wait_for_client(StreamChannel& ch, std::unique_lock<std::mutex>& g);
  // Worker side of an upload route's body: the next piece, or nothing at its end.
  std::optional<std::string> upload_next();
  // Request memory beyond what the server counted when the request came in.
  std::optional<MemoryHold> take_body_memory(std::uint64_t n) {
    if (!server_.take_body_memory(n)) return std::nullopt;
    return MemoryHold(&server_.body_memory, n);
  }

private:
  enum class State { idle, reading, busy, writing, closing };

  const ServeOptions& opts() const { return server_.opts; }

  // The request's own deadline, or `after` from now when that comes first.
  std::chrono::steady_clock::time_point within(std::chrono::milliseconds after) const {
    return std::min(std::chrono::steady_clock::now() + after, deadline_);
  }

  // Reading a request (http_session.cpp).
  void read_request();
  void on_header(error_code ec);
  void read_body();
  bool check_body();
  void on_read_error(const error_code& ec);
  void dispatch();
  void dispatch_too_large();
  bool answer_here(Request& req);
  void log_access(const Request& req, const Response& res, std::chrono::steady_clock::time_point started) const;
  // An upload route runs before its body is read; the handler pulls the
  // body through the request's body source once it has checked the session
  // (http_session_upload.cpp).
  void dispatch_upload();
  void submit(Request req);
  // On a worker thread.
  void run_handler(Request& req, MemoryHold& hold, const std::shared_ptr<platform::CallerWatch>& caller);
  // While a request's handler runs, a client that closes or resets its
  // connection is noticed and the request's watch told (http_session.cpp).
  void watch_client();
  void client_readable(const std::shared_ptr<platform::CallerWatch>& caller);

  // Writing the answer (http_session.cpp).
  static int valid_status(int status) { return (status < 100 || status > 999) ? 500 : status; }
  void drop_unread_upload();
  void write_response(Response& res);
  void on_written(const error_code& ec);
  void run_after();
  void reply_error(int status, std::string_view message);
  // An answer whose header cannot go out (`e` says why) is replaced by the
  // server's own 500, so that the client still gets a status line; the
  // answer's background work (`after`) runs once that one is written.
  void replace_unwritable(int status, const std::exception& e, std::vector<std::function<void()>> after);
  void linger();
  void discard();
  void close();

  // Streamed answers (http_stream.cpp): run_stream on the worker, the rest
  // on the shard's thread, which alone sets and reads channel_.
  void run_stream(Response& res);
  bool prepare_header(bhttp::fields& out, Response& res);
  void start_stream(Response& res, std::shared_ptr<StreamChannel> channel);
  void stream_next();
  void open_chunk(std::size_t n);
  void send_chunk(std::size_t n, bool from_file);
  void sent(std::size_t n, bool from_file);
  void end_stream(bool ok);
  void mark_closed();

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Server::Impl& server_;
  Shard& shard_;
  std::string peer_address_;
  std::uint16_t peer_port_ = 0;
  bool peer_counted_ = false;
  State state_ = State::idle;
  std::chrono::steady_clock::time_point deadline_{};
  std::optional<Request> pending_;  // the request whose body is on its way
  MemoryHold hold_;
  bool upload_continue_ = false;    // an upload asked for "100 Continue" before its body
  bool declared_over_ = false;      // the declared length passes the route's bound
  bool answers_too_large_ = false;  // the route answers a body over its bound itself
  bool large_body_ = false;         // the declared length reaches trim_after_body_bytes
  std::optional<MultipartReader> checker_;  // the route's multipart bounds, over the body as it arrives
  std::size_t checked_ = 0;                 // body bytes the checker has seen
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> out_;  // the server's own error answers
  std::string head_buffer_;  // header block of the answer being written
  std::string body_buffer_;  // ... and its body
  std::vector<std::function<void()>> after_;
  unsigned version_ = 11;
  bool head_ = false;
  bool cut_by_stop_ = false;  // answered by the stop: the handler's answer goes nowhere
  bool keep_alive_ = true;
  bool never_blocks_ = false;  // the route may be answered on this thread
  bool waits_for_turns_ = false;  // the route runs on the turn workers
  // The watch of the request a worker runs now (its client's leaving), what
  // that request is (method and path, for its line) and whether a wait on
  // the socket already looks for the client's leaving.
  std::shared_ptr<platform::CallerWatch> caller_;
  std::string caller_asked_;
  bool watching_client_ = false;
  // streaming
  std::shared_ptr<StreamChannel> channel_;
  std::optional<bhttp::response<bhttp::empty_body>> stream_header_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> stream_serializer_;
  std::string stream_buffer_;
  bool chunked_ = true;
  char scratch_[4096];
};

}  // namespace quorvel::http::internal
