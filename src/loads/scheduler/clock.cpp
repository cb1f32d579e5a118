/*
 * Converts between instants in UTC microseconds, wall-clock fields in a named zone and ISO texts,
 * and lets a caller replace the time source and the sleep. Zone work goes through zone_of, which
 * keeps the ICU zones in a shared, mutex-guarded cache. to_local adds the zone's offset to an
 * instant and splits the sum into fields, while from_local reads fields as if they were UTC and
 * subtracts the offset. The text writers build on to_local, and the readers return an empty
 * optional for input they cannot parse.
 */
#include "loads/scheduler/clock.hpp"

#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "settings/local_time.hpp"

namespace quorvel::loads {

namespace {

using namespace std::chrono;

// The returned reference outlives the lock because entries are never erased or replaced. An empty
// name means the host's zone, detected once, so a later change of the host setting is not picked
// up.
const icu::TimeZone& zone_of(const std::string& name) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<icu::TimeZone>> zones;
  std::lock_guard<std::mutex> guard(lock);
  auto it = zones.find(name);
  if (it != zones.end()) return *it->second;
  std::unique_ptr<icu::TimeZone> tz;
  if (name.empty()) {
    tz.reset(icu::TimeZone::detectHostTimeZone());
  } else {
    tz.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name)));
    icu::UnicodeString id;
    tz->getID(id);
    // ICU answers an unrecognised name with its "unknown" zone, not with an error, so the result
    // has to be compared. Throwing before the emplace keeps bad names out of the cache.
    if (*tz == icu::TimeZone::getUnknown()) throw std::invalid_argument("Fuso horario desconhecido: " + name);
  }
  return *zones.emplace(name, std::move(tz)).first->second;
}

// ICU gives the standard offset and the daylight part separately, in milliseconds: -10800000 and 0
// become -10800 seconds. An ICU failure counts as UTC, but an unknown zone name still throws.
int offset_at(Instant moment, const std::string& zone) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t raw = 0, dst = 0;
  const double ms = static_cast<double>(duration_cast<milliseconds>(moment.time_since_epoch()).count());
  zone_of(zone).getOffset(ms, false, raw, dst, status);
  if (U_FAILURE(status)) return 0;
  return (raw + dst) / 1000;
}

}  // namespace

Instant Clock::current() const {
  if (now) return now();
  return time_point_cast<microseconds>(std::chrono::system_clock::now());
}

// Zero and negative spans return first, so the wait function only receives positive ones.
void Clock::sleep_for(std::chrono::microseconds span) const {
  if (span <= microseconds::zero()) return;
  if (wait) return wait(span);
  std::this_thread::sleep_for(span);
}

const Clock& system_clock() {
  static const Clock clock{};
  return clock;
}

// current() gives the same moment on every call, even after a sleep_for, because the captured
// value does not advance.
Clock fixed_clock(Instant moment, std::string zone) {
  return Clock{[moment] { return moment; }, std::move(zone)};
}

LocalTime to_local(Instant moment, const std::string& zone) {
  const int offset = offset_at(moment, zone);
  const auto shifted = moment + seconds(offset);
  // floor rounds towards the past, so rest stays within 0 to 24 hours even before 1970. 02:30 UTC
  // on 1 January at offset -10800 shifts to 23:30 on 31 December.
  const auto day = floor<days>(shifted);
  const year_month_day ymd{day};
  const auto rest = shifted - day;
  LocalTime t;
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  const long long us = duration_cast<microseconds>(rest).count();
  t.hour = static_cast<int>(us / 3600000000LL);
  t.minute = static_cast<int>((us / 60000000LL) % 60);
  t.second = static_cast<int>((us / 1000000LL) % 60);
  t.microsecond = static_cast<int>(us % 1000000LL);
  t.offset_seconds = offset;
  return t;
}

Instant from_local(int year, int month, int day, int hour, int minute, int second, const std::string& zone) {
  const sys_days d{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                   std::chrono::day{static_cast<unsigned>(day)}};
  // The hours, minutes and seconds are added as plain durations, so hour 24 carries into the next
  // day.
  const Instant as_utc = time_point_cast<microseconds>(d + hours(hour) + minutes(minute) + seconds(second));
  const icu::TimeZone& tz = zone_of(zone);
  UErrorCode status = U_ZERO_ERROR;
  int32_t raw = 0, dst = 0;
  const double local_ms = static_cast<double>(duration_cast<milliseconds>(as_utc.time_since_epoch()).count());
  if (auto* basic = dynamic_cast<const icu::BasicTimeZone*>(&tz)) {
    // FORMER picks the offset in force before a clock change, for skipped and repeated times
    // alike. If clocks jump from 00:00 at -3 h to 01:00 at -2 h, the skipped 00:30 becomes 03:30
    // UTC, which reads as 01:30 local.
    basic->getOffsetFromLocal(local_ms, UCAL_TZ_LOCAL_FORMER, UCAL_TZ_LOCAL_FORMER, raw, dst, status);
  } else {
    tz.getOffset(local_ms, true, raw, dst, status);
  }
  if (U_FAILURE(status)) raw = dst = 0;
  return as_utc - milliseconds(raw + dst);
}

// Changes the date in place by counting whole days, with no zone involved: 2024-02-28 plus 2 gives
// 2024-03-01. A negative n goes back.
void add_days(int& year, int& month, int& day, int n) {
  const sys_days d{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                   std::chrono::day{static_cast<unsigned>(day)}};
  const year_month_day ymd{d + std::chrono::days(n)};
  year = static_cast<int>(ymd.year());
  month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  day = static_cast<int>(static_cast<unsigned>(ymd.day()));
}

namespace {

std::string iso(Instant moment, bool fraction) {
  const LocalTime t = to_local(moment, "UTC");
  char buf[64];
  // A zero fraction is left out, so to_iso writes texts of two lengths. Without the fraction, the
  // microseconds are cut off, not rounded.
  if (fraction && t.microsecond != 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d+00:00", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.microsecond);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
  }
  return buf;
}

}  // namespace

std::string to_iso(Instant moment) { return iso(moment, true); }
std::string to_iso_seconds(Instant moment) { return iso(moment, false); }

std::optional<Instant> parse_iso_text(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.pop_back();
  size_t start = text.find_first_not_of(" \t\n");
  if (start == std::string::npos) return std::nullopt;
  text = text.substr(start);
  for (size_t p = text.find('Z'); p != std::string::npos; p = text.find('Z', p)) text.replace(p, 1, "+00:00");
  // A bare hour offset gets its minutes, so "2024-01-05T10:00-03" ends in "-03:00". The length
  // test spares a plain date such as "2024-01-05", whose last three characters also look like an
  // offset.
  if (text.size() >= 3) {
    const char sign = text[text.size() - 3];
    if ((sign == '+' || sign == '-') && std::isdigit(static_cast<unsigned char>(text[text.size() - 2])) &&
        std::isdigit(static_cast<unsigned char>(text.back())) && text.size() > 10)
      text += ":00";
  }
  auto parsed = settings::parse_iso(text);
  if (!parsed || !parsed->valid()) return std::nullopt;
  return parsed->instant();
}

// JSON null, numbers and other non-string values give an empty result instead of the exception
// that get would throw.
std::optional<Instant> parse_iso(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  if (text.empty()) return std::nullopt;
  return parse_iso_text(text);
}

std::string local_text(Instant moment, const std::string& zone) {
  const LocalTime t = to_local(moment, zone);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

double epoch_seconds(Instant moment) {
  return static_cast<double>(moment.time_since_epoch().count()) / 1e6;
}

Instant from_epoch_seconds(double seconds) {
  // Rounding is needed because a decimal fraction is seldom exact in a double; truncating could
  // lose a microsecond on the way back from epoch_seconds.
  return Instant(microseconds(static_cast<long long>(std::llround(seconds * 1e6))));
}

}  // namespace quorvel::loads
