/*
 * Reads dates and times in several forms, converts them to a local zone and writes them as text. A
 * Value keeps its kind and its own text; local_datetime reads it, using parse_iso for text, then
 * moment_of finds the UTC moment and in_zone gives the wall clock of the target zone, which format
 * or isoformat writes out. Named zones come from one process-wide ICU cache behind a mutex, while
 * an absent zone name means the host's zone through the C library. Unreadable input yields an
 * empty optional, but an unknown zone name throws.
 */
#include "settings/local_time.hpp"

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <unicode/basictz.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "common/text.hpp"
#include "common/user_error.hpp"

namespace quorvel::settings {

namespace chr = std::chrono;

namespace {

// Seconds are counted east of UTC and include daylight time, so UTC-3 is -10800.
struct Offset {
  int seconds = 0;
  std::string abbreviation;
};

// --- Named zones (ICU) ------------------------------------------------------

class ZoneRegistry {
public:
  // One registry serves the whole process, so an ICU zone is created once per name and then reused
  // by later calls.
  static ZoneRegistry& instance() {
    static ZoneRegistry registry;
    return registry;
  }

  // Offset in force at `moment` in the zone.
  Offset at_instant(const std::string& name, Instant moment) {
    // The lock is held until the offset is computed, because zone() reads and fills the map
    // without locking by itself.
    std::lock_guard lock(mutex_);
    const icu::TimeZone& tz = zone(name);
    UErrorCode status = U_ZERO_ERROR;
    int32_t raw = 0, dst = 0;
    // The false argument tells ICU that the moment is UTC rather than local time.
    tz.getOffset(to_udate(moment), false, raw, dst, status);
    if (U_FAILURE(status)) throw std::runtime_error("Falha ao calcular o fuso horário " + name + ".");
    // ICU gives both parts in milliseconds: raw -10800000 with dst 3600000 makes -7200 seconds,
    // that is UTC-2.
    return {(raw + dst) / 1000, abbreviation(tz, dst != 0)};
  }

  // Offset of a wall-clock time read in the zone; a time that falls in a gap or
  // repeats takes the offset in force before the transition.
  Offset from_wall(const std::string& name, const DateTime& wall) {
    std::lock_guard lock(mutex_);
    const icu::TimeZone& tz = zone(name);
    DateTime as_utc = wall;
    // ICU expects a local time as milliseconds counted as if the wall clock were UTC, so the
    // fields are converted with offset zero and no real zone is applied yet.
    as_utc.utc_offset_seconds = 0;
    UDate local_ms = to_udate(as_utc.instant());
    UErrorCode status = U_ZERO_ERROR;
    int32_t raw = 0, dst = 0;
    if (auto* basic = dynamic_cast<const icu::BasicTimeZone*>(&tz)) {
      // The first option covers times skipped by a change, the second times that occur twice. If
      // clocks go back from UTC-2 to UTC-3 at midnight, 23:30 happens twice and is read as UTC-2.
      basic->getOffsetFromLocal(local_ms, UCAL_TZ_LOCAL_FORMER, UCAL_TZ_LOCAL_FORMER, raw, dst, status);
    } else {
      tz.getOffset(local_ms, true, raw, dst, status);
    }
    if (U_FAILURE(status)) throw std::runtime_error("Falha ao calcular o fuso horário " + name + ".");
    return {(raw + dst) / 1000, abbreviation(tz, dst != 0)};
  }

private:
  // UDate counts milliseconds, so finer digits are dropped for the lookup only; in_zone converts
  // the full moment.
  static UDate to_udate(Instant moment) {
    return static_cast<UDate>(chr::duration_cast<chr::milliseconds>(moment.time_since_epoch()).count());
  }

  // The locale is fixed to English so that the abbreviation shown by %Z does not follow ICU's
  // default locale.
  static std::string abbreviation(const icu::TimeZone& tz, bool daylight) {
    icu::UnicodeString text;
    tz.getDisplayName(daylight, icu::TimeZone::SHORT, icu::Locale::getEnglish(), text);
    std::string out;
    text.toUTF8String(out);
    return out;
  }

  // The caller must hold mutex_. The returned reference stays good after later insertions, because
  // entries are never removed and each zone is owned through a pointer.
  const icu::TimeZone& zone(const std::string& name) {
    auto it = zones_.find(name);
    if (it != zones_.end()) return *it->second;
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name)));
    icu::UnicodeString id;
    if (tz) tz->getID(id);
    // ICU answers an unrecognized name with its "unknown" zone instead of failing, so the id has
    // to be compared. That id is still accepted when it is the very name asked for. A refused name
    // is not cached and is tried again on the next call.
    if (!tz || (id == icu::UnicodeString::fromUTF8(UCAL_UNKNOWN_ZONE_ID) && name != UCAL_UNKNOWN_ZONE_ID)) {
      throw common::InvalidValue("Fuso horário desconhecido: " + name);
    }
    return *zones_.emplace(name, std::move(tz)).first->second;
  }

  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<icu::TimeZone>> zones_;
};

// --- Host zone (the operating system's setting) ------------------------------

Offset host_at_instant(Instant moment) {
  // Rounding down, not toward zero, matters before 1970: half a second before the epoch belongs to
  // second -1, not to second 0.
  std::time_t t = chr::floor<chr::seconds>(moment).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&t, &tm);
  return {static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
}

Instant host_from_wall(const DateTime& wall) {
  std::tm tm{};
  tm.tm_year = wall.year - 1900;
  tm.tm_mon = wall.month - 1;
  tm.tm_mday = wall.day;
  tm.tm_hour = wall.hour;
  tm.tm_min = wall.minute;
  tm.tm_sec = wall.second;
  // A negative value makes mktime decide by itself whether daylight time applies on that date; 0
  // or 1 would force an answer and could shift the hour.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // std::tm has no field below the second, so the microseconds are added back afterwards.
  return Instant(chr::seconds(t)) + chr::microseconds(wall.microsecond);
}

DateTime in_zone(Instant moment, const std::optional<std::string>& zone) {
  Offset off = zone ? ZoneRegistry::instance().at_instant(*zone, moment) : host_at_instant(moment);
  DateTime out = DateTime::at_offset(moment, off.seconds);
  // at_offset knows only the number of seconds and leaves the abbreviation empty, so it is filled
  // in here for %Z.
  out.zone_abbreviation = off.abbreviation;
  return out;
}

// The moment a value names; a naive value is read in `naive_zone` (host when absent).
Instant moment_of(const DateTime& value, const std::optional<std::string>& naive_zone) {
  // An offset carried by the value wins over both zones; they matter only for naive values.
  if (value.utc_offset_seconds) return value.instant();
  if (!naive_zone) return host_from_wall(value);
  DateTime aware = value;
  // For example, a naive 12:00 read in a zone at UTC-3 gets the offset -10800 and names 15:00 UTC.
  aware.utc_offset_seconds = ZoneRegistry::instance().from_wall(*naive_zone, value).seconds;
  return aware.instant();
}

// `out` changes only on success. The length test comes first, so parse_iso can ask for digits
// beyond the end of the text and simply get false.
bool read_digits(std::string_view s, size_t pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t k = pos; k < pos + count; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + (s[k] - '0');
  }
  out = v;
  return true;
}

std::string two(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

// This form, with a blank and without microseconds or offset, becomes the text() of date-time
// Values. isoformat is the one that keeps those parts.
std::string iso_text(const DateTime& v) {
  std::string y = std::to_string(v.year);
  while (y.size() < 4) y = "0" + y;
  return y + "-" + two(v.month) + "-" + two(v.day) + " " + two(v.hour) + ":" + two(v.minute) + ":" + two(v.second);
}

// Strings come out without their JSON quotes and booleans capitalized; numbers, arrays and objects
// keep their JSON text.
std::string json_text(const nlohmann::ordered_json& j) {
  if (j.is_null()) return "";
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean()) return j.get<bool>() ? "True" : "False";
  return j.dump();
}

DateTime midnight(const Date& date) {
  DateTime out;
  out.year = date.year;
  out.month = date.month;
  out.day = date.day;
  return out;
}

}  // namespace

// --- DateTime -------------------------------------------------------------------

Instant DateTime::instant() const {
  // The offset is subtracted, so 09:00 at -10800 gives 12:00 UTC. The fields should have passed
  // valid() first, since nothing is checked here.
  chr::sys_days days{chr::year{year} / chr::month{static_cast<unsigned>(month)} / chr::day{static_cast<unsigned>(day)}};
  return Instant(days) + chr::hours(hour) + chr::minutes(minute) + chr::seconds(second) +
         chr::microseconds(microsecond) - chr::seconds(utc_offset_seconds.value_or(0));
}

DateTime DateTime::at_offset(Instant moment, int offset_seconds) {
  Instant local = moment + chr::seconds(offset_seconds);
  // Rounding down to the day keeps the time of day from going negative. The epoch at offset -10800
  // is three hours before 1970-01-01, which gives 1969-12-31 and 21:00.
  chr::sys_days days = chr::floor<chr::days>(local);
  chr::year_month_day ymd{days};
  chr::hh_mm_ss<chr::microseconds> time{local - days};
  DateTime out;
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  out.hour = static_cast<int>(time.hours().count());
  out.minute = static_cast<int>(time.minutes().count());
  out.second = static_cast<int>(time.seconds().count());
  out.microsecond = static_cast<int>(time.subseconds().count());
  out.utc_offset_seconds = offset_seconds;
  return out;
}

bool DateTime::valid() const {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                          chr::day{static_cast<unsigned>(day)}};
  // Catches days the month does not have, such as 30 February, or 29 February outside a leap year.
  if (!ymd.ok()) return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;
  if (microsecond < 0 || microsecond > 999999) return false;
  // An offset must stay strictly below one day in either direction; a naive value passes without
  // one.
  return !utc_offset_seconds || (*utc_offset_seconds > -86400 && *utc_offset_seconds < 86400);
}

// --- Value ----------------------------------------------------------------------

Value::Value(const char* text) : kind_(text ? Kind::text : Kind::null), text_(text ? text : "") {}
Value::Value(std::string_view text) : kind_(Kind::text), text_(text) {}
Value::Value(const std::string& text) : kind_(Kind::text), text_(text) {}
Value::Value(int number) : Value(static_cast<long long>(number)) {}
Value::Value(long number) : Value(static_cast<long long>(number)) {}
// Integers are kept as their digits, so 20260131 is later read by parse_iso as the compact date
// 2026-01-31.
Value::Value(long long number) : kind_(Kind::text), text_(std::to_string(number)) {}
// The JSON form of a whole double keeps its fraction: 20260131.0 becomes "20260131.0", which
// parse_iso refuses, unlike the same number as an integer.
Value::Value(double number) : kind_(Kind::text), text_(nlohmann::ordered_json(number).dump()) {}
Value::Value(const nlohmann::ordered_json& json)
    : kind_(json.is_null() ? Kind::null : Kind::text), text_(json_text(json)) {}
Value::Value(const Date& date) : kind_(Kind::date), date_(date) {
  text_ = iso_text(midnight(date)).substr(0, 10);
}
Value::Value(const DateTime& datetime) : kind_(Kind::datetime), text_(iso_text(datetime)), datetime_(datetime) {}
Value::Value(std::chrono::system_clock::time_point moment) : kind_(Kind::datetime) {
  // A system-clock moment is stored with offset 0, so it is never treated as naive and the naive
  // zone does not affect it.
  datetime_ = DateTime::at_offset(chr::time_point_cast<chr::microseconds>(moment), 0);
  datetime_.zone_abbreviation = "UTC";
  text_ = iso_text(datetime_);
}

// --- Reading and formatting ----------------------------------------------------

std::optional<DateTime> parse_iso(std::string_view s) {
  DateTime dt;
  size_t i = 0;
  // The dashes choose the form. Once both are in place a bad digit ends the reading, with no
  // second try as a compact date.
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    if (!read_digits(s, 0, 4, dt.year) || !read_digits(s, 5, 2, dt.month) || !read_digits(s, 8, 2, dt.day)) {
      return std::nullopt;
    }
    i = 10;
  } else if (read_digits(s, 0, 4, dt.year) && read_digits(s, 4, 2, dt.month) && read_digits(s, 6, 2, dt.day)) {
    i = 8;
  } else {
    return std::nullopt;
  }
  const size_t n = s.size();
  if (i < n) {
    // A date alone skips this whole block and stays at midnight. An offset is accepted only after
    // a time, so "2026-01-31+03:00" is refused here.
    if (s[i] != 'T' && s[i] != ' ') return std::nullopt;
    ++i;
    if (!read_digits(s, i, 2, dt.hour)) return std::nullopt;
    i += 2;
    // Each part is nested in the one before it: seconds need minutes, and a fraction needs
    // seconds.
    if (i < n && s[i] == ':') {
      if (!read_digits(s, i + 1, 2, dt.minute)) return std::nullopt;
      i += 3;
      if (i < n && s[i] == ':') {
        if (!read_digits(s, i + 1, 2, dt.second)) return std::nullopt;
        i += 3;
        if (i < n && (s[i] == '.' || s[i] == ',')) {
          ++i;
          size_t start = i;
          int micro = 0;
          while (i < n && s[i] >= '0' && s[i] <= '9') {
            // Digits after the sixth are consumed but not counted, so ".1234567" gives 123456
            // without rounding.
            if (i - start < 6) micro = micro * 10 + (s[i] - '0');
            ++i;
          }
          if (i == start) return std::nullopt;
          // Short fractions are scaled up to microseconds: ".5" has one digit and is multiplied by
          // ten five times, giving 500000.
          for (size_t k = i - start; k < 6; ++k) micro *= 10;
          dt.microsecond = micro;
        }
      }
    }
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      int sign = s[i] == '-' ? -1 : 1;
      int hh = 0, mm = 0, ss = 0;
      if (!read_digits(s, i + 1, 2, hh)) return std::nullopt;
      i += 3;
      if (i < n && s[i] == ':') {
        if (!read_digits(s, i + 1, 2, mm)) return std::nullopt;
        i += 3;
        if (i < n && s[i] == ':') {
          if (!read_digits(s, i + 1, 2, ss)) return std::nullopt;
          i += 3;
        }
      } else if (read_digits(s, i, 2, mm)) {
        // Compact minutes as in "+0330". With "+03" nothing is read and the minutes stay 0.
        i += 2;
      }
      if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
      // The sign applies to the whole sum, so "-03:30" gives -12600, not -3 hours plus 30 minutes.
      dt.utc_offset_seconds = sign * (hh * 3600 + mm * 60 + ss);
    }
    // Whatever is left unread makes the whole text invalid, including trailing blanks.
    if (i != n) return std::nullopt;
  }
  // The digits may be well formed and still name no real date, such as 2026-02-30.
  if (!dt.valid()) return std::nullopt;
  return dt;
}

std::optional<DateTime> local_datetime(const Value& value, const Zones& zones) {
  std::optional<DateTime> read;
  switch (value.kind()) {
    case Value::Kind::null:
      return std::nullopt;
    case Value::Kind::datetime:
      read = value.datetime();
      break;
    case Value::Kind::date:
      read = midnight(value.date());
      break;
    case Value::Kind::text: {
      if (value.text().empty()) return std::nullopt;
      // parse_iso accepts neither surrounding blanks nor 'Z', so both are dealt with before
      // calling it.
      std::string text = common::strip(value.text());
      std::string replaced;
      for (char c : text) {
        // "2026-01-31T12:00:00Z" is passed on as "2026-01-31T12:00:00+00:00". Only the capital
        // letter is replaced.
        if (c == 'Z') {
          replaced += "+00:00";
        } else {
          replaced += c;
        }
      }
      read = parse_iso(replaced);
      break;
    }
  }
  // Text was already checked by parse_iso; this test is for Date and DateTime values, whose fields
  // the caller can fill freely. It must come before the conversion, which relies on a real date.
  if (!read || !read->valid()) return std::nullopt;
  // Without a naive zone the value is taken to be in the target zone already, and when that is
  // absent too, in the host's zone.
  const std::optional<std::string>& naive_zone = zones.naive_timezone ? zones.naive_timezone : zones.local_timezone;
  // For example, a naive 12:00 with naive zone UTC and a local zone at UTC-3 comes back as 09:00
  // with offset -10800.
  return in_zone(moment_of(*read, naive_zone), zones.local_timezone);
}

std::string isoformat(const DateTime& value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", value.year, value.month, value.day, value.hour,
                value.minute, value.second);
  std::string out = buf;
  if (value.microsecond != 0) {
    std::snprintf(buf, sizeof buf, ".%06d", value.microsecond);
    out += buf;
  }
  if (value.utc_offset_seconds) {
    const int offset = *value.utc_offset_seconds;
    // Working on the magnitude keeps the minus sign out of the separate parts: -12600 gives 3
    // hours and 30 minutes, written "-03:30".
    const int magnitude = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
    out += buf;
    if (magnitude % 60 != 0) {
      std::snprintf(buf, sizeof buf, ":%02d", magnitude % 60);
      out += buf;
    }
  }
  return out;
}

std::string isoformat_text(const std::string& text) {
  // 19 is the length of YYYY-MM-DDTHH:MM:SS, so shorter text and text without the T are returned
  // before any parsing.
  if (text.size() < 19 || text[10] != 'T') return text;
  // "2026-01-31T12:00:00.5+00" becomes "2026-01-31T12:00:00.500000+00:00". Text ending in 'Z' is
  // not readable by parse_iso and so stays as it is.
  const auto parsed = parse_iso(text);
  return parsed && parsed->valid() ? isoformat(*parsed) : text;
}

std::string format(const DateTime& value, std::string_view fmt) {
  std::string pattern;
  pattern.reserve(fmt.size() + 8);
  for (size_t i = 0; i < fmt.size(); ++i) {
    // A percent sign is handled together with the character after it, so "%%f" stays an escaped
    // percent followed by a plain f and is not taken for %f.
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      char next = fmt[i + 1];
      if (next == 'f') {
        std::string micro = std::to_string(value.microsecond);
        // strftime has no code for microseconds, so they are written into the pattern beforehand,
        // padded to six digits: 1500 becomes "001500".
        pattern += std::string(6 - std::min<size_t>(6, micro.size()), '0') + micro;
        ++i;
        continue;
      }
      pattern += '%';
      pattern += next;
      ++i;
      continue;
    }
    pattern += fmt[i];
  }
  pattern += ' ';  // a result is never empty, so strftime's 0 only means "buffer too small"

  // strftime takes the weekday and the day of the year from the struct as given. They are computed
  // from the calendar here because mktime would bring in the host's zone and could change the
  // other fields.
  chr::sys_days days{chr::year{value.year} / chr::month{static_cast<unsigned>(value.month)} /
                     chr::day{static_cast<unsigned>(value.day)}};
  chr::sys_days new_year{chr::year{value.year} / chr::January / 1};
  std::tm tm{};
  tm.tm_year = value.year - 1900;
  tm.tm_mon = value.month - 1;
  tm.tm_mday = value.day;
  tm.tm_hour = value.hour;
  tm.tm_min = value.minute;
  tm.tm_sec = value.second;
  tm.tm_wday = static_cast<int>(chr::weekday{days}.c_encoding());
  tm.tm_yday = static_cast<int>((days - new_year).count());
  tm.tm_isdst = 0;
  tm.tm_gmtoff = value.utc_offset_seconds.value_or(0);
  // The pointer refers to the caller's string, which outlives the strftime calls below.
  tm.tm_zone = value.zone_abbreviation.c_str();

  std::vector<char> buffer(64 + pattern.size() * 4);
  for (int attempt = 0; attempt < 8; ++attempt) {
    size_t written = std::strftime(buffer.data(), buffer.size(), pattern.c_str(), &tm);
    // The last character is the blank added to the pattern and is cut off again.
    if (written > 0) return std::string(buffer.data(), written - 1);
    // Long month names or many codes can outgrow the first estimate, so the buffer is made four
    // times larger, for at most eight attempts; after that the answer is empty text.
    buffer.resize(buffer.size() * 4);
  }
  return "";
}

std::string format_local_datetime(const Value& value, std::string_view fmt, const FormatOptions& options) {
  auto local = local_datetime(value, Zones{options.local_timezone, options.naive_timezone});
  if (local) return format(*local, fmt);
  // Reached only when the conversion gave nothing. Blank text counts as missing and gets `empty`;
  // other text such as "abc" counts as unreadable and is returned as it stands unless `invalid` is
  // set.
  if (value.kind() == Value::Kind::null || common::strip(value.text()).empty()) return options.empty;
  return options.invalid ? *options.invalid : value.text();
}

DateTime now_local() {
  return in_zone(chr::time_point_cast<chr::microseconds>(chr::system_clock::now()), std::nullopt);
}

}  // namespace quorvel::settings
