/*
 * Checks how text, integers, JSON, dates, wall-clock times and clock moments become local
 * date-times, and how those are written as display or ISO text. Rows of the main table pair a
 * value with a format and options, run through format_local_datetime, and the small builders above
 * it fill in the options and times. An offset in the value fixes the moment, while a value without
 * one is placed by the naive zone before it is shown in the local zone. Input that cannot be read
 * gives no result from local_datetime, but the formatter still returns a text for it.
 */
#include "settings/local_time.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace h = quorvel::settings;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kSaoPaulo = "America/Sao_Paulo";  // three hours behind UTC, no daylight time since 2019

// The first zone is the one the result is shown in, the second the one a value without an offset
// is read in. With the second left out, such a value is taken to be in the display zone already,
// so 12:00 stays 12:00 for São Paulo, while "UTC" as second zone turns it into 09:00.
h::FormatOptions zones(std::optional<std::string> local, std::optional<std::string> naive = std::nullopt) {
  h::FormatOptions o;
  o.local_timezone = std::move(local);
  o.naive_timezone = std::move(naive);
  return o;
}

// The first text replaces missing or blank values, the second replaces unreadable ones. A nullopt
// second text makes the formatter give back the original input instead, outer spaces included, as
// the " abc " row shows.
h::FormatOptions texts(std::string empty, std::optional<std::string> invalid) {
  h::FormatOptions o;
  o.empty = std::move(empty);
  o.invalid = std::move(invalid);
  return o;
}

// Nothing is checked here, so a row can hold an impossible date such as 30 February. An offset of
// 0 makes the time UTC, while nullopt leaves it naive; the two give different results in the same
// zone.
h::DateTime wall(int y, int mo, int d, int hh, int mm, int ss, std::optional<int> offset) {
  h::DateTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = hh;
  t.minute = mm;
  t.second = ss;
  t.utc_offset_seconds = offset;
  return t;
}

}  // namespace

TEST(Horarios, FormatsEveryKindOfValue) {
  struct Case {
    h::Value value;
    std::string fmt;
    h::FormatOptions options;
    std::string expected;
  };
  const std::string def = h::DEFAULT_FORMAT;
  // Two rows worked through: 23:30 at -05:30 is 05:00 UTC on the next day, hence 06/03. 02:30 on
  // 2026-03-08 does not exist in New York; read with the -05:00 offset before the gap it is 07:30
  // UTC, which the zone then shows as 03:30 -0400.
  const std::vector<Case> cases = {
      // missing, blank and unreadable values
      {nullptr, def, {}, "-"},
      {"", def, {}, "-"},
      {Json(), def, texts("", "?"), ""},
      {"   ", def, texts("vazio", "?"), "vazio"},
      {"abc", def, {}, "abc"},
      {"abc", def, texts("-", "invalido"), "invalido"},
      {" abc ", def, {}, " abc "},
      {5, def, {}, "5"},
      {"2026-02-30", def, {}, "2026-02-30"},
      {"2026-03", def, {}, "2026-03"},
      {"2026-03-05T25:00", def, {}, "2026-03-05T25:00"},
      {"2026-03-05T12:00:00+0", def, {}, "2026-03-05T12:00:00+0"},
      {"0000-01-01", def, {}, "0000-01-01"},
      // dates and the basic form
      {h::Date{2026, 3, 5}, def, {}, "05/03/2026 00:00:00"},
      {20260305, def, {}, "05/03/2026 00:00:00"},
      {Json(20260305), def, {}, "05/03/2026 00:00:00"},
      {"20260305", def, zones(kSaoPaulo), "05/03/2026 00:00:00"},
      // offsets, 'Z' and zones
      {"2026-03-05T12:00:00Z", def, zones(kSaoPaulo), "05/03/2026 09:00:00"},
      {" 2026-03-05T12:00:00Z\n", def, zones(kSaoPaulo), "05/03/2026 09:00:00"},
      {"2026-03-05 12:00:00", def, {}, "05/03/2026 12:00:00"},
      {"2026-03-05 12:00:00", def, zones(kSaoPaulo, "UTC"), "05/03/2026 09:00:00"},
      {"2026-03-05 12:00:00", def, zones(kSaoPaulo), "05/03/2026 12:00:00"},
      {"2026-03-05T12:00:00+00:00", def, zones(kSaoPaulo, "Asia/Tokyo"), "05/03/2026 09:00:00"},
      {"2026-03-05 12:00:00.25+00", "%H:%M:%S.%f %z", zones("UTC"), "12:00:00.250000 +0000"},
      {"2026-03-05T23:30-0530", def, zones("UTC"), "06/03/2026 05:00:00"},
      {"2026-03-05T12", "%d/%m/%Y %Hh%M", zones("UTC"), "05/03/2026 12h00"},
      {wall(2026, 3, 5, 12, 0, 0, 0), def, zones(kSaoPaulo), "05/03/2026 09:00:00"},
      {wall(2026, 3, 5, 12, 0, 0, std::nullopt), def, zones(kSaoPaulo, "UTC"), "05/03/2026 09:00:00"},
      {wall(2026, 2, 30, 0, 0, 0, std::nullopt), def, {}, "2026-02-30 00:00:00"},
      // daylight time: a repeated hour takes the earlier offset, a skipped one the offset before the gap
      {"2026-11-01 01:30", "%H:%M %z", zones("America/New_York", "America/New_York"), "01:30 -0400"},
      {"2026-03-08 02:30", "%H:%M %z", zones("America/New_York", "America/New_York"), "03:30 -0400"},
      {"2026-03-05 12:00", "100%% %Y", zones("UTC"), "100% 2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h::format_local_datetime(c.value, c.fmt, c.options), c.expected) << c.value.text() << " | " << c.fmt;
  }
}

TEST(Horarios, LocalDateTimeCarriesTheTargetOffset) {
  // Null, empty, blank and unreadable input all give an empty optional here, with no exception.
  EXPECT_FALSE(h::local_datetime(nullptr));
  EXPECT_FALSE(h::local_datetime(""));
  EXPECT_FALSE(h::local_datetime("  \t"));
  EXPECT_FALSE(h::local_datetime("abc"));

  h::Zones sp;
  sp.local_timezone = kSaoPaulo;
  auto v = h::local_datetime("2026-03-05T12:00:00.123456Z", sp);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->hour, 9);
  EXPECT_EQ(v->microsecond, 123456);
  // 12:00 UTC shown three hours behind is 09:00, so the offset is -10800 seconds; the fraction
  // passes through the zone change untouched.
  EXPECT_EQ(v->utc_offset_seconds, -3 * 3600);

  // A moment of the system clock is aware (UTC).
  auto moment = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + std::chrono::hours(12);
  auto from_clock = h::local_datetime(std::chrono::system_clock::time_point(moment), sp);
  ASSERT_TRUE(from_clock);
  EXPECT_EQ(from_clock->hour, 9);

  h::Zones bad;
  bad.local_timezone = "Nowhere/Atlantis";
  // An unknown zone name is an error of the caller, not of the value, so it throws even though the
  // date itself is readable.
  EXPECT_THROW(h::local_datetime("2026-03-05", bad), std::invalid_argument);
}

TEST(Horarios, HostZoneIsTheOperatingSystemSetting) {
  // 2026-03-05T12:00:00Z as the host shows it.
  std::time_t t = 1772712000;
  std::tm tm{};
  // The expected text comes from the C library's own idea of the host zone, so the test does not
  // depend on how the machine is set.
  localtime_r(&t, &tm);
  char expected[32];
  std::strftime(expected, sizeof expected, "%d/%m/%Y %H:%M:%S", &tm);
  EXPECT_EQ(h::format_local_datetime("2026-03-05T12:00:00Z"), expected);

  auto v = h::local_datetime("2026-03-05T12:00:00Z");
  ASSERT_TRUE(v);
  // tm_gmtoff counts seconds east of UTC, the same sign and unit as utc_offset_seconds.
  EXPECT_EQ(v->utc_offset_seconds, tm.tm_gmtoff);

  // A naive value is taken as host time: the clock time does not move.
  EXPECT_EQ(h::format_local_datetime("2026-03-05 12:00:00"), "05/03/2026 12:00:00");
}

// The ISO text of a date-time: microseconds as six digits only when there are
// some, the offset as +HH:MM (with seconds when it has them).
TEST(Horarios, IsoTextOfADateTime) {
  struct Case {
    const char* given;
    const char* expected;
  };
  // Only text in the 'T' form is rewritten: ".5" grows to ".500000" there, while the row with a
  // space as separator comes back as given. A date alone, a word and an empty text are also
  // returned unchanged.
  const Case cases[] = {
      {"2025-06-02T10:00:00+00:00", "2025-06-02T10:00:00+00:00"},
      {"2025-06-02T09:58:30.4-03:00", "2025-06-02T09:58:30.400000-03:00"},
      {"2025-06-02T09:58:30.000123+05:30", "2025-06-02T09:58:30.000123+05:30"},
      {"2025-06-02 09:58:30.5+00:00", "2025-06-02 09:58:30.5+00:00"},
      {"2025-06-02", "2025-06-02"},
      {"2025-06-02T09:58:30.5", "2025-06-02T09:58:30.500000"},
      {"1890-01-01T00:00:00-03:06:28", "1890-01-01T00:00:00-03:06:28"},
      {"infinity", "infinity"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(h::isoformat_text(c.given), c.expected) << c.given;
}
