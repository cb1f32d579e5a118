// The runtime's event log: one line per event on standard output
// ("[whatsapp] cliente=.. | base=.. | ibge=.. | message"), flushed at once,
// and the last 200 events kept in memory.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "messaging/runtime/settings.hpp"

namespace quorvel::messaging {

void _log(const std::string& message, const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
void _log_integration(const std::string& message, const Integration& integration,
                      const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
nlohmann::ordered_json _integration_context(const Integration& integration);
// The last `count` events, oldest first.
nlohmann::ordered_json recent_events(size_t count = 20);

namespace detail {
// The printed line of an event (without the line break).
std::string log_line(const std::string& message, const nlohmann::ordered_json& extra);
}  // namespace detail

}  // namespace quorvel::messaging
