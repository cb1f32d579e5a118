/*
 * Keeps session digests in a fixed table of slots in anonymous shared memory, which processes
 * forked after its making read and change together without a lock. place takes a free slot with a
 * compare-and-swap, fills its words and then publishes them; holds, placed and remove read through
 * read_slot, which accepts only words copied under an unchanged state. holding_ spares them the
 * scan while nothing is placed. the_table is an ordinary pointer of each process, so
 * share_closes_with_workers has to run before the fork for workers to inherit the mapping.
 */
#include "auth/shared_closes.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>

namespace quorvel::auth {

// Across processes only an atomic without a lock of its own is sound.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

namespace {

constexpr std::uint64_t FREE = 0, WRITING = 1, HOLDS = 2;

std::uint64_t kind_of(std::uint64_t state) { return state & 3; }
// Each change raises the version, so a slot emptied and filled again during a read never shows the
// same state twice: free 0 becomes writing 5, then holding 10, then free 12.
std::uint64_t next(std::uint64_t state, std::uint64_t kind) { return (((state >> 2) + 1) << 2) | kind; }

using Words = std::uint64_t[4];

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Capital letters are refused, so a digest has one spelling and digest_of gives back exactly the
  // text that was placed.
  return -1;
}

// The digest's 32 bytes as four words; false when it is no digest.
bool words_of(const std::string& digest, Words& out) {
  if (digest.size() != 64) return false;
  for (int w = 0; w < 4; ++w) {
    std::uint64_t value = 0;
    for (int i = 0; i < 16; ++i) {
      const int v = hex_value(digest[static_cast<std::size_t>(w * 16 + i)]);
      if (v < 0) return false;
      value = (value << 4) | static_cast<std::uint64_t>(v);
    }
    out[w] = value;
  }
  return true;
}

std::string digest_of(const Words& words) {
  static const char* hex = "0123456789abcdef";
  std::string out(64, '0');
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(w * 16 + i)] = hex[(words[w] >> (60 - 4 * i)) & 0xf];
  return out;
}

// The digest a slot holds, read whole (read again while it is being
// changed); the state it was read in, or FREE when it holds none.
std::uint64_t read_slot(const SharedCloses::Slot& slot, Words& out) {
  for (;;) {
    const std::uint64_t before = slot.state.load(std::memory_order_acquire);
    if (kind_of(before) != HOLDS) return FREE;
    for (int w = 0; w < 4; ++w) out[w] = slot.words[w].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    // An equal state on both sides of the copy shows that no writer came between; the acquire
    // fence keeps the word loads ahead of this second load.
    if (slot.state.load(std::memory_order_relaxed) == before) return before;
  }
}

bool same(const Words& a, const Words& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3]; }

std::atomic<SharedCloses*> the_table{nullptr};

}  // namespace

SharedCloses& SharedCloses::create(std::size_t slots) {
  if (slots < 1 || slots > SLOTS) slots = SLOTS;
  void* at = ::mmap(nullptr, sizeof(SharedCloses), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED)
    throw std::system_error(errno, std::generic_category(), "Falha ao criar a tabela compartilhada de sessoes encerradas");
  return *new (at) SharedCloses(slots);
}

bool SharedCloses::holds(const std::string& digest) const {
  if (holding_.load() == 0) return false;
  Words wanted, seen;
  if (!words_of(digest, wanted)) return false;
  for (std::size_t i = 0; i < capacity_; ++i)
    if (read_slot(slots_[i], seen) != FREE && same(seen, wanted)) return true;
  return false;
}

bool SharedCloses::place(const std::string& digest) {
  Words words;
  if (!words_of(digest, words)) return false;
  if (holds(digest)) return true;
  // Counted before a slot is taken, so that no filled slot coexists with a count of zero, which
  // would make holds answer without looking; given back below when no slot was free.
  holding_.fetch_add(1);
  for (std::size_t i = 0; i < capacity_; ++i) {
    Slot& slot = slots_[i];
    std::uint64_t state = slot.state.load();
    if (kind_of(state) != FREE || !slot.state.compare_exchange_strong(state, next(state, WRITING))) continue;
    // Readers that meet the slot from here on see it change and read it again.
    std::atomic_thread_fence(std::memory_order_release);
    for (int w = 0; w < 4; ++w) slot.words[w].store(words[w], std::memory_order_relaxed);
    // `state` still has its value from before the exchange, hence the two steps of next; the
    // release store makes the words visible to a reader that sees HOLDS.
    slot.state.store(next(next(state, WRITING), HOLDS), std::memory_order_release);
    return true;
  }
  holding_.fetch_sub(1);
  return false;
}

void SharedCloses::remove(const std::string& digest) {
  Words wanted, seen;
  if (!words_of(digest, wanted) || holding_.load() == 0) return;
  for (std::size_t i = 0; i < capacity_; ++i) {
    Slot& slot = slots_[i];
    std::uint64_t state = read_slot(slot, seen);
    if (state == FREE || !same(seen, wanted)) continue;
    // The exchange fails when another process changed the slot since it was read, so one removal
    // is counted once. The loop goes on after a match because two processes placing the same
    // digest at once can each fill a slot.
    if (!slot.state.compare_exchange_strong(state, next(state, FREE))) continue;
    holding_.fetch_sub(1);
    told_full_.store(false);  // a place is free again: the next fill is said again
  }
}

std::vector<std::string> SharedCloses::placed() const {
  std::vector<std::string> out;
  if (holding_.load() == 0) return out;
  Words seen;
  for (std::size_t i = 0; i < capacity_; ++i)
    if (read_slot(slots_[i], seen) != FREE) out.push_back(digest_of(seen));
  return out;
}

std::size_t session_closes_slots() {
  const char* v = std::getenv(SESSION_CLOSES_SLOTS_ENV);
  if (!v || !*v) return SharedCloses::SLOTS;
  char* end = nullptr;
  errno = 0;
  const long long slots = std::strtoll(v, &end, 10);
  // Text after the number counts as invalid too: "12x", "0" and "5000" all give SLOTS.
  if (errno != 0 || *end != '\0' || slots < 1 || slots > static_cast<long long>(SharedCloses::SLOTS))
    return SharedCloses::SLOTS;
  return static_cast<std::size_t>(slots);
}

SharedCloses& shared_closes() {
  SharedCloses* table = the_table.load();
  if (table) return *table;
  share_closes_with_workers();
  return *the_table.load();
}

void share_closes_with_workers() {
  if (the_table.load()) return;
  SharedCloses* made = &SharedCloses::create(session_closes_slots());
  SharedCloses* none = nullptr;
  // Of two threads arriving together one publishes its table; the other unmaps its own, which
  // nobody else has seen.
  if (!the_table.compare_exchange_strong(none, made)) ::munmap(made, sizeof(SharedCloses));
}

}  // namespace quorvel::auth
