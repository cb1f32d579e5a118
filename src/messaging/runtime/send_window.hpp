// The daily send window (QUORVEL_WHATSAPP_SEND_WINDOW, "07:00-22:00" when
// unset or blank), read again at every evaluation. Start included, end
// excluded; a start after the end runs past midnight; equal ends are always open.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "messaging/runtime/values.hpp"

namespace quorvel::messaging {

struct ClockTime {
  int hour = 0;
  int minute = 0;
  friend bool operator==(const ClockTime&, const ClockTime&) = default;
  int minutes() const { return hour * 60 + minute; }
};

struct SendWindow {
  ClockTime start;
  ClockTime end;
  std::string label;  // "HH:MM-HH:MM"
};

struct SendWindowState {
  bool allowed = false;
  LocalTime instant;  // the moment asked about when allowed, else the next opening
  std::string label;
};

// "7", "07:30", "7h30", "7.30", "7:5" ...; anything else gives the fallback.
ClockTime _parse_clock(const nlohmann::ordered_json& value, int fallback_hour, int fallback_minute = 0);
SendWindow _whatsapp_send_window();
// `seconds_of_day` is the time of day in whole seconds.
bool _time_in_window(int seconds_of_day, ClockTime start, ClockTime end);
SendWindowState _whatsapp_send_window_state(std::optional<LocalTime> now = std::nullopt);

}  // namespace quorvel::messaging
