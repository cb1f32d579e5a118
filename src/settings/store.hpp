// Installation-wide settings (key/value rows of quorvel_cargas_config) and
// the current period of each kind kept there. The period rules and the
// periods for which a client has data come with this header.
#pragma once

#include <optional>
#include <string>

#include "settings/available_periods.hpp"
#include "settings/periods.hpp"

namespace quorvel::settings {

inline constexpr const char* CONFIG_TABLE = "quorvel_cargas_config";
inline constexpr const char* CURRENT_QUAD_KEY = "current_quad";
inline constexpr const char* CURRENT_VIGENCIA_KEY = "current_vigencia";

// The stored value, or `default_value` when the key is absent, stored empty or
// the read fails for any reason. Never throws.
std::string get_config_value(const std::string& key, const std::string& default_value = "");
// The same read through a per-process cache: a value read less than
// CACHE_SECONDS ago (monotonic clock; `now` in seconds replaces it in tests)
// is answered from memory. The entry is keyed by the key alone and stamped
// with the time taken before the read; the store is read outside the lock.
inline constexpr double CACHE_SECONDS = 30.0;
std::string cached_config_value(const std::string& key, const std::string& default_value,
                                std::optional<double> now = std::nullopt);
// The monotonic clock of that cache, in seconds.
double monotonic_seconds();
// Upserts the value (updated_at = NOW(), created_at kept). Throws on failure.
void set_config_value(const std::string& key, const std::string& value);
// Creates the settings table inside the schema migration scope; outside it
// only checks that the schema is current. Throws on failure.
void ensure_config_table();

// The installation's current periods; the first read that finds no valid
// stored value stores the computed initial value.
std::string current_quad();
std::string current_vigencia();

namespace detail {

// Stores a computed value; an empty value is ignored and every error swallowed.
void _seed_config(const std::string& key, const std::string& value);
// The first current quadrimestre: that of the newest overall indicator cache
// with teams, else the calendar's.
std::string _initial_quad();
// Forgets every cached setting.
void _clear_config_cache();

}  // namespace detail

}  // namespace quorvel::settings
