/*
 * Hands a request to its handler before its body has been read, and lets the handler pull that
 * body piece by piece. The source given to the handler holds the session alive and turns each
 * next() into one read on the stream's executor, while the calling thread blocks until the piece
 * arrives.
 */
#include "platform/http_session.hpp"

#include <future>

#include "platform/body_memory.hpp"

namespace quorvel::http::internal {

namespace {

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
  // With no current account, the hold lives in extra_, so the room stays taken as long as this
  // source does.
  auto hold = s_->take_body_memory(bytes);
  if (!hold) return false;
  extra_.push_back(std::move(*hold));
  return true;
}

}  // namespace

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
  // Parser and stream are touched on the executor alone. The references to the caller's locals
  // hold because it waits in get() below; every path must set the promise exactly once, or that
  // wait never ends. Calling this from the executor's own thread would deadlock.
  asio::post(stream_.get_executor(), [this, &promise] {
    if (!parser_ || parser_->is_done()) return promise.set_value(Piece{{}, true, {}});
    auto read_some = [this, &promise] {
      stream_.expires_at(within(opts().read_timeout));
      bhttp::async_read_some(stream_, buffer_, *parser_, [this, &promise](error_code ec, std::size_t) {
        stream_.expires_never();
        Piece p;
        p.ec = ec;
        // The swap leaves the parser's body empty for the next read. A piece may be empty without
        // being the last: the end is reported by the following call.
        if (!ec) p.bytes.swap(parser_->get().body());
        promise.set_value(std::move(p));
      });
    };
    if (!upload_continue_) return read_some();
    // Cleared before the write, so the interim answer goes out once, and only if the handler asks
    // for the body.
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
    // Timeouts, dropped connections and a failed interim answer end here too.
    throw Refusal(std::string(kBadRequest), 400);
  }
  if (p.done) return std::nullopt;
  return std::move(p.bytes);
}

}  // namespace quorvel::http::internal
