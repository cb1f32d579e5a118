#include "auth/source_rooms.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace quorvel::auth {

namespace {

// The key of a source at `level`, its narrowest for the levels past its own.
const std::string& key_at(const std::vector<std::string>& keys, std::size_t level) {
  static const std::string none;
  if (keys.empty()) return none;
  return keys[std::min(level, keys.size() - 1)];
}

}  // namespace

// Level by level from the widest key, the source holding most of the room
// (the newcomer's counted with it, and winning ties, so that a newcomer never
// takes the place of a source that holds as much as its own): while that is
// the newcomer's own, the next level decides within it; once it is another,
// that source's latest waiting try goes, from its narrower part holding most.
std::size_t displaced_try(const std::vector<RoomTry>& room, const std::vector<std::string>& keys) {
  std::vector<std::size_t> candidates(room.size());
  for (std::size_t i = 0; i < room.size(); ++i) candidates[i] = i;
  std::size_t levels = std::max<std::size_t>(keys.size(), 1);
  for (const RoomTry& t : room) levels = std::max(levels, t.keys->size());
  bool own_chain = true;
  for (std::size_t level = 0; level < levels; ++level) {
    struct Count {
      std::size_t held = 0;
      std::uint64_t latest = 0;  // arrival of its latest waiting try (0: none waits)
    };
    std::unordered_map<std::string_view, Count> counts;
    for (std::size_t i : candidates) {
      auto& c = counts[key_at(*room[i].keys, level)];
      ++c.held;
      if (room[i].may_lose) c.latest = std::max(c.latest, room[i].arrived);
    }
    const std::string_view own = own_chain ? std::string_view(key_at(keys, level)) : std::string_view();
    if (own_chain) ++counts[own].held;
    // Most held wins; the newcomer's own wins a tie, and of others the one whose latest try came last.
    std::string_view best;
    Count top;
    bool found = false, best_mine = false;
    for (const auto& [key, c] : counts) {
      const bool mine = own_chain && key == own;
      if (!mine && c.latest == 0) continue;
      const bool better = !found || c.held > top.held ||
                          (c.held == top.held && !best_mine && (mine || c.latest > top.latest));
      if (better) {
        best = key;
        top = c;
        best_mine = mine;
        found = true;
      }
    }
    if (!found) return room.size();
    own_chain = own_chain && best == own;
    std::erase_if(candidates, [&](std::size_t i) { return key_at(*room[i].keys, level) != best; });
  }
  if (own_chain) return room.size();
  std::size_t latest = room.size();
  for (std::size_t i : candidates) {
    if (room[i].may_lose && (latest == room.size() || room[i].arrived > room[latest].arrived)) latest = i;
  }
  return latest;
}

}  // namespace quorvel::auth
