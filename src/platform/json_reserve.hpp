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

// Sets each member of the record `from` in `into`, in their order, as
// `into[name] = value` member by member would (a name `into` holds already
// keeps its place and takes the new value; a null `into` becomes a record),
// but in time linear in both: written as that loop, a record of n members
// compares each name with all the members before it. Nothing for a `from`
// that is no record.
void assign_members(nlohmann::ordered_json& into, nlohmann::ordered_json from);

// The record of `members`, in the order given, built in one block sized for
// all of them. Written as a list of pairs (`{{"a", 1}, {"b", 2}}`) a record is
// built member by member, each pair first made a list of its own, and copies
// what it already holds every time its block fills; this gives the same
// record without either. As with such a list, the first member of a name
// wins over later ones of the same name.
nlohmann::ordered_json record(std::initializer_list<std::pair<const char*, nlohmann::ordered_json>> members);

}  // namespace quorvel::json
