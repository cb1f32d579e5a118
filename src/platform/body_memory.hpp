// What an upload route's handler may ask of the server beyond the body's
// pieces: more of the server's body-memory budget for what it keeps in
// memory, and temporary files for what it does not. And what any handler
// builds from its request (a parsed JSON body above all), counted against the
// same budget while the request lasts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "platform/http_router.hpp"

namespace quorvel::http {

// Implemented by the server's body source of an upload route
// (Request::body_source); a source without it counts nothing more.
class BodyMemory {
public:
  virtual ~BodyMemory() = default;
  // Counts `bytes` more of this request's memory (beyond
  // BodySource::memory_bytes()) against the server's body-memory budget until
  // the source is gone; false, nothing taken, when the budget has no room.
  virtual bool reserve_memory(std::uint64_t bytes) = 0;
};

// The heap memory a block of `n` bytes takes as glibc's allocator hands it
// out: an 8-byte header, 16-byte steps, 32 bytes at least (nothing for
// nothing). What the counts of built values are made of.
std::uint64_t heap_block_bytes(std::uint64_t n);
// The heap memory behind a std::string whose room is `capacity` characters:
// none up to 15 (kept inside the string), else the block of its room and
// terminator.
std::uint64_t heap_text_bytes(std::uint64_t capacity);

// Takes `n` from `pool` when the pool stays within `budget`; false, nothing
// taken, otherwise.
bool take_from_budget(std::atomic<std::uint64_t>& pool, std::uint64_t budget, std::uint64_t n);

// Hands the allocator's free pages back to the system (malloc_trim) and
// returns once a pass that began after the call has ended: memory this
// thread freed before calling is then back with the system. Threads that ask
// at the same time share the passes: one that finds a pass running waits for
// it and for the next, which one of them runs for all that came meanwhile.
void return_free_memory();

// The memory of one request beyond its body, counted against the server's
// body budget until the account is gone. The server opens one on the thread
// that runs a request's handler, for as long as the handler runs; what that
// thread builds from the request is counted in it: the one JSON parser counts
// here the value it builds from a large text inside the request's body (the
// application names the body: watch()), and a handler counts what it builds
// from a form field itself. Tests open their own.
//
// Freed memory stays with the allocator, in the pools of the thread that
// built it, until its free pages are handed back: a value of many small
// blocks built by each of a burst's workers would stay resident beside the
// values the budget lets in after it. So what an account counted from
// `returned_from` bytes on goes back to the budget only once the allocator
// has handed its free pages back to the system (return_free_memory).
class RequestMemory {
public:
  static constexpr std::uint64_t NEVER_RETURNED = std::numeric_limits<std::uint64_t>::max();
  // `pool`: the budget's bytes in use (shared by all requests) under
  // `budget`; `body`: what the request's body holds of it already;
  // `returned_from`: from how many counted bytes release() first hands the
  // free memory back to the system.
  RequestMemory(std::atomic<std::uint64_t>& pool, std::uint64_t budget, std::uint64_t body = 0,
                std::uint64_t returned_from = NEVER_RETURNED);
  ~RequestMemory();  // release(); the thread's previous account is current again
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  // The account of the request this thread serves, if any.
  static RequestMemory* current();

  // Whether `bytes` more, with what the request holds already, stay within
  // the whole budget (whatever other requests hold now).
  bool fits(std::uint64_t bytes) const { return body_ + counted_ + bytes <= budget_; }
  // Counts `bytes` more; false, nothing taken, when the budget has no room now.
  bool reserve(std::uint64_t bytes);
  // What the request holds of the budget: its body and what was counted here.
  std::uint64_t held() const { return body_ + counted_; }
  // What was counted here (beyond the body).
  std::uint64_t counted() const { return counted_; }
  // Gives back what was counted (the account stays current, empty): from
  // `returned_from` bytes on, once the allocator has handed its free memory
  // back to the system (what the request built is freed by then). Whether it
  // handed that memory back.
  bool release();
  // Gives back `bytes` of what was counted (memory that is gone again).
  void give_back(std::uint64_t bytes);
  // The scratch counted for the pass over a text that runs now (passes
  // nested in one another share the largest; json::CountedScan).
  std::uint64_t scratch() const { return scratch_; }
  void set_scratch(std::uint64_t bytes) { scratch_ = bytes; }
  // The request's body: a text inside it is one the request brought. The
  // string itself is watched, so that a body a handler puts in its place
  // (rewritten for the handler it passes the request on to) is watched too.
  void watch(const std::string& body) { watched_ = &body; }
  bool in_body(std::string_view text) const {
    return (watched_ && inside(text, *watched_)) || inside(text, copy_text_);
  }

private:
  friend class BodyCopy;
  static bool inside(std::string_view text, std::string_view within) {
    const auto at = reinterpret_cast<std::uintptr_t>(text.data());
    const auto from = reinterpret_cast<std::uintptr_t>(within.data());
    return !within.empty() && at >= from && at + text.size() <= from + within.size();
  }
  std::atomic<std::uint64_t>& pool_;
  std::uint64_t budget_;
  std::uint64_t body_;
  std::uint64_t returned_from_;
  std::uint64_t counted_ = 0;
  std::uint64_t scratch_ = 0;
  const std::string* watched_ = nullptr;
  std::string_view copy_text_;  // BodyCopy
  RequestMemory* previous_;
};

// A handler's own copy of the request's body (mended, trimmed of a leading
// mark) is, while this lives, counted as the body is: its block in the
// account of the request this thread serves (given back when this is
// gone), and the value the one parser builds from a large text inside it
// counted as one built from the body itself. MemoryRefusal when the budget
// has no room for the copy; nothing on a thread that serves no request.
class BodyCopy {
public:
  explicit BodyCopy(const std::string& copy);
  ~BodyCopy();
  BodyCopy(const BodyCopy&) = delete;
  BodyCopy& operator=(const BodyCopy&) = delete;

private:
  RequestMemory* account_;
  std::uint64_t bytes_ = 0;
  std::string_view previous_;
};

// Raised where a value built from a request would pass the body budget:
// 503 "Servidor ocupado. Tente novamente em instantes." while other requests
// hold the room, 413 "Pedido muito grande." when the value would pass the
// whole budget even on an idle server (too_large()).
class MemoryRefusal : public Refusal {
public:
  explicit MemoryRefusal(bool too_large);
  bool too_large() const { return too_large_; }

private:
  bool too_large_;
};

// Counts `bytes` in the current request's account (nothing on a thread that
// serves no request); MemoryRefusal when they do not fit.
void count_request_memory(std::uint64_t bytes);

// A temporary file of the temporary folder that has no name: made nameless
// (O_TMPFILE, never linkable into a folder) where the file system allows it,
// else made as `name_prefix`XXXXXX and unlinked before anything is written
// to it. Freed when the descriptor closes, however the process ends. Throws
// std::runtime_error when none can be made.
int open_anonymous_file(const std::string& name_prefix = "quorvel-upload-");

namespace detail {

// Replaces what return_free_memory() runs for one pass (malloc_trim(0)); an
// empty function puts the allocator's back. For tests.
void set_memory_return_pass(std::function<void()> pass);

}  // namespace detail

}  // namespace quorvel::http
