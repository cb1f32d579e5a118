#include "platform/http_session.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "platform/log.hpp"

namespace quorvel::http::internal {

namespace {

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

class ChannelWriter : public BodyWriter {
public:
  ChannelWriter(Session& s, std::shared_ptr<StreamChannel> ch) : s_(s), ch_(std::move(ch)) {}
  bool write(std::string_view chunk) override { return s_.stream_write(*ch_, chunk); }
  bool open() const override {
    std::lock_guard<std::mutex> g(ch_->lock);
    return !ch_->closed;
  }
  std::optional<std::chrono::steady_clock::time_point> stop_by() const override { return s_.stop_by(); }

private:
  Session& s_;
  std::shared_ptr<StreamChannel> ch_;
};

// The size of the header block `hdr` makes on the wire (its start line
// left out: it is short).
std::size_t header_bytes(const bhttp::response<bhttp::empty_body>& hdr) {
  std::size_t n = 2;
  for (const auto& f : hdr) n += f.name_string().size() + f.value().size() + 4;
  return n;
}

}  // namespace

// ---------------------------------------------------------------- worker side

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
  auto body = std::move(res.stream);
  // The header goes out first; the chunks follow as the body function writes them.
  asio::post(stream_.get_executor(), [self = shared_from_this(), channel, res = std::move(res)]() mutable {
    self->start_stream(res, channel);
  });
  // The body function runs once its header is known to go out. One whose
  // header cannot go out, or whose connection is gone by then, never runs:
  // what it holds (a database session, a file) goes with it here and now.
  {
    std::unique_lock<std::mutex> g(channel->lock);
    channel->room.wait(g, [&] { return channel->closed || channel->started; });
    if (channel->closed) return;
  }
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

// ---------------------------------------------------------------- shard's thread

bool Session::prepare_header(bhttp::fields& out, Response& res) {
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

void Session::start_stream(Response& res, std::shared_ptr<StreamChannel> channel) {
  channel_ = std::move(channel);
  if (cut_by_stop_) {  // the stop has answered it: the body goes nowhere
    mark_closed();
    return;
  }
  state_ = State::writing;
  drop_unread_upload();
  if (!stream_.socket().is_open()) return close();  // closed while the handler ran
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
    if (header_bytes(hdr) > opts().max_answer_header_bytes) throw std::length_error("header block too large");
  } catch (const std::exception& e) {
    // The body function never runs: none of it goes out.
    stream_header_.reset();
    mark_closed();
    return replace_unwritable(res.status, e, std::move(res.after));
  }
  {
    std::lock_guard<std::mutex> g(channel_->lock);
    channel_->started = true;
  }
  channel_->room.notify_all();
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

void Session::mark_closed() {
  {
    std::lock_guard<std::mutex> g(channel_->lock);
    channel_->closed = true;
  }
  channel_->room.notify_all();
  // What the body function still waits on ends too (in a stop, by the stop's own cut).
  if (caller_ && !server_.draining.load()) caller_->leave();
}

}  // namespace quorvel::http::internal
