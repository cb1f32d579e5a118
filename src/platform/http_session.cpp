#include "platform/http_session.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "platform/log.hpp"

namespace quorvel::http::internal {

namespace {

std::string json_error(std::string_view message) {
  nlohmann::ordered_json body = {{"status", false}, {"message", message}};
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool is_quiet_close(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == bhttp::error::partial_message;
}

// Message framing the server accepts: a body is delimited by
// Content-Length or by chunked alone (anything else would leave the body
// to be read as a next request), and an HTTP/1.1 request names one Host.
bool framing_ok(const bhttp::request_parser<bhttp::string_body>::value_type& msg) {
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

// "name: value\r\n", the value without surrounding spaces and tabs; the
// sizes Beast refuses are refused too.
void append_field(std::string& out, std::string_view name, std::string_view value) {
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

}  // namespace

Session::Session(tcp::socket socket, Server::Impl& server, Shard& shard, std::string peer, std::uint16_t port,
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

Session::~Session() {
  if (channel_) mark_closed();
  {
    std::lock_guard<std::mutex> g(shard_.lock);
    shard_.sessions.erase(this);
  }
  if (peer_counted_) server_.peer_closed(peer_address_);
  server_.session_closed();
}

void Session::drain() {
  if (state_ == State::idle) {
    error_code ec;
    stream_.socket().cancel(ec);
  }
}

bool Session::answer_cut_by_stop() {
  // An upload's handler still reads its body through the parser: its
  // connection is only closed.
  if (state_ != State::busy || cut_by_stop_ || parser_) return false;
  cut_by_stop_ = true;
  reply_error(503, kCutByStop);
  return true;
}

// A streamed body still running learns at once that its connection is gone
// (it may be between two writes, with no write of the socket to fail).
void Session::force_close() {
  if (channel_) {
    bool cut;
    {
      std::lock_guard<std::mutex> g(channel_->lock);
      cut = !channel_->finished && !channel_->closed;
    }
    if (cut) spdlog::warn("Resposta transmitida para {} cortada pela parada do servidor", peer_address_);
    mark_closed();
  }
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

// ---------------------------------------------------------------- reading a request

void Session::read_request() {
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

void Session::on_header(error_code ec) {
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
  waits_for_turns_ = rule.waits_for_turns;
  answers_too_large_ = rule.answers_too_large && !streamed;
  if (declared_over_ && !handler_streams) return answers_too_large_ ? dispatch_too_large() : reply_error(413, kTooLarge);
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

void Session::read_body() {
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
bool Session::check_body() {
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

void Session::on_read_error(const error_code& ec) {
  hold_.release();
  if (ec == bhttp::error::body_limit) {
    return answers_too_large_ && pending_ ? dispatch_too_large() : reply_error(413, kTooLarge);
  }
  if (ec == bhttp::error::header_limit) return reply_error(431, "Cabeçalhos do pedido grandes demais.");
  if (is_quiet_close(ec)) return close();
  reply_error(400, kBadRequest);
}

void Session::dispatch() {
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
  watch_client();
}

// A body over the bound of a route that refuses it in its own words: the
// handler runs on the head alone, and the connection ends with its answer
// (what is left of the body is never read).
void Session::dispatch_too_large() {
  hold_.release();
  checker_.reset();
  parser_.reset();
  state_ = State::busy;
  stream_.expires_never();
  Request req = std::move(*pending_);
  pending_.reset();
  req.body_too_large = true;
  head_ = req.method == "HEAD";
  keep_alive_ = false;
  submit(std::move(req));
}

// A route that never blocks is answered on this thread, sparing the trip
// to a worker and back; false when the application gave it up.
bool Session::answer_here(Request& req) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<Response> res = server_.app->handle_on_io(req);
  if (!res) return false;
  hold_.release();
  log_access(req, *res, started);
  write_response(*res);
  return true;
}

void Session::log_access(const Request& req, const Response& res, std::chrono::steady_clock::time_point started) const {
  if (!opts().access_log) return;
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  spdlog::info("{}:{} - \"{} {} HTTP/{}.{}\" {} {:.1f}ms", req.peer_address, req.peer_port, req.method,
               log::safe(req.raw_path()), req.version / 10, req.version % 10, res.status, ms);
}

void Session::submit(Request req) {
  worker_pool::Pool* pool = waits_for_turns_ ? server_.turn_workers() : server_.pool.get();
  caller_ = std::make_shared<platform::CallerWatch>();
  caller_asked_ = req.method + " " + std::string(req.raw_path());
  bool queued = pool && pool->submit([self = shared_from_this(), req = std::move(req),
                                      hold = std::make_shared<MemoryHold>(std::move(hold_)),
                                      caller = caller_]() mutable { self->run_handler(req, *hold, caller); });
  if (!queued) close();
}

// On the shard's thread, while a worker runs the request: a wait for the
// socket to be readable, which a client that closed its side (a tab
// closed, a caller that gave up) or reset the connection ends. Bytes of a
// next request sent before this one's answer end the watch: they are read
// in their turn, and the client is there.
void Session::watch_client() {
  if (watching_client_ || !caller_ || state_ != State::busy || buffer_.size() > 0) return;
  watching_client_ = true;
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), caller = caller_](error_code ec) {
    self->watching_client_ = false;
    if (ec) return;
    self->client_readable(caller);
  });
}

void Session::client_readable(const std::shared_ptr<platform::CallerWatch>& caller) {
  // The answer went out meanwhile, or another request runs now; in a stop
  // the stop's own cut ends what the request waits on, and tells it.
  if (caller != caller_ || state_ != State::busy || server_.draining.load()) return;
  char byte = 0;
  const ssize_t n = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return watch_client();
  if (!caller->leave()) return;
  spdlog::warn("Cliente {} encerrou a conexao antes da resposta de {}; o que o pedido ainda esperava foi interrompido",
               peer_address_, log::safe(caller_asked_));
}

// On a worker thread.
void Session::run_handler(Request& req, MemoryHold& hold, const std::shared_ptr<platform::CallerWatch>& caller) {
  auto started = std::chrono::steady_clock::now();
  // The handler's work, and the tasks it waits for, learn that its client left.
  const platform::CallerScope scope(caller);
  // What the handler builds from the request is counted with its body; what
  // it built much of goes back to the budget once it is back with the system.
  RequestMemory account(server_.body_memory, opts().body_memory_budget, hold.bytes(), opts().trim_after_body_bytes);
  Response res = server_.app->handle(req);
  req.body_source.reset();
  // The body's memory goes back to the budget before the answer leaves:
  // a client that sends its next request on reading the answer must not
  // find this one's share still taken.
  std::string().swap(req.body);
  const bool built_much = account.counted() >= opts().trim_after_body_bytes;
  server_.note_in_use();
  const bool given_back = account.release();  // a request that built much hands the free memory back itself
  hold.release();
  // read before the answer lets the next request in
  const bool large = large_body_ || built_much || server_.burst_over();
  log_access(req, res, started);
  if (res.stream && !head_) {
    run_stream(res);
    caller->retire();
  } else {
    // A client that closes once it has its answer ends nothing.
    caller->retire();
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), res = std::move(res)]() mutable { self->write_response(res); });
  }
  if (given_back) {
    server_.memory_given_back();
  } else if (large) {
    server_.give_back_memory();
  }
}

// ---------------------------------------------------------------- writing the answer

// An upload's body left unread (refused before it was read) cannot be
// told from a next request: the connection ends with the answer.
void Session::drop_unread_upload() {
  if (!parser_) return;
  if (!parser_->is_done()) keep_alive_ = false;
  parser_.reset();
}

// On the shard's thread. The header block is written here in one piece,
// as Beast's serializer would write these fields (start line, the
// answer's fields in order with their values trimmed, Set-Cookie, then
// Connection and Content-Length), and goes out with the body in one write.
void Session::write_response(Response& res) {
  if (cut_by_stop_) return;  // the stop has answered it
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
    if (h.size() > opts().max_answer_header_bytes) throw std::length_error("header block too large");
  } catch (const std::exception& e) {
    head_buffer_ = std::string();
    body_buffer_ = std::string();
    return replace_unwritable(res.status, e, std::move(res.after));
  }
  after_ = std::move(res.after);
  stream_.expires_after(opts().write_timeout);
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_buffer_), asio::buffer(body_buffer_)};
  asio::async_write(stream_, pieces, [self = shared_from_this()](error_code ec, std::size_t) {
    self->body_buffer_ = std::string();
    self->on_written(ec);
  });
}

void Session::on_written(const error_code& ec) {
  out_.reset();
  run_after();
  if (ec) return close();
  if (!keep_alive_) return linger();
  read_request();
}

void Session::run_after() {
  for (auto& task : after_) server_.pool->post(std::move(task));
  after_.clear();
}

// An answer of the server itself (the request never reached the application).
void Session::reply_error(int status, std::string_view message) {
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
    self->run_after();
    if (ec) return self->close();
    self->linger();
  });
}

void Session::replace_unwritable(int status, const std::exception& e, std::vector<std::function<void()>> after) {
  log::error_with_trace(*spdlog::default_logger(), e,
                        "Resposta HTTP {} impossivel de enviar (cabecalho grande demais ou invalido) substituida "
                        "por um erro 500 para {}",
                        status, peer_address_);
  after_ = std::move(after);
  reply_error(500, kAnswerUnwritable);
}

// Half-closes and reads what the client still sends for a short while, so
// the answer is not lost to a reset caused by unread request bytes.
void Session::linger() {
  state_ = State::closing;
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  stream_.expires_after(std::chrono::seconds(2));
  discard();
}

void Session::discard() {
  stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec) return self->close();
    self->discard();
  });
}

void Session::close() {
  state_ = State::closing;
  if (channel_) mark_closed();
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.socket().close(ec);
}

}  // namespace quorvel::http::internal
