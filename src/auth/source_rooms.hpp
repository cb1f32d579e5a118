// Rooms of tries shared out by source. A try names its source by keys,
// widest first (an IPv4 /8, /16, /24 and the address; an IPv6 /32, /48 and
// /64; a login alone). A room has a bound but no source has a share of its
// own: while there is room any try gets in. A try that finds the room full
// takes the place of the latest waiting try of the source that holds most of
// it, compared level by level from the widest key (the widest range that
// holds most, then its narrower part that holds most, down to an address),
// and that try is refused; only when the newcomer's own source is the one
// holding most is the newcomer refused. So a source keeps any room others
// leave, and gives it back as soon as others come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::auth {

// A try holding a place in a room.
struct RoomTry {
  const std::vector<std::string>* keys;  // widest first
  std::uint64_t arrived;                 // order of entry
  bool may_lose;                         // still waiting (a try being checked keeps its place)
};

// The index in `room` of the try whose place a newcomer of `keys` takes in
// the full room; nothing (`room.size()`) when the newcomer's own source holds
// most of it (ties included).
std::size_t displaced_try(const std::vector<RoomTry>& room, const std::vector<std::string>& keys);

}  // namespace quorvel::auth
