// The closes a logout kept while the own database could not be written, as
// every process of the web program sees them without any file: a table of
// session digests in memory shared by the leader and the workers it starts
// (an anonymous shared mapping made before the first worker is forked, so a
// worker the leader starts again sees it too). It holds digests only (the
// SHA-256 of a session id, as the sessions table keeps it), in a fixed
// number of slots, read and written without a lock (each slot's state and
// version change atomically, a reader that meets a slot being written reads
// it again), so no process, stopped or killed at any point, can hold up the
// others' session checks.
//
// A close that finds no free slot is not placed, and the table keeps no count
// of it: the caller keeps it elsewhere every process sees (the runtime
// folder's file) or refuses the logout. So the table holds nothing but the
// closes placed in it, and what a process leaves there when it dies is read
// and written by the others like their own (a process killed in the few
// instructions between taking a free slot and filling it leaves that one
// slot unused until the program starts afresh; it refuses nobody). A program
// started afresh begins with an empty table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::auth {

class SharedCloses {
public:
  static constexpr std::size_t SLOTS = 4096;

  // A table of `slots` places (1 to SLOTS; anything else gives SLOTS) in a
  // new anonymous shared mapping, never unmapped (a request still answered
  // while the process exits may ask). Throws std::system_error when the
  // mapping cannot be made.
  static SharedCloses& create(std::size_t slots = SLOTS);
  std::size_t capacity() const { return capacity_; }

  // Places the close of `digest` (64 lowercase hexadecimal characters);
  // false when the table had no free slot for it (or it is no digest).
  bool place(const std::string& digest);
  // Whether `digest` is placed.
  bool holds(const std::string& digest) const;
  // Every digest placed.
  std::vector<std::string> placed() const;
  // Takes `digest` out (its row deleted); nothing when it is not placed.
  void remove(const std::string& digest);

  // Whether the table, found full, is to be said so: true for the first
  // process to find it so (until a slot is freed).
  bool first_to_find_it_full() { return !told_full_.exchange(true); }

  // Whether the kept closes' file cannot be used is said once by the whole
  // program: true for the first process to find it so (until it is written again).
  bool first_to_find_the_file_unusable() { return !file_unusable_told_.exchange(true); }
  void file_written() { file_unusable_told_.store(false); }

  struct Slot {
    // (version << 2) | kind: 0 free, 1 being written, 2 holds a digest.
    std::atomic<std::uint64_t> state{0};
    std::atomic<std::uint64_t> words[4] = {};
  };

private:
  explicit SharedCloses(std::size_t slots) : capacity_(slots) {}

  const std::size_t capacity_;
  std::atomic<std::uint64_t> holding_{0};  // slots holding or being written
  std::atomic<bool> told_full_{false};
  std::atomic<bool> file_unusable_told_{false};
  Slot slots_[SLOTS];
};

// The table of this process's program: the one shared with its workers
// when `share_closes_with_workers` ran before they were forked, else one of
// this process alone (made on the first use).
SharedCloses& shared_closes();
// Makes the table the workers forked from now on share (idempotent): call it
// in the program's leader before its first worker starts. Its places:
// QUORVEL_V2_SESSION_CLOSES_SLOTS when it is a whole number from 1 to
// SharedCloses::SLOTS, else SLOTS (a smaller table lets a test fill it).
inline constexpr const char* SESSION_CLOSES_SLOTS_ENV = "QUORVEL_V2_SESSION_CLOSES_SLOTS";
std::size_t session_closes_slots();
void share_closes_with_workers();

}  // namespace quorvel::auth
