#include "platform/http_server.hpp"

#include "platform/body_memory.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <deque>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

#include "platform/http_router.hpp"
#include "platform/log.hpp"
#include "platform/multipart.hpp"
#include "platform/request_worker.hpp"
#include "platform/worker_pool.hpp"

namespace quorvel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

class Session;

struct Shard {
  // Declared before the io_context: sessions destroyed with it deregister here.
  std::mutex lock;
  std::unordered_set<Session*> sessions;
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
};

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
  bool finished = false;  // the body function returned
  bool failed = false;    // ... by throwing, or its bytes found no room (cut)
  bool cut = false;       // a write found no room for its bytes
  bool closed = false;    // the connection is gone
  bool io_waiting = false;
  // The file's bytes not sent yet are [spill_read, spill_size); the file is
  // emptied each time the socket has taken all of it. Only the I/O thread
  // moves spill_read and empties the file; bytes are added under the lock.
  int spill_fd = -1;
  std::uint64_t spill_size = 0;
  std::uint64_t spill_read = 0;
  std::atomic<std::uint64_t>& spilled;  // the server's count of such bytes (spill_size counted)
};

// Writes all of `data` at `offset`; false on a failure (disk full, ...).
bool write_at(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Reads exactly `n` bytes at `offset` onto the end of `out`; false on a failure.
bool read_at(int fd, std::string& out, std::size_t n, std::uint64_t offset) {
  const std::size_t start = out.size();
  out.resize(start + n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + start + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::string json_error(std::string_view message) {
  nlohmann::ordered_json body = {{"status", false}, {"message", message}};
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

constexpr std::string_view kBadRequest = "Pedido HTTP inválido.";
constexpr std::string_view kTooLarge = "Pedido muito grande.";
constexpr std::string_view kBusy = "Servidor ocupado. Tente novamente em instantes.";

bool is_quiet_close(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == bhttp::error::partial_message;
}

}  // namespace

struct Server::Impl {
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
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> connections{0};
  std::mutex done_lock;
  std::condition_variable done;
  std::uint16_t bound_port = 0;
  bool started = false;
  bool stopped = false;
  std::mutex stop_lock;

  Impl(std::shared_ptr<Application> a, ServeOptions o) : app(std::move(a)), opts(std::move(o)) {
    if (!app) app = std::make_shared<Application>();
    if (opts.io_threads < 1) opts.io_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (opts.worker_threads < 1) opts.worker_threads = 1;
    if (opts.stream_waiting_workers < 1) opts.stream_waiting_workers = std::max(1, opts.worker_threads / 4);
  }

  void launch();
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
    trims.fetch_add(1);
    trimming.store(false);
  }
  std::atomic<bool> trimming{false};
  void stop();
  void session_closed() {
    if (connections.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> g(done_lock);
      done.notify_all();
    }
  }
};

namespace {

class ChannelWriter;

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
          bool peer_counted)
      : stream_(std::move(socket)), server_(server), shard_(shard), peer_address_(std::move(peer)),
        peer_port_(port), peer_counted_(peer_counted) {
    {
      std::lock_guard<std::mutex> g(shard_.lock);
      shard_.sessions.insert(this);
    }
    error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  ~Session() {
    if (channel_) mark_closed();
    {
      std::lock_guard<std::mutex> g(shard_.lock);
      shard_.sessions.erase(this);
    }
    if (peer_counted_) server_.peer_closed(peer_address_);
    server_.session_closed();
  }

  void start() { read_request(); }

  // On the shard's thread: an idle connection is closed right away.
  void drain() {
    if (state_ == State::idle) {
      error_code ec;
      stream_.socket().cancel(ec);
    }
  }

  void force_close() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // Worker side of a streamed answer.
  bool stream_write(StreamChannel& ch, std::string_view chunk);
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

  void read_request() {
    if (server_.draining.load()) return close();
    state_ = State::idle;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(opts().max_header_bytes));
    // The route's limit is set once the header names the route (beast takes
    // "no limit" as a limit below every length, hence the largest number).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // Header and body together must arrive within the request's deadline,
    // however steadily the bytes trickle in.
    deadline_ = std::chrono::steady_clock::now() + opts().request_read_timeout;
    stream_.expires_at(within(opts().idle_timeout));
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
  }

  // Message framing the server accepts: a body is delimited by
  // Content-Length or by chunked alone (anything else would leave the body
  // to be read as a next request), and an HTTP/1.1 request names one Host.
  static bool framing_ok(const bhttp::request_parser<bhttp::string_body>::value_type& msg) {
    std::size_t hosts = 0;
    std::string coding;
    for (const auto& f : msg) {
      if (f.name() == bhttp::field::host) ++hosts;
      if (f.name() == bhttp::field::transfer_encoding) {
        if (!coding.empty()) coding += ",";
        coding += std::string(f.value());
      }
    }
    if (hosts > 1 || (msg.version() >= 11 && hosts == 0)) return false;
    if (msg.find(bhttp::field::transfer_encoding) != msg.end()) {
      std::string_view c = coding;
      while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
      while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
      if (!iequals(c, "chunked")) return false;
      if (msg.find(bhttp::field::content_length) != msg.end()) return false;
    }
    return true;
  }

  void on_header(error_code ec) {
    if (ec) return on_read_error(ec);
    state_ = State::reading;
    auto& msg = parser_->get();
    version_ = msg.version();
    if (!framing_ok(msg)) return reply_error(400, kBadRequest);

    Request& req = pending_.emplace();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = static_cast<int>(msg.version());
    req.headers.reserve(16);
    for (const auto& f : msg) req.headers.add_unchecked(std::string(f.name_string()), std::string(f.value()));
    req.peer_address = peer_address_;
    req.peer_port = peer_port_;
    req.root_path = opts().root_path;
    req.parse_target_and_cookies();

    const BodyRule rule = server_.app->body_rule(req.method, req.path);
    const std::uint64_t limit = rule.max_body_bytes ? rule.max_body_bytes : opts().max_body_bytes;
    const auto declared = parser_->content_length();
    const std::string_view type = req.headers.get("content-type").value_or("");
    const bool handler_streams = rule.streams_multipart && is_multipart(type);
    const bool streamed = rule.upload || handler_streams;
    // A handler that reads the body as it arrives learns of a declared
    // length over the bound when it asks for the body (it may check the
    // length first and answer in its own words).
    declared_over_ = declared && *declared > limit;
    if (declared_over_ && !handler_streams) return reply_error(413, kTooLarge);
    if (rule.before_body) {
      if (auto refusal = rule.before_body(req)) return reply_error(refusal->status, refusal->message);
    }
    parser_->body_limit(limit);
    never_blocks_ = rule.never_blocks && !streamed && opts().answer_on_io_threads;
    large_body_ = declared.value_or(0) >= opts().trim_after_body_bytes;
    if (!parser_->is_done()) {
      // Bodies held in memory share one budget; a body read as it arrives
      // keeps at most `upload_memory_bytes` of it in memory.
      std::uint64_t want = declared ? *declared : limit;
      if (streamed) want = std::min<std::uint64_t>(want, opts().upload_memory_bytes);
      if (!server_.take_body_memory(want)) return reply_error(503, kBusy);
      hold_ = MemoryHold(&server_.body_memory, want);
    }
    if (streamed && !parser_->is_done()) return dispatch_upload();
    checker_.reset();
    if (rule.multipart_bounds && !parser_->is_done()) {
      try {
        checker_.emplace(type, *rule.multipart_bounds);
        checker_->discard_contents();
        checked_ = 0;
      } catch (const MultipartError&) {
        // Not multipart, or no boundary: the handler answers such a body.
      }
    }
    if (!parser_->is_done()) {
      auto expect = msg[bhttp::field::expect];
      if (iequals(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_after(opts().write_timeout);
        asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = shared_from_this()](error_code wec, std::size_t) {
                            if (wec) return self->close();
                            self->read_body();
                          });
        return;
      }
    }
    read_body();
  }

  void read_body() {
    if (!check_body()) return;
    if (parser_->is_done()) return dispatch();
    stream_.expires_at(within(opts().read_timeout));
    bhttp::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->on_read_error(ec);
      self->read_body();
    });
  }

  // The route's multipart bounds over the body bytes that came since the
  // last look; false when they refused the body (answered 413 here).
  bool check_body() {
    if (!checker_) return true;
    const std::string& body = parser_->get().body();
    try {
      checker_->feed(std::string_view(body).substr(checked_));
      checked_ = body.size();
      if (checker_->complete()) checker_.reset();
    } catch (const MultipartTooLarge&) {
      checker_.reset();
      reply_error(413, kTooLarge);
      return false;
    } catch (const MultipartError&) {
      checker_.reset();  // malformed: the handler answers it
    }
    return true;
  }

  void on_read_error(const error_code& ec) {
    hold_.release();
    if (ec == bhttp::error::body_limit) return reply_error(413, kTooLarge);
    if (ec == bhttp::error::header_limit) return reply_error(431, "Cabeçalhos do pedido grandes demais.");
    if (is_quiet_close(ec)) return close();
    reply_error(400, kBadRequest);
  }

  void dispatch() {
    state_ = State::busy;
    stream_.expires_never();
    checker_.reset();
    large_body_ = large_body_ || parser_->get().body().size() >= opts().trim_after_body_bytes;
    auto msg = parser_->release();
    parser_.reset();
    head_ = msg.method() == bhttp::verb::head;
    keep_alive_ = msg.keep_alive();
    Request req = std::move(*pending_);
    pending_.reset();
    req.body = std::move(msg.body());
    if (never_blocks_ && answer_here(req)) return;
    submit(std::move(req));
  }

  // A route that never blocks is answered on this thread, sparing the trip
  // to a worker and back; false when the application gave it up.
  bool answer_here(Request& req) {
    const auto started = std::chrono::steady_clock::now();
    std::optional<Response> res = server_.app->handle_on_io(req);
    if (!res) return false;
    hold_.release();
    log_access(req, *res, started);
    write_response(*res);
    return true;
  }

  void log_access(const Request& req, const Response& res, std::chrono::steady_clock::time_point started) const {
    if (!opts().access_log) return;
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    spdlog::info("{}:{} - \"{} {} HTTP/{}.{}\" {} {:.1f}ms", req.peer_address, req.peer_port, req.method,
                 log::safe(req.raw_path()), req.version / 10, req.version % 10, res.status, ms);
  }

  // An upload route runs before its body is read; the handler pulls the
  // body through the request's body source once it has checked the session.
  void dispatch_upload();

  void submit(Request req) {
    bool queued = server_.pool->submit([self = shared_from_this(), req = std::move(req),
                                        hold = std::make_shared<MemoryHold>(std::move(hold_))]() mutable {
      self->run_handler(req, *hold);
    });
    if (!queued) close();
  }

  // On a worker thread.
  void run_handler(Request& req, MemoryHold& hold) {
    auto started = std::chrono::steady_clock::now();
    // What the handler builds from the request is counted with its body.
    RequestMemory account(server_.body_memory, opts().body_memory_budget, hold.bytes());
    Response res = server_.app->handle(req);
    req.body_source.reset();
    // The body's memory goes back to the budget before the answer leaves:
    // a client that sends its next request on reading the answer must not
    // find this one's share still taken.
    std::string().swap(req.body);
    const bool built_much = account.counted() >= opts().trim_after_body_bytes;
    server_.note_in_use();
    account.release();
    hold.release();
    // read before the answer lets the next request in
    const bool large = large_body_ || built_much || server_.burst_over();
    log_access(req, res, started);
    if (res.stream && !head_) {
      run_stream(res);
    } else {
      asio::post(stream_.get_executor(),
                 [self = shared_from_this(), res = std::move(res)]() mutable { self->write_response(res); });
    }
    if (large) server_.give_back_memory();
  }

  void run_stream(Response& res);

  bool prepare_header(bhttp::fields& out, Response& res) {
    bool keep = keep_alive_ && !server_.draining.load();
    for (const auto& [name, value] : res.headers) {
      if (iequals(name, "content-length") || iequals(name, "transfer-encoding")) continue;
      if (iequals(name, "connection")) {
        if (iequals(value, "close")) keep = false;
        continue;
      }
      out.insert(name, value);
    }
    if (!res.headers.has("x-content-type-options")) out.insert("X-Content-Type-Options", "nosniff");
    for (const auto& c : res.cookies) {
      if (c.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        spdlog::error("Cookie com quebra de linha descartado");
        continue;
      }
      out.insert(bhttp::field::set_cookie, c);
    }
    return keep;
  }

  static int valid_status(int status) { return (status < 100 || status > 999) ? 500 : status; }

  // An upload's body left unread (refused before it was read) cannot be
  // told from a next request: the connection ends with the answer.
  void drop_unread_upload() {
    if (!parser_) return;
    if (!parser_->is_done()) keep_alive_ = false;
    parser_.reset();
  }

  // On the shard's thread. The header block is written here in one piece,
  // as Beast's serializer would write these fields (start line, the
  // answer's fields in order with their values trimmed, Set-Cookie, then
  // Connection and Content-Length), and goes out with the body in one write.
  void write_response(Response& res) {
    state_ = State::writing;
    drop_unread_upload();
    try {
      const int status = valid_status(res.status);
      bool keep = keep_alive_ && !server_.draining.load();
      std::string& h = head_buffer_;
      h.clear();
      const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
      h += "HTTP/";
      h += static_cast<char>('0' + version_ / 10);
      h += '.';
      h += static_cast<char>('0' + version_ % 10);
      h += ' ';
      h += static_cast<char>('0' + status / 100);
      h += static_cast<char>('0' + status / 10 % 10);
      h += static_cast<char>('0' + status % 10);
      h += ' ';
      h.append(reason.data(), reason.size());
      h += "\r\n";
      for (const auto& [name, value] : res.headers) {
        if (iequals(name, "content-length") || iequals(name, "transfer-encoding")) continue;
        if (iequals(name, "connection")) {
          if (iequals(value, "close")) keep = false;
          continue;
        }
        append_field(h, name, value);
      }
      if (!res.headers.has("x-content-type-options")) append_field(h, "X-Content-Type-Options", "nosniff");
      for (const auto& c : res.cookies) {
        if (c.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
          spdlog::error("Cookie com quebra de linha descartado");
          continue;
        }
        append_field(h, "Set-Cookie", c);
      }
      keep_alive_ = keep;
      if (version_ < 11) {
        if (keep) append_field(h, "Connection", "keep-alive");
      } else if (!keep) {
        append_field(h, "Connection", "close");
      }
      const bool no_body = status < 200 || status == 204 || status == 304;
      body_buffer_.clear();
      if (no_body) {
        // nothing
      } else if (head_) {
        auto declared = res.headers.get("content-length");
        if (!res.stream) append_field(h, "Content-Length", declared ? std::string(*declared) : std::to_string(res.body.size()));
      } else {
        body_buffer_ = std::move(res.body);
        append_field(h, "Content-Length", std::to_string(body_buffer_.size()));
      }
      h += "\r\n";
    } catch (const std::exception& e) {
      spdlog::error("Resposta HTTP invalida descartada: {}", e.what());
      body_buffer_ = std::string();
      return close();
    }
    after_ = std::move(res.after);
    stream_.expires_after(opts().write_timeout);
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_buffer_), asio::buffer(body_buffer_)};
    asio::async_write(stream_, pieces, [self = shared_from_this()](error_code ec, std::size_t) {
      self->body_buffer_ = std::string();
      self->on_written(ec);
    });
  }

  // "name: value\r\n", the value without surrounding spaces and tabs; the
  // sizes Beast refuses are refused too.
  static void append_field(std::string& out, std::string_view name, std::string_view value) {
    constexpr std::size_t kMax = std::numeric_limits<std::uint16_t>::max();
    if (name.size() + 2 > kMax) throw std::length_error("field name too large");
    if (value.size() + 2 > kMax) throw std::length_error("field value too large");
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.append(name.data(), name.size());
    out += ": ";
    out.append(value.data(), value.size());
    out += "\r\n";
  }

  void on_written(const error_code& ec) {
    out_.reset();
    run_after();
    if (ec) return close();
    if (!keep_alive_) return linger();
    read_request();
  }

  void run_after() {
    for (auto& task : after_) server_.pool->post(std::move(task));
    after_.clear();
  }

  // Streamed answers (shard's thread).
  void start_stream(Response& res);
  void stream_next();
  void open_chunk(std::size_t n);
  void send_chunk(std::size_t n, bool from_file);
  void sent(std::size_t n, bool from_file);
  void end_stream(bool ok);
  void mark_closed() {
    {
      std::lock_guard<std::mutex> g(channel_->lock);
      channel_->closed = true;
    }
    channel_->room.notify_all();
  }

  // An answer of the server itself (the request never reached the application).
  void reply_error(int status, std::string_view message) {
    state_ = State::writing;
    // What was taken of the request goes now, not when the connection ends.
    hold_.release();
    checker_.reset();
    parser_.reset();
    pending_.reset();
    auto& out = out_.emplace();
    out.version(version_ ? version_ : 11);
    out.result(static_cast<unsigned>(status));
    out.set(bhttp::field::content_type, "application/json");
    out.set("X-Content-Type-Options", "nosniff");
    out.keep_alive(false);
    out.body() = json_error(message);
    out.content_length(out.body().size());
    stream_.expires_after(opts().write_timeout);
    bhttp::async_write(stream_, out, [self = shared_from_this()](error_code ec, std::size_t) {
      self->out_.reset();
      if (ec) return self->close();
      self->linger();
    });
  }

  // Half-closes and reads what the client still sends for a short while, so
  // the answer is not lost to a reset caused by unread request bytes.
  void linger() {
    state_ = State::closing;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    stream_.expires_after(std::chrono::seconds(2));
    discard();
  }

  void discard() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->discard();
    });
  }

  void close() {
    state_ = State::closing;
    if (channel_) mark_closed();
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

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
  bool keep_alive_ = true;
  bool never_blocks_ = false;  // the route may be answered on this thread
  // streaming
  std::shared_ptr<StreamChannel> channel_;
  std::optional<bhttp::response<bhttp::empty_body>> stream_header_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> stream_serializer_;
  std::string stream_buffer_;
  bool chunked_ = true;
  char scratch_[4096];
};

class UploadSource : public BodySource, public BodyMemory {
public:
  UploadSource(std::shared_ptr<Session> s, std::size_t memory) : s_(std::move(s)), memory_(memory) {}
  std::optional<std::string> next() override { return s_->upload_next(); }
  std::size_t memory_bytes() const override { return memory_; }
  bool reserve_memory(std::uint64_t bytes) override;

private:
  std::shared_ptr<Session> s_;
  std::size_t memory_;
  std::vector<MemoryHold> extra_;  // what the handler reserved beyond memory_, until the source goes
};

bool UploadSource::reserve_memory(std::uint64_t bytes) {
  if (bytes == 0) return true;
  // On the handler's thread: counted with the rest of the request's memory.
  if (auto* account = RequestMemory::current()) return account->reserve(bytes);
  auto hold = s_->take_body_memory(bytes);
  if (!hold) return false;
  extra_.push_back(std::move(*hold));
  return true;
}

void Session::dispatch_upload() {
  state_ = State::busy;
  stream_.expires_never();
  auto& msg = parser_->get();
  head_ = msg.method() == bhttp::verb::head;
  keep_alive_ = msg.keep_alive();
  upload_continue_ = iequals(msg[bhttp::field::expect], "100-continue");
  Request req = std::move(*pending_);
  pending_.reset();
  req.body_source = std::make_shared<UploadSource>(shared_from_this(), opts().upload_memory_bytes);
  submit(std::move(req));
}

std::optional<std::string> Session::upload_next() {
  if (declared_over_) throw Refusal(std::string(kTooLarge), 413);  // nothing of it is read
  struct Piece {
    error_code ec;
    bool done = false;
    std::string bytes;
  };
  std::promise<Piece> promise;
  auto future = promise.get_future();
  asio::post(stream_.get_executor(), [this, &promise] {
    if (!parser_ || parser_->is_done()) return promise.set_value(Piece{{}, true, {}});
    auto read_some = [this, &promise] {
      stream_.expires_at(within(opts().read_timeout));
      bhttp::async_read_some(stream_, buffer_, *parser_, [this, &promise](error_code ec, std::size_t) {
        stream_.expires_never();
        Piece p;
        p.ec = ec;
        if (!ec) p.bytes.swap(parser_->get().body());
        promise.set_value(std::move(p));
      });
    };
    if (!upload_continue_) return read_some();
    upload_continue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_at(within(opts().write_timeout));
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [read_some, &promise](error_code ec, std::size_t) {
                        if (ec) return promise.set_value(Piece{ec, false, {}});
                        read_some();
                      });
  });
  Piece p = future.get();
  if (p.ec) {  // the parser is left unfinished: the connection ends with the answer
    if (p.ec == bhttp::error::body_limit) throw Refusal(std::string(kTooLarge), 413);
    throw Refusal(std::string(kBadRequest), 400);
  }
  if (p.done) return std::nullopt;
  return std::move(p.bytes);
}

class ChannelWriter : public BodyWriter {
public:
  ChannelWriter(Session& s, std::shared_ptr<StreamChannel> ch) : s_(s), ch_(std::move(ch)) {}
  bool write(std::string_view chunk) override { return s_.stream_write(*ch_, chunk); }
  bool open() const override {
    std::lock_guard<std::mutex> g(ch_->lock);
    return !ch_->closed;
  }

private:
  Session& s_;
  std::shared_ptr<StreamChannel> ch_;
};

// The body function never waits on a slow client while there is room: what
// memory does not take goes to the channel's file.
bool Session::stream_write(StreamChannel& ch, std::string_view chunk) {
  std::unique_lock<std::mutex> g(ch.lock);
  if (chunk.empty()) return !ch.closed;
  if (ch.closed) return false;
  const bool in_memory = !ch.spilling() && ch.queued < opts().stream_buffer_bytes;
  if (!in_memory && !spill(ch, chunk)) {
    if (!wait_for_client(ch, g)) return false;
  }
  if (in_memory || !ch.spilling()) {
    ch.chunks.emplace_back(chunk);
    ch.queued += chunk.size();
  }
  bool wake = ch.io_waiting;
  ch.io_waiting = false;
  g.unlock();
  if (wake) asio::post(stream_.get_executor(), [self = shared_from_this()] { self->stream_next(); });
  return true;
}

bool Session::spill(StreamChannel& ch, std::string_view chunk) {
  if (!server_.take_spill(chunk.size())) return false;
  if (ch.spill_fd < 0) {
    try {
      ch.spill_fd = open_anonymous_file();
    } catch (const std::exception& e) {
      server_.spilled.fetch_sub(chunk.size());
      spdlog::warn("Sem arquivo temporario para a resposta transmitida: {}", e.what());
      return false;
    }
  }
  if (!write_at(ch.spill_fd, chunk, ch.spill_size)) {
    server_.spilled.fetch_sub(chunk.size());
    return false;
  }
  ch.spill_size += chunk.size();
  return true;
}

bool Session::wait_for_client(StreamChannel& ch, std::unique_lock<std::mutex>& g) {
  auto& waiting = server_.waiting_streams;
  if (waiting.fetch_add(1) >= opts().stream_waiting_workers) {
    waiting.fetch_sub(1);
    ch.cut = true;
    spdlog::warn("Resposta transmitida interrompida para {}: sem espaco para aguardar um cliente lento "
                 "({} bytes em arquivos temporarios)",
                 peer_address_, server_.spilled.load());
    return false;
  }
  const std::size_t limit = opts().stream_buffer_bytes;
  ch.room.wait(g, [&] { return ch.closed || (!ch.spilling() && ch.queued < limit); });
  waiting.fetch_sub(1);
  return !ch.closed;
}

void Session::run_stream(Response& res) {
  auto channel = std::make_shared<StreamChannel>(server_.spilled);
  channel_ = channel;
  auto body = std::move(res.stream);
  // The header goes out first; the chunks follow as the body function writes them.
  asio::post(stream_.get_executor(), [self = shared_from_this(), res = std::move(res)]() mutable { self->start_stream(res); });
  bool failed = false;
  try {
    ChannelWriter writer(*this, channel);
    body(writer);
  } catch (const std::exception& e) {
    failed = true;
    log::error_with_trace(*spdlog::default_logger(), e, "Falha no corpo transmitido");
  } catch (...) {
    failed = true;
    spdlog::error("Falha no corpo transmitido");
  }
  bool wake;
  {
    std::lock_guard<std::mutex> g(channel->lock);
    channel->finished = true;
    channel->failed = failed || channel->cut;
    wake = channel->io_waiting;
    channel->io_waiting = false;
  }
  if (wake) asio::post(stream_.get_executor(), [self = shared_from_this()] { self->stream_next(); });
}

void Session::start_stream(Response& res) {
  state_ = State::writing;
  drop_unread_upload();
  auto& hdr = stream_header_.emplace();
  try {
    hdr.version(version_);
    hdr.result(static_cast<unsigned>(valid_status(res.status)));
    keep_alive_ = prepare_header(hdr, res);
    chunked_ = version_ >= 11;
    if (chunked_) {
      hdr.set(bhttp::field::transfer_encoding, "chunked");
    } else {
      keep_alive_ = false;  // HTTP/1.0: the end of the body is the end of the connection
    }
    hdr.keep_alive(keep_alive_);
  } catch (const std::exception& e) {
    spdlog::error("Resposta HTTP invalida descartada: {}", e.what());
    return close();
  }
  after_ = std::move(res.after);
  auto& sr = stream_serializer_.emplace(hdr);
  stream_.expires_after(opts().write_timeout);
  bhttp::async_write_header(stream_, sr, [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec) return self->close();
    self->stream_next();
  });
}

void Session::stream_next() {
  if (state_ == State::closing) return;
  auto& ch = *channel_;
  std::unique_lock<std::mutex> g(ch.lock);
  if (ch.closed) return;
  stream_buffer_.clear();
  if (!ch.chunks.empty()) {
    std::size_t n = 0;
    for (const auto& c : ch.chunks) n += c.size();
    stream_buffer_.reserve(n + 16);
    open_chunk(n);
    for (const auto& c : ch.chunks) stream_buffer_.append(c);
    ch.chunks.clear();
    g.unlock();
    return send_chunk(n, false);
  }
  if (ch.spilling()) {
    // Only this thread moves the read offset or empties the file: the bytes
    // read stay as they are without the lock.
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(ch.spill_size - ch.spill_read, std::max<std::size_t>(opts().stream_buffer_bytes, 4096)));
    const std::uint64_t offset = ch.spill_read;
    const int fd = ch.spill_fd;
    g.unlock();
    open_chunk(n);
    if (!read_at(fd, stream_buffer_, n, offset)) {
      spdlog::error("Falha ao ler o arquivo temporario da resposta transmitida: {}", std::strerror(errno));
      return close();  // cut short: no final chunk
    }
    return send_chunk(n, true);
  }
  if (!ch.finished) {
    ch.io_waiting = true;
    return;
  }
  bool ok = !ch.failed;
  g.unlock();
  end_stream(ok);
}

void Session::open_chunk(std::size_t n) {
  if (!chunked_) return;
  char size[20];
  int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
  stream_buffer_.append(size, static_cast<std::size_t>(len));
}

// Sends stream_buffer_ (`n` body bytes, from memory or from the file), then
// gives the room back to the body function.
void Session::send_chunk(std::size_t n, bool from_file) {
  if (chunked_) stream_buffer_.append("\r\n");
  stream_.expires_after(opts().write_timeout);
  asio::async_write(stream_, asio::buffer(stream_buffer_), [self = shared_from_this(), n, from_file](error_code ec, std::size_t) {
    self->sent(n, from_file);
    if (ec) return self->close();  // cut short: no final chunk
    self->stream_next();
  });
}

void Session::sent(std::size_t n, bool from_file) {
  auto& ch = *channel_;
  {
    std::lock_guard<std::mutex> g(ch.lock);
    if (!from_file) {
      ch.queued -= n;
    } else if ((ch.spill_read += n) == ch.spill_size) {
      // All of the file went out: it starts again empty, its room given back.
      if (::ftruncate(ch.spill_fd, 0) != 0) spdlog::warn("Falha ao esvaziar o arquivo temporario: {}", std::strerror(errno));
      ch.spilled.fetch_sub(ch.spill_size);
      ch.spill_size = ch.spill_read = 0;
    }
  }
  ch.room.notify_all();
}

void Session::end_stream(bool ok) {
  if (!ok) return close();  // no final chunk: the client sees the answer as cut short
  auto finish = [self = shared_from_this()](error_code ec) {
    self->stream_serializer_.reset();
    self->stream_header_.reset();
    self->channel_.reset();
    self->run_after();
    if (ec) return self->close();
    if (!self->keep_alive_) return self->linger();
    self->read_request();
  };
  if (!chunked_) return finish({});
  static constexpr std::string_view kLast = "0\r\n\r\n";
  stream_.expires_after(opts().write_timeout);
  asio::async_write(stream_, asio::buffer(kLast.data(), kLast.size()),
                    [finish](error_code ec, std::size_t) { finish(ec); });
}

}  // namespace

// ---------------------------------------------------------------- Server::Impl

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

void Server::Impl::stop() {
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
  {
    std::unique_lock<std::mutex> g(done_lock);
    done.wait_for(g, opts.shutdown_timeout, [this] { return connections.load() == 0; });
  }
  if (connections.load() != 0) {
    spdlog::warn("Encerrando {} conexoes HTTP ainda abertas", connections.load());
    each_session([](Session& s) { s.force_close(); });
  }
  pool->stop(false);  // handlers still running finish; queued requests are dropped
  detail::count_request_workers(-opts.worker_threads);
  for (auto& s : shards) s->guard.reset();
  for (auto& s : shards) s->ioc.stop();
  for (auto& s : shards) {
    if (s->thread.joinable()) s->thread.join();
  }
  if (spare_fd >= 0) ::close(spare_fd);
  spare_fd = -1;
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
  impl_->app->shutdown();
}

std::size_t Server::open_connections() const { return impl_->connections.load(); }
std::uint64_t Server::refused_connections() const { return impl_->refused.load(); }
std::uint64_t Server::body_bytes_in_memory() const { return impl_->body_memory.load(); }
std::uint64_t Server::streamed_bytes_on_disk() const { return impl_->spilled.load(); }
std::uint64_t Server::memory_returns() const { return impl_->trims.load(); }

// ---------------------------------------------------------------- serve

namespace {

void set_log_level(const std::string& name) {
  auto level = spdlog::level::from_str(name);
  // from_str gives "off" for unknown names; keep logging in that case.
  if (level == spdlog::level::off && name != "off") level = spdlog::level::info;
  spdlog::set_level(level);
}

// SIGINT and SIGTERM taken over before the server starts (a signal that
// comes while it starts is kept), waited for once it serves, without
// blocking them for the rest of the process.
class StopSignal {
public:
  StopSignal() : signals_(ioc_, SIGINT, SIGTERM) {}
  void wait() {
    signals_.async_wait([](error_code, int signo) { spdlog::info("Sinal {} recebido; encerrando o servidor HTTP", signo); });
    ioc_.run();
  }

private:
  asio::io_context ioc_;
  asio::signal_set signals_;
};

int serve_here(const ServeOptions& options, const AppFactory& factory, int listening_fd) {
  std::shared_ptr<Application> app;
  try {
    app = factory ? factory() : std::make_shared<Application>();
  } catch (const std::exception& e) {
    std::cerr << "Falha ao montar a aplicacao: " << e.what() << std::endl;
    return 1;
  }
  if (!app) {
    std::cerr << "Falha ao montar a aplicacao: nenhuma aplicacao" << std::endl;
    return 1;
  }
  StopSignal stop_signal;
  Server server(app, options);
  try {
    if (listening_fd >= 0) {
      server.start_on(listening_fd);
    } else {
      server.start();
    }
  } catch (const std::exception& e) {
    std::cerr << "Falha ao iniciar o servidor HTTP: " << e.what() << std::endl;
    return 1;
  }
  spdlog::info("Servidor HTTP em http://{}:{} (pid {})", options.host, server.port(), ::getpid());
  stop_signal.wait();
  server.stop();
  return 0;
}

int bind_listener(const ServeOptions& options, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string host = options.host.empty() ? "0.0.0.0" : options.host;
  std::string port = std::to_string(options.port);
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || !found) {
    error = "endereco invalido para o servidor HTTP: " + host + " (" + gai_strerror(rc) + ")";
    return -1;
  }
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    error = "nao foi possivel escutar em " + host + ":" + port + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

struct Child {
  pid_t pid;
  std::chrono::steady_clock::time_point started;
};

pid_t spawn_worker(const ServeOptions& options, const AppFactory& factory, int fd, const sigset_t& original) {
  std::fflush(nullptr);  // buffered output must not be written again by the child
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::pthread_sigmask(SIG_SETMASK, &original, nullptr);
    int status = serve_here(options, factory, fd);
    std::fflush(nullptr);
    std::exit(status);  // never back into the caller: it belongs to the parent
  }
  return pid;
}

int serve_workers(const ServeOptions& options, const AppFactory& factory) {
  std::string error;
  int fd = bind_listener(options, error);
  if (fd < 0) {
    std::cerr << "Falha ao iniciar o servidor HTTP: " << error << std::endl;
    return 1;
  }
  // The parent waits for signals synchronously; children restore the mask at once.
  sigset_t wanted, original;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &wanted, &original);

  std::vector<Child> children;
  for (int i = 0; i < options.workers; ++i) {
    pid_t pid = spawn_worker(options, factory, fd, original);
    if (pid < 0) {
      spdlog::error("Falha ao criar processo de trabalho: {}", std::strerror(errno));
      continue;
    }
    children.push_back({pid, std::chrono::steady_clock::now()});
  }
  spdlog::info("Servidor HTTP com {} processos em http://{}:{}", children.size(), options.host, options.port);

  bool stopping = false;
  bool failed = false;
  auto deadline = std::chrono::steady_clock::time_point::max();
  while (!children.empty()) {
    timespec wait{1, 0};
    siginfo_t info{};
    int signo = ::sigtimedwait(&wanted, &info, &wait);
    if ((signo == SIGINT || signo == SIGTERM) && !stopping) {
      stopping = true;
      deadline = std::chrono::steady_clock::now() + options.shutdown_timeout + std::chrono::seconds(10);
      for (auto& c : children) ::kill(c.pid, signo);
    }
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      auto it = std::find_if(children.begin(), children.end(), [&](const Child& c) { return c.pid == pid; });
      if (it == children.end()) continue;
      auto ran = std::chrono::steady_clock::now() - it->started;
      children.erase(it);
      bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (stopping) continue;
      spdlog::error("Processo de trabalho {} terminou inesperadamente (estado {})", pid, status);
      if (!clean) failed = true;
      // A worker that had been serving is replaced; one that failed to start is not.
      if (ran >= std::chrono::seconds(10)) {
        pid_t again = spawn_worker(options, factory, fd, original);
        if (again > 0) children.push_back({again, std::chrono::steady_clock::now()});
      }
    }
    if (stopping && std::chrono::steady_clock::now() > deadline) {
      for (auto& c : children) ::kill(c.pid, SIGKILL);
      deadline = std::chrono::steady_clock::time_point::max();
    }
  }
  ::close(fd);
  ::pthread_sigmask(SIG_SETMASK, &original, nullptr);
  return stopping ? 0 : (failed ? 1 : 0);
}

}  // namespace

std::uint64_t raise_open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return files.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(files.rlim_cur);
}

int serve(const ServeOptions& options, const AppFactory& factory) {
  set_log_level(options.log_level);
  const auto files = raise_open_file_limit();
  spdlog::info("Limite de arquivos abertos: {}", files);
  if (options.workers > 1) return serve_workers(options, factory);
  return serve_here(options, factory, -1);
}

}  // namespace quorvel::http
