// Growing an ordered JSON record without copying what it already holds.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

namespace quorvel::json {

// Room for `extra` more members in `object` (a no-op for anything else). An
// ordered object keeps its members in one block and, grown past its room,
// copies every value it holds (nested records included) into a new block;
// this moves them instead, so members can then be added cheaply. Keys, order
// and values are unchanged.
void reserve_members(nlohmann::ordered_json& object, std::size_t extra);

}  // namespace quorvel::json
