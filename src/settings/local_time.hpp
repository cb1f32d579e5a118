// Local date-time: reading stored or received date-times and showing them in
// local time. Named time zones go through ICU; the host's zone is the
// operating system's setting and is never changed here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::settings {

inline constexpr const char* DEFAULT_FORMAT = "%d/%m/%Y %H:%M:%S";

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// A calendar date without a time of day.
struct Date {
  int year = 1970;
  int month = 1;
  int day = 1;
};

// A wall-clock date-time; `utc_offset_seconds` is set for a value that
// carries its offset and empty for a naive one. `zone_abbreviation` is what
// %Z shows (may be empty).
struct DateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  std::optional<int> utc_offset_seconds;
  std::string zone_abbreviation;

  // The moment this value names (a naive value is read as UTC).
  Instant instant() const;
  // The wall clock of `moment` at the given offset.
  static DateTime at_offset(Instant moment, int offset_seconds);
  bool valid() const;  // fields form a real date and time of day
};

// A value handed in to be read as a date-time: nothing, text, a number, a JSON
// value, a date, a date-time or a system-clock moment.
class Value {
public:
  enum class Kind { null, text, date, datetime };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(const char* text);
  Value(std::string_view text);
  Value(const std::string& text);
  Value(int number);
  Value(long number);
  Value(long long number);
  Value(double number);
  Value(const nlohmann::ordered_json& json);
  Value(const Date& date);
  Value(const DateTime& datetime);
  Value(std::chrono::system_clock::time_point moment);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // the value's own text form
  const Date& date() const { return date_; }
  const DateTime& datetime() const { return datetime_; }

private:
  Kind kind_ = Kind::null;
  std::string text_;
  Date date_;
  DateTime datetime_;
};

struct Zones {
  std::optional<std::string> local_timezone;  // zone to convert to (host zone when absent)
  std::optional<std::string> naive_timezone;  // zone of values without an offset
};

struct FormatOptions {
  std::string empty = "-";               // answer for a missing or blank value
  std::optional<std::string> invalid;    // answer for an unreadable value (its own text when absent)
  std::optional<std::string> local_timezone;
  std::optional<std::string> naive_timezone;
};

// The value as a date-time with its offset, in `local_timezone` (or the host's
// zone); none for an empty or unreadable value. An unknown zone name throws
// common::InvalidValue (a std::invalid_argument).
std::optional<DateTime> local_datetime(const Value& value, const Zones& zones = {});

// The value in local time formatted with the strftime-style `fmt` (%f gives
// the microseconds); `empty` for a missing or blank value, `invalid` (or the
// value's own text) for an unreadable one. Never returns nothing.
std::string format_local_datetime(const Value& value, std::string_view fmt = DEFAULT_FORMAT,
                                  const FormatOptions& options = {});

// Reads ISO 8601 text: YYYY-MM-DD or YYYYMMDD, optionally followed by 'T' or a
// blank and HH, HH:MM or HH:MM:SS with an optional fraction, and an optional
// offset (+HH, +HHMM, +HH:MM, +HH:MM:SS). No trimming, no 'Z'.
std::optional<DateTime> parse_iso(std::string_view text);

// Formats a date-time with a strftime-style pattern (%f: microseconds).
std::string format(const DateTime& value, std::string_view fmt);

// ISO 8601 text of a date-time: YYYY-MM-DDTHH:MM:SS, then a point and six
// digits of microseconds when they are not zero, then the offset as +HH:MM
// (+HH:MM:SS when it has seconds) when the value carries one.
std::string isoformat(const DateTime& value);

// A date-time as the database layer gives it (ISO 8601 with the letter T)
// rewritten by `isoformat`; any other text (a date alone, words) comes back
// unchanged.
std::string isoformat_text(const std::string& text);

// The host's current local date-time (with its offset).
DateTime now_local();

}  // namespace quorvel::settings
