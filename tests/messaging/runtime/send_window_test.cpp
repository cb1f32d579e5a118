/*
 * Checks how the send window setting is parsed and how it decides whether a given moment may send.
 * Both tests are tables that put each setting into the environment, call the function and compare.
 * The variable is process-wide, so each test unsets it at the end to keep it from reaching later
 * ones.
 */
#include "messaging/runtime/send_window.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace wr = quorvel::messaging;
using namespace std::chrono;

namespace {

wr::LocalTime at(int h, int m, int s = 0, int us = 0) {
  return wr::LocalTime{local_days{year{2025} / 3 / 10}.time_since_epoch()} + hours{h} + minutes{m} + seconds{s} +
         microseconds{us};
}

struct WindowCase {
  const char* setting;  // nullptr: unset
  std::string label;
};

TEST(WhatsAppSendWindow, SettingsParseAsATable) {
  // Each end falls back by itself: "8h30-17h" keeps its start while the unreadable end becomes
  // 22:00, and "25:00-18:00" loses only its start, which becomes 07:00.
  const WindowCase cases[] = {
      {nullptr, "07:00-22:00"},         {"  ", "07:00-22:00"},           {"8-18", "08:00-18:00"},
      {" 7.30 - 21h45 ", "07:30-21:45"}, {"8h30-17h", "08:30-22:00"},    {"8h30-17h00", "08:30-17:00"},
      {"25:00-18:00", "07:00-18:00"},   {"0800-1800", "07:00-22:00"},    {"07:00:00-22:00:00", "07:00-22:00"},
      {"18:00-", "18:00-22:00"},        {"-", "07:00-22:00"},            {"sempre", "07:00-22:00"},
      {"07:00\xE2\x80\x93" "22:00", "07:00-22:00"}, {"07:00-22:00-23:00", "07:00-22:00"}, {"08:00-08:00", "08:00-08:00"},
  };
  for (const auto& c : cases) {
    if (c.setting) setenv(wr::WHATSAPP_SEND_WINDOW_ENV, c.setting, 1); else unsetenv(wr::WHATSAPP_SEND_WINDOW_ENV);
    EXPECT_EQ(wr::_whatsapp_send_window().label, c.label) << (c.setting ? c.setting : "<unset>");
  }
  unsetenv(wr::WHATSAPP_SEND_WINDOW_ENV);
  // The fallback 01:02 equals no readable input here, so a refused value shows itself: "7:" and
  // "7h" lack minutes, and 24 is out of range.
  const std::pair<nlohmann::ordered_json, std::string> clocks[] = {{"7:5", "07:05"}, {"7:", "01:02"}, {"7h", "01:02"},
                                                                  {8, "08:00"},     {"7H30", "07:30"}, {"24", "01:02"}};
  for (const auto& [v, expected] : clocks) {
    auto c = wr::_parse_clock(v, 1, 2);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", c.hour, c.minute);
    EXPECT_EQ(buf, expected) << v.dump();
  }
}

// When sending is allowed, instant equals now; otherwise it is the next opening.
struct StateCase {
  const char* setting;
  wr::LocalTime now;
  bool allowed;
  wr::LocalTime instant;
};

TEST(WhatsAppSendWindow, StateAndNextOpeningAsATable) {
  const wr::LocalTime tomorrow7 = at(7, 0) + days{1};
  // The start belongs to the window and the end does not: by default 21:59:59.999999 may send and
  // 22:00 waits for tomorrow. A start later than the end makes the window cross midnight, so
  // 22:00-06:00 admits both 23:00 and 05:59.
  const StateCase cases[] = {
      {nullptr, at(6, 59, 59), false, at(7, 0)},
      {nullptr, at(7, 0), true, at(7, 0)},
      {nullptr, at(21, 59, 59, 999999), true, at(21, 59, 59, 999999)},
      {nullptr, at(22, 0), false, tomorrow7},
      {nullptr, at(23, 30), false, tomorrow7},
      {"22:00-06:00", at(23, 0), true, at(23, 0)},
      {"22:00-06:00", at(5, 59), true, at(5, 59)},
      {"22:00-06:00", at(6, 0), false, at(22, 0)},
      {"22:00-06:00", at(12, 0), false, at(22, 0)},
      {"08:00-08:00", at(3, 0), true, at(3, 0)},
  };
  for (const auto& c : cases) {
    if (c.setting) setenv(wr::WHATSAPP_SEND_WINDOW_ENV, c.setting, 1); else unsetenv(wr::WHATSAPP_SEND_WINDOW_ENV);
    auto s = wr::_whatsapp_send_window_state(c.now);
    EXPECT_EQ(s.allowed, c.allowed) << wr::format_local(c.now);
    EXPECT_EQ(wr::format_local(s.instant), wr::format_local(c.instant)) << wr::format_local(c.now);
  }
  unsetenv(wr::WHATSAPP_SEND_WINDOW_ENV);
}

}  // namespace
