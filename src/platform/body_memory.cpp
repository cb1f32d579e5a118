/*
 * Counts what a request keeps in memory against a budget whose use is held in one shared atomic
 * pool. The current account is a thread-local pointer, which count_request_memory and BodyCopy
 * look up and nested accounts restore. Bytes enter the pool through take_from_budget and leave it
 * through give_back or release.
 */
#include "platform/body_memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace quorvel::http {

namespace {

thread_local RequestMemory* current_account = nullptr;

// The passes of return_free_memory(), one at a time: how many began and
// ended, and whether one runs now.
struct MemoryReturn {
  std::mutex lock;
  std::condition_variable ended_one;
  std::uint64_t begun = 0, ended = 0;
  bool running = false;
  std::function<void()> pass;  // none: malloc_trim(0)
};

MemoryReturn& memory_return() {
  static MemoryReturn state;
  return state;
}

}  // namespace

void return_free_memory() {
  MemoryReturn& r = memory_return();
  std::unique_lock guard(r.lock);
  // A pass running now may have gone past the pages this thread freed: the
  // next one to begin covers them.
  const std::uint64_t covering = r.begun + 1;
  // With 4 passes begun and 3 ended, the target is 5: the thread waits out pass 4, then runs pass
  // 5 itself or waits for the thread that took it.
  while (r.ended < covering) {
    if (r.running) {
      r.ended_one.wait(guard);
      continue;
    }
    r.running = true;
    ++r.begun;
    // Copied under the lock, because set_memory_return_pass may replace the function while this
    // pass runs unlocked.
    const std::function<void()> pass = r.pass;
    guard.unlock();
    if (pass) pass();
    else ::malloc_trim(0);
    guard.lock();
    r.running = false;
    ++r.ended;
    r.ended_one.notify_all();
  }
}

namespace detail {

void set_memory_return_pass(std::function<void()> pass) {
  MemoryReturn& r = memory_return();
  const std::lock_guard guard(r.lock);
  r.pass = std::move(pass);
}

}  // namespace detail

std::uint64_t heap_block_bytes(std::uint64_t n) {
  // For 24 bytes, 47 rounds down to 32; for 25 bytes, 48 stays 48.
  return n ? std::max<std::uint64_t>(32, (n + 8 + 15) & ~std::uint64_t{15}) : 0;
}

std::uint64_t heap_text_bytes(std::uint64_t capacity) { return capacity > 15 ? heap_block_bytes(capacity + 1) : 0; }

bool take_from_budget(std::atomic<std::uint64_t>& pool, std::uint64_t budget, std::uint64_t n) {
  std::uint64_t used = pool.load();
  do {
    // The first test keeps budget - n from wrapping, and the subtraction avoids an overflow of
    // used + n. A failed exchange reloads `used`, so the test runs again on the fresh value.
    if (n > budget || used > budget - n) return false;
  } while (!pool.compare_exchange_weak(used, used + n));
  return true;
}

RequestMemory::RequestMemory(std::atomic<std::uint64_t>& pool, std::uint64_t budget, std::uint64_t body,
                             std::uint64_t returned_from)
    : pool_(pool), budget_(budget), body_(body), returned_from_(returned_from), previous_(current_account) {
  current_account = this;
}

RequestMemory::~RequestMemory() {
  release();
  current_account = previous_;
}

RequestMemory* RequestMemory::current() { return current_account; }

bool RequestMemory::reserve(std::uint64_t bytes) {
  if (bytes == 0) return true;
  if (!take_from_budget(pool_, budget_, bytes)) return false;
  counted_ += bytes;
  return true;
}

void RequestMemory::give_back(std::uint64_t bytes) {
  // Clamped so that the pool never loses more than this account added to it.
  bytes = std::min(bytes, counted_);
  if (bytes) pool_.fetch_sub(bytes);
  counted_ -= bytes;
}

bool RequestMemory::release() {
  const bool returned = counted_ && counted_ >= returned_from_;
  // The pages go back before the pool is lowered; in the other order a new request could be let in
  // while this memory is still resident.
  if (returned) return_free_memory();
  if (counted_) pool_.fetch_sub(counted_);
  counted_ = 0;
  return returned;
}

BodyCopy::BodyCopy(const std::string& copy) : account_(RequestMemory::current()) {
  if (!account_) return;
  const std::uint64_t bytes = heap_text_bytes(copy.capacity());
  // May throw, so it comes before any change to the account: the destructor does not run for a
  // half-built object.
  count_request_memory(bytes);
  bytes_ = bytes;
  previous_ = account_->copy_text_;
  // Only a view is kept, so the caller's string must outlive this object and keep its buffer.
  account_->copy_text_ = copy;
}

BodyCopy::~BodyCopy() {
  if (!account_) return;
  account_->copy_text_ = previous_;
  account_->give_back(bytes_);
}

MemoryRefusal::MemoryRefusal(bool too_large)
    : Refusal(too_large ? "Pedido muito grande." : "Servidor ocupado. Tente novamente em instantes.",
              too_large ? 413 : 503),
      too_large_(too_large) {}

void count_request_memory(std::uint64_t bytes) {
  RequestMemory* account = RequestMemory::current();
  if (!account) return;
  // The order picks the refusal. With a budget of 100, 50 held here and 70 in use overall, 60 more
  // can never fit (413), while 40 more fit the request but not the pool now (503).
  if (!account->fits(bytes)) throw MemoryRefusal(true);
  if (!account->reserve(bytes)) throw MemoryRefusal(false);
}

}  // namespace quorvel::http
