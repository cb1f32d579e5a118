// Finding a member of a record by its name while the record is filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::json {

// An ordered record looks a name up by comparing it with every member in
// turn, so filling a record of n members one by one takes n * n / 2
// comparisons. A record being filled keeps one of these beside it: up to
// INDEXED_FROM members it searches them in order as the record does; past
// that it keeps a table of the members' positions, hashed by name with a key
// drawn at random when the process starts (a sender cannot pick names that
// all land in one place), so each look-up takes the same few steps whatever
// the record's size.
class MemberIndex {
public:
  using object_t = nlohmann::ordered_json::object_t;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static constexpr std::size_t INDEXED_FROM = 32;

  // The position in `members` of the member named `name`, or npos.
  std::size_t find(const object_t& members, std::string_view name) const;
  // The last of `members` has just been appended.
  void appended(const object_t& members);
  // Indexes every member `members` holds now (a record filled before).
  void cover(const object_t& members);
  // The table's slots for a record of `members` members (0 up to INDEXED_FROM):
  // the smallest power of two that holds twice as many.
  static std::size_t slots_for(std::size_t members);

private:
  void rebuild(const object_t& members);
  void place(const object_t& members, std::size_t position);
  std::vector<std::uint32_t> slots_;  // 1 + a member's position; 0 for a free slot
};

// The keyed hash of the table (SipHash-2-4 under the process's random key).
std::uint64_t member_name_hash(std::string_view name);

}  // namespace quorvel::json
