/*
 * Finds a record's member by name while the record is being filled: by a plain scan while it is
 * small, then by a hash table of positions probed slot by slot. The names stay in the record, so
 * the calls on one index must all be given the same record, and the table holds only as long as
 * its members keep their names and places. Whoever fills the record calls appended after each new
 * member, or cover for members already there.
 */
#include "platform/json_member_index.hpp"

#include <array>
#include <cstring>
#include <random>

namespace quorvel::json {

namespace {

using Key = std::array<std::uint64_t, 2>;

// Drawn once, on first use, and then fixed: a table filled under one key could not be searched
// under another.
const Key& process_key() {
  static const Key key = [] {
    std::random_device source;
    Key k{};
    for (auto& half : k) half = (std::uint64_t{source()} << 32) ^ source();
    return k;
  }();
  return key;
}

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

std::uint64_t little_endian_word(const unsigned char* p, std::size_t n) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{p[i]} << (8 * i);
  return w;
}

}  // namespace

std::uint64_t member_name_hash(std::string_view name) {
  const Key& k = process_key();
  SipState s{k[0] ^ 0x736f6d6570736575ULL, k[1] ^ 0x646f72616e646f6dULL, k[0] ^ 0x6c7967656e657261ULL,
             k[1] ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t whole = name.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(little_endian_word(p + i, 8));
  // Absorbed even when no bytes are left over. At most 7 remain, so the top byte is free for the
  // length: an 11-byte name gives one whole word, then 3 bytes with 0x0b on top.
  s.absorb(little_endian_word(p + whole, name.size() - whole) | (std::uint64_t{name.size() & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// 33 members ask for 66 and get 128 slots, kept until the 65th asks for 256. At least half the
// slots stay free, which is what ends the probing loops in find and place.
std::size_t MemberIndex::slots_for(std::size_t members) {
  if (members <= INDEXED_FROM) return 0;
  std::size_t slots = 1;
  while (slots < 2 * members) slots <<= 1;
  return slots;
}

std::size_t MemberIndex::find(const object_t& members, std::string_view name) const {
  if (slots_.empty()) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members.begin()[i].first == name) return i;
    }
    return npos;
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = member_name_hash(name) & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0) return npos;
    if (members.begin()[slot - 1].first == name) return slot - 1;
  }
}

void MemberIndex::appended(const object_t& members) {
  const std::size_t wanted = slots_for(members.size());
  if (wanted == 0) return;
  if (wanted != slots_.size()) {
    rebuild(members);
    return;
  }
  // Only the last member is placed; one appended without this call would stay unfound until the
  // next rebuild.
  place(members, members.size() - 1);
}

void MemberIndex::cover(const object_t& members) {
  if (slots_for(members.size()) == 0) {
    // Swapping frees the block, which clear() would keep, and the empty table sends find back to
    // the scan.
    std::vector<std::uint32_t>().swap(slots_);
    return;
  }
  rebuild(members);
}

void MemberIndex::rebuild(const object_t& members) {
  // The old table goes first, so the two are never held at once.
  std::vector<std::uint32_t>().swap(slots_);
  slots_.resize(slots_for(members.size()));
  for (std::size_t i = 0; i < members.size(); ++i) place(members, i);
}

void MemberIndex::place(const object_t& members, std::size_t position) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = member_name_hash(members.begin()[position].first) & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = static_cast<std::uint32_t>(position + 1);
}

}  // namespace quorvel::json
