/*
 * Converts loose JSON values into trimmed texts, flags, phone digits, identifiers and local times,
 * and derives the queue's ordering keys from them. Most converters start from _safe, which gives
 * one trimmed text for any kind of value. Date text goes through parse_iso, which keeps the wall
 * time and the optional offset apart; callers then either convert to the host's zone or compute
 * epoch seconds. from_epoch and epoch_seconds are the bridge between instants and host wall time,
 * and both depend on the process's time zone. No state is kept between calls beyond constant
 * tables and the compiled pattern.
 */
#include "messaging/runtime/values.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "routing/digits.hpp"
#include "platform/pattern.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono;

bool is_space_byte(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f); }

// Trims ASCII white space and the UTF-8 forms of U+00A0, U+0085 and the
// U+2000 block spaces.
size_t space_len_at(const std::string& s, size_t i) {
  // Returns the byte length of the space that starts at i, or 0 if there is none. Each multi-byte
  // case checks the remaining length first, so a sequence cut off at the end of the text isn't
  // read past its end.
  unsigned char c = s[i];
  if (is_space_byte(c)) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0xA0 ||
                                        static_cast<unsigned char>(s[i + 1]) == 0x85))
    return 2;
  if (c == 0xE2 && i + 2 < s.size()) {
    unsigned char b = s[i + 1], d = s[i + 2];
    // These are U+2000 to U+200A, U+2028, U+2029 and U+202F; the next test adds U+205F. The
    // branches for 0xE3 and 0xE1 cover U+3000 and U+1680.
    if (b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
    if (b == 0x81 && d == 0x9F) return 3;
  }
  if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) == 0x80)
    return 3;
  if (c == 0xE1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9A &&
      static_cast<unsigned char>(s[i + 2]) == 0x80)
    return 3;
  return 0;
}

size_t space_len_before(const std::string& s, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    // The length must equal n, so that the space ends exactly at end. For "a" followed by C2 A0, n
    // = 1 sees only A0 and fails, then n = 2 matches the whole character.
    if (space_len_at(s, end - n) == n) return n;
  }
  return 0;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = space_len_at(s, b);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    size_t n = space_len_before(s, e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// A text itself, null "", anything else its literal record notation.
std::string text_form(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return common::literal_text(v);
}

// Does no range checks: the month and day must already form a real date, which parse_iso tests
// before calling.
LocalTime make_local(int y, int mo, int d, int h, int mi, int s, long us) {
  const local_days ld{year{y} / month{static_cast<unsigned>(mo)} / std::chrono::day{static_cast<unsigned>(d)}};
  return LocalTime{ld.time_since_epoch()} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// Parses the ISO text (after "Z" -> "+00:00"); the second value is the offset
// in minutes when zoned.
std::optional<std::pair<LocalTime, std::optional<int>>> parse_iso(std::string t) {
  // The pattern knows only numeric offsets, so "Z" has to be rewritten before matching. The loop
  // ends because the replacement holds no "Z".
  for (size_t p; (p = t.find('Z')) != std::string::npos;) t.replace(p, 1, "+00:00");
  // Only the date is required. One separator character, "T" or a space for example, leads to the
  // hour; minutes, seconds and fraction are each optional inside the part before, and an offset
  // needs at least an hour. Fraction digits past the sixth are matched but dropped.
  static const pattern::Pattern re(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:.(\d{2})(?::(\d{2})(?::(\d{2})(?:\.(\d{1,6})\d*)?)?)?([+-]\d{2}:\d{2})?)?\z)");
  const auto found = re.search(t);
  if (!found) return std::nullopt;
  const auto matched = [&](std::size_t i) { return i < found->groups.size() && found->groups[i].has_value(); };
  const auto m = [&](std::size_t i) { return found->group(i); };
  int y = std::stoi(m(1)), mo = std::stoi(m(2)), d = std::stoi(m(3));
  int h = matched(4) ? std::stoi(m(4)) : 0, mi = matched(5) ? std::stoi(m(5)) : 0;
  int s = matched(6) ? std::stoi(m(6)) : 0;
  long us = 0;
  if (matched(7)) {
    std::string f = m(7);
    // The digits are a decimal fraction, so they are padded on the right: ".5" becomes "500000",
    // half a second, not 5 microseconds.
    f.resize(6, '0');
    us = std::stol(f);
  }
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, std::chrono::day{static_cast<unsigned>(d)}};
  // Catches days the month doesn't have, such as 30 February, which two digits alone allow.
  if (!ymd.ok()) return std::nullopt;
  std::optional<int> off;
  if (matched(8)) {
    std::string o = m(8);
    int oh = std::stoi(o.substr(1, 2)), om = std::stoi(o.substr(4, 2));
    if (oh > 23 || om > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-03:30" gives -210.
    off = (o[0] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  return std::make_pair(make_local(y, mo, d, h, mi, s, us), off);
}

// Example: 12:00 with offset -180 is 12:00 plus 10800 seconds, 15:00 UTC, which from_epoch then
// shows in the host's zone.
LocalTime zoned_to_local(LocalTime wall, int offset_minutes) {
  // wall - offset = UTC instant.
  double utc = duration<double>(wall.time_since_epoch()).count() - offset_minutes * 60.0;
  return from_epoch(utc);
}

}  // namespace

std::string _safe(const json& value) { return value.is_null() ? "" : trim(text_form(value)); }

// Judges the text, not truthiness: false reads "False" and so isn't blank.
bool _is_blank(const json& value) { return _safe(value).empty(); }

std::string _percent_encoded(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits give the first digit and the low four the second. A space, 0x20,
      // becomes "%20", and a two-byte UTF-8 letter becomes two such groups.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool _bool(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  std::string t = _safe(value);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  // Any other text, such as "2" or an unknown word, counts as false and raises no error.
  return t == "1" || t == "true" || t == "t" || t == "yes" || t == "sim" || t == "on";
}

std::string _only_digits(const json& value) { return routing::_scope_digits(value); }

std::string _normalize_phone(const json& value) {
  const std::string d = _only_digits(value);
  // Checked before the country code is added, so a value without digits can't turn into a number
  // made of the prefix alone.
  if (d.empty()) throw common::UserError("Telefone invalido.");
  return routing::_phone_with_country_code(d);
}

std::vector<std::string> _phone_candidates(const json& value) { return routing::_phone_candidates(value); }

std::string _meta_template_text(const json& value, std::optional<size_t> max_length) {
  std::string s = _safe(value);
  std::string out;
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = space_len_at(s, i);
    if (n) {
      pending_space = true;
      i += n;
      continue;
    }
    // A run of spaces is only remembered until the next visible byte, so it becomes one blank
    // between words and nothing at either end.
    if (pending_space && !out.empty()) out.push_back(' ');
    pending_space = false;
    out.push_back(s[i++]);
  }
  if (max_length) {
    size_t cps = 0, i = 0;
    for (; i < out.size(); ++i) {
      // UTF-8 continuation bytes have the top bits 10 and aren't counted. The loop stops at the
      // first byte of the character after the limit, so no character is split: "ação" with a limit
      // of 3 is cut at byte 5, giving "açã".
      if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) {
        if (cps == *max_length) break;
        ++cps;
      }
    }
    if (i < out.size()) {
      out.resize(i);
      // The cut can leave a blank at the end: "ab cd" limited to 3 is "ab ", then "ab".
      out = trim(out);
    }
  }
  return out;
}

LocalTime now_local() {
  auto now = system_clock::now();
  double secs = duration<double>(now.time_since_epoch()).count();
  return from_epoch(secs);
}

std::string format_local(LocalTime t) {
  // floor rounds towards the past, so the time of day is never negative, even before 1970.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{t - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(tod.hours().count()), static_cast<long>(tod.minutes().count()),
                static_cast<long long>(tod.seconds().count()));
  std::string out = buf;
  // Whole seconds get no fraction, so the text length varies. parse_iso reads both forms back, as
  // it accepts a blank as separator.
  if (tod.subseconds().count()) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(tod.subseconds().count()));
    out += buf;
  }
  return out;
}

double epoch_seconds(LocalTime t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{t - day};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(tod.hours().count());
  tm.tm_min = static_cast<int>(tod.minutes().count());
  tm.tm_sec = static_cast<int>(tod.seconds().count());
  // -1 lets mktime decide whether summer time applies on that date; a fixed 0 would shift summer
  // dates by the summer-time difference in zones that have it.
  tm.tm_isdst = -1;
  std::time_t tt = std::mktime(&tm);
  // std::tm holds whole seconds only, so the microseconds are added back here.
  return static_cast<double>(tt) + tod.subseconds().count() / 1e6;
}

LocalTime from_epoch(double seconds) {
  std::time_t whole = static_cast<std::time_t>(std::floor(seconds));
  // With floor the fraction is never negative: -0.25 gives whole = -1 and 750000 microseconds.
  long us = static_cast<long>(std::llround((seconds - std::floor(seconds)) * 1e6));
  // Rounding can reach a full second: 1.9999999 gives 1000000 microseconds, which must carry to
  // second 2.
  if (us >= 1000000) {
    ++whole;
    us -= 1000000;
  }
  std::tm tm{};
  localtime_r(&whole, &tm);
  return make_local(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us);
}

std::string host_clock(const std::string& column, const std::string& offset_param) {
  // The cast reads the column in the session's time zone, AT TIME ZONE 'UTC' turns it into UTC
  // wall time, and the interval moves it to the host's clock. With -10800, 15:00 UTC becomes
  // 12:00. Both arguments are inserted as SQL text, so offset_param is a placeholder, not the
  // number.
  return "((" + column + ")::TIMESTAMPTZ AT TIME ZONE 'UTC' + make_interval(secs => " + offset_param + "::float8))";
}

int host_utc_offset_seconds() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Seconds east of UTC, negative to the west, including summer time in force now. It can change
  // while the process runs.
  return static_cast<int>(tm.tm_gmtoff);
}

std::optional<LocalTime> _datetime_from_any(const json& value) {
  std::string t = _safe(value);
  if (t.empty()) return std::nullopt;
  auto p = parse_iso(t);
  if (!p) return std::nullopt;
  // Text without an offset is taken as host wall time already and isn't shifted.
  return p->second ? zoned_to_local(p->first, *p->second) : p->first;
}

double _priority_value(const json& value) {
  if (value.is_null()) return MISSING_TIME;
  // Uses text_form rather than _safe, so surrounding blanks make the value unreadable and give
  // MISSING_TIME. That constant is larger than the epoch seconds of any four-digit year, so such
  // values come last in ascending order.
  auto p = parse_iso(text_form(value));
  if (!p) return MISSING_TIME;
  // The offset gives the instant directly; going through local time could be ambiguous in the hour
  // repeated when summer time ends.
  if (p->second) return duration<double>(p->first.time_since_epoch()).count() - *p->second * 60.0;
  return epoch_seconds(p->first);
}

int _service_priority(const MessageTask& task) {
  std::string s = _safe(task.service_type);
  std::string lower = s;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Tested before survey_id, so these two types stay at 0 even when a survey id is set. An id of 0
  // counts as no survey.
  if (lower == "e-sus" || lower == "sisreg") return 0;
  if (task.survey_id && *task.survey_id != 0) return 2;
  // Unicode lower case of the two accented capitals the survey type holds.
  for (auto [from, to] : {std::pair{"\xC3\x87", "\xC3\xA7"}, std::pair{"\xC3\x83", "\xC3\xA3"}}) {
    for (size_t p; (p = lower.find(from)) != std::string::npos;) lower.replace(p, 2, to);
  }
  return lower == "pesquisa de satisfação" ? 2 : 1;
}

bool _is_today_or_future(const json& value) {
  auto t = _datetime_from_any(value);
  if (!t) return false;
  // Compares calendar days, so a time earlier today still counts. A value that can't be read is
  // false.
  return floor<days>(*t) >= floor<days>(now_local());
}

std::string format_br_minutes(LocalTime t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{t - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d %02ld:%02ld", static_cast<unsigned>(ymd.day()),
                static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()),
                static_cast<long>(tod.hours().count()), static_cast<long>(tod.minutes().count()));
  return buf;
}

std::string _format_attendance_date(const json& value) {
  const std::string text = _safe(value);
  if (text.empty()) return "";
  auto t = _datetime_from_any(value);
  // On a host at UTC-3, "2024-05-01T13:00Z" gives "01/05/2024 10:00".
  return t ? format_br_minutes(*t) : text;
}

std::vector<std::string> _agenda_ids(const json& primary, const json& aliases) {
  std::vector<std::string> out;
  auto add = [&](const json& v) {
    std::string s = _safe(v);
    // Comparing after trimming catches repeats that differ only in outer blanks, and order is
    // kept: " 12 " with aliases "12", "" and "15" gives "12", "15".
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  add(primary);
  // Aliases that aren't a list are ignored, leaving at most the primary.
  if (aliases.is_array())
    for (const auto& a : aliases) add(a);
  return out;
}

std::vector<std::string> task_agenda_ids(const MessageTask& task) {
  // With a blank agenda_id, the first usable alias leads the result.
  return _agenda_ids(task.agenda_id, json(task.agenda_aliases));
}

}  // namespace quorvel::messaging
