// Stale apply detection: an "applying" record whose apply task is neither
// queued nor running after 45 minutes describes a dead apply.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

namespace quorvel::update {

bool application_is_stale(const nlohmann::ordered_json& state);

namespace detail {
// The monotonic clock of the answer cache, in seconds (tests replace it).
void set_stale_clock(std::function<double()> clock);
void clear_stale_cache();
}  // namespace detail

}  // namespace quorvel::update
