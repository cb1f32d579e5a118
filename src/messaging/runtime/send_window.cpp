/*
 * Reads the send window from the environment, tests a time of day against it and, when closed,
 * works out the next opening. Text that does not parse falls back to default times instead of
 * failing.
 */
#include "messaging/runtime/send_window.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace quorvel::messaging {

namespace {

std::string two_digits(ClockTime c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", c.hour, c.minute);
  return buf;
}

}  // namespace

ClockTime _parse_clock(const nlohmann::ordered_json& value, int fallback_hour, int fallback_minute) {
  std::string t = _safe(value);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  std::replace(t.begin(), t.end(), 'h', ':');
  std::replace(t.begin(), t.end(), '.', ':');
  static const std::regex re(R"(^\s*(\d{1,2})(?::(\d{1,2}))?\s*$)");
  std::smatch m;
  ClockTime fallback{fallback_hour, fallback_minute};
  if (!std::regex_match(t, m, re)) return fallback;
  int h = std::stoi(m[1]);
  int mi = m[2].matched ? std::stoi(m[2]) : 0;
  // The pattern lets 0 to 99 through for both parts, and one part out of range drops the whole
  // time: "24:00" as the end gives 22:00.
  if (h > 23 || mi > 59) return fallback;
  return {h, mi};
}

SendWindow _whatsapp_send_window() {
  const char* env = std::getenv(WHATSAPP_SEND_WINDOW_ENV);
  std::string raw = _safe(env ? nlohmann::ordered_json(env) : nlohmann::ordered_json());
  if (raw.empty()) raw = DEFAULT_WHATSAPP_SEND_WINDOW;
  size_t dash = raw.find('-');
  if (dash == std::string::npos) {
    raw = DEFAULT_WHATSAPP_SEND_WINDOW;
    dash = raw.find('-');
  }
  std::string first = raw.substr(0, dash), second = raw.substr(dash + 1);
  SendWindow w;
  // Each half falls back alone: "x-18:00" gives 07:00-18:00.
  w.start = _parse_clock(first, 7, 0);
  w.end = _parse_clock(second, 22, 0);
  w.label = two_digits(w.start) + "-" + two_digits(w.end);
  return w;
}

bool _time_in_window(int seconds_of_day, ClockTime start, ClockTime end) {
  const int s = start.minutes() * 60, e = end.minutes() * 60;
  if (s == e) return true;
  if (s < e) return s <= seconds_of_day && seconds_of_day < e;
  // For 22:00-06:00, 23:00 (82800 >= 79200) and 05:00 (18000 < 21600) are inside, while 12:00
  // (43200) meets neither test.
  return seconds_of_day >= s || seconds_of_day < e;
}

SendWindowState _whatsapp_send_window_state(std::optional<LocalTime> now) {
  using namespace std::chrono;
  const LocalTime current = now ? *now : now_local();
  const SendWindow w = _whatsapp_send_window();
  const auto day = floor<days>(current);
  const int tod = static_cast<int>(floor<seconds>(current - day).count());
  if (_time_in_window(tod, w.start, w.end)) return {true, current, w.label};
  LocalTime start_today = LocalTime{day.time_since_epoch()} + minutes{w.start.minutes()};
  LocalTime next = start_today;
  // A daytime window already past its start opens tomorrow: for 07:00-22:00, 23:00 gives
  // tomorrow's 07:00 and 05:00 gives today's. A window over midnight is closed only between its
  // end and its start, so today's start is still ahead.
  if (w.start.minutes() < w.end.minutes() && tod >= w.start.minutes() * 60) next = start_today + days{1};
  return {false, next, w.label};
}

}  // namespace quorvel::messaging
