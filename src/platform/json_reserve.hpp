// Growing an ordered JSON record without copying what it already holds.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

namespace quorvel::json {

// Room for `extra` more members in `object` (a no-op for anything else). An
// ordered object keeps its members in one block and, grown past its room,
// copies every value it holds (nested records included) into a new block;
// this moves them instead, so members can then be added cheaply. Keys, order
// and values are unchanged.
void reserve_members(nlohmann::ordered_json& object, std::size_t extra);

// The record of `members`, in the order given, built in one block sized for
// all of them. Written as a list of pairs (`{{"a", 1}, {"b", 2}}`) a record is
// built member by member, each pair first made a list of its own, and copies
// what it already holds every time its block fills; this gives the same
// record without either. As with such a list, the first member of a name
// wins over later ones of the same name.
nlohmann::ordered_json record(std::initializer_list<std::pair<const char*, nlohmann::ordered_json>> members);

}  // namespace quorvel::json
