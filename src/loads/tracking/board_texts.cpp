/*
 * Turns the raw JSON fields of load runs and clients into what the tracking board shows. Stored
 * dates go through quorvel_parse_datetime, which yields an exact instant or nothing; date
 * formatting, spans and the min/max searches build on that result, so they agree on which values
 * are readable. An unreadable value ends as a placeholder such as "-", "Sem registro" or 0. The
 * date functions take the current time from the Clock passed in, so the same inputs and clock
 * reading give the same text.
 */
#include "loads/tracking/board_texts.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>

#include "loads/scheduler/console.hpp"

namespace quorvel::loads {

namespace {

std::string text_of(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// The match is exact, so "Running" or " running" gets the fallback. Null is looked up as an empty
// string, which none of the tables holds.
std::string lookup(const std::map<std::string, std::string>& table, const json& status, const char* fallback) {
  auto it = table.find(text_of(status));
  return it == table.end() ? fallback : it->second;
}

// Counts may arrive as numbers or as numeric text; atoll turns text without leading digits into 0,
// so a bad counter reads as no clients. The contains check must come first, since operator[] on a
// const json has no defined result for a missing key.
long long counter(const json& counts, const char* key) {
  if (!counts.is_object() || !counts.contains(key)) return 0;
  const json& v = counts[key];
  if (v.is_number()) return v.get<long long>();
  if (v.is_string()) return std::atoll(v.get<std::string>().c_str());
  return 0;
}

std::string lower_trim(const json& v) {
  std::string s = trim(text_of(v));
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Null, "", 0 and false all count as not set. A string of blanks does not, so callers have to deal
// with that case themselves.
bool falsy(const json& v) {
  return v.is_null() || (v.is_string() && v.get<std::string>().empty()) || (v.is_number() && v.get<double>() == 0) ||
         (v.is_boolean() && !v.get<bool>());
}

int current_offset(const Clock& clock) { return to_local(clock.current(), clock.zone).offset_seconds; }

}  // namespace

std::vector<TrackingTask> quorvel_tasks() {
  // Read once per call, so all the cards share one start time.
  const std::string t = quorvel_scheduler_daily_start();
  return {
      {"orvalis360", "Orvalis 360", "fa-heart-pulse", "orvalis_scheduler", t},
      {"tarnel_360", "Tarnel 360", "fa-clipboard-check", "orvalis_scheduler", t},
      {"pbf_saude", "PBF na Sa&uacute;de", "fa-notes-medical", "pbf_saude_scheduler", t},
      {"producao", "Produ&ccedil;&atilde;o", "fa-layer-group", "producao_scheduler", t},
      {"lotacoes_ativas", "Lota&ccedil;&otilde;es ativas", "fa-user-doctor", "lotacoes_ativas_scheduler", t},
  };
}

std::string quorvel_scheduler_daily_start() {
  const char* raw = std::getenv("QUORVEL_BUILD_CARGA_SCHEDULER_DAILY_START");
  // An unset and an empty variable are treated alike.
  const std::string value = trim(raw && *raw ? raw : "00:01");
  // At most two digits per part, so stoi cannot overflow below. "7:05" is accepted and padded to
  // "07:05"; "24:00" fits the shape but fails the range check and gives the default.
  static const std::regex shape("^([0-9]{1,2}):([0-9]{2})$");
  std::smatch m;
  if (!std::regex_match(value, m, shape)) return "00:01";
  const int h = std::stoi(m[1]), mi = std::stoi(m[2]);
  if (h > 23 || mi > 59) return "00:01";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d", h, mi);
  return buf;
}

std::string quorvel_status_label(const json& status) {
  static const std::map<std::string, std::string> t{
      {"running", "Em execu&ccedil;&atilde;o"}, {"success", "Conclu&iacute;da"}, {"error", "Falha"},
      {"ignored", "Ignorado"}, {"partial", "Parcial"}, {"skipped", "Ignorado"}};
  return lookup(t, status, "Sem registro");
}

std::string quorvel_client_status_label(const json& status) {
  static const std::map<std::string, std::string> t{
      {"running", "Em execu&ccedil;&atilde;o"}, {"success", "Executado"}, {"error", "Falha"}, {"ignored", "Ignorado"},
      {"partial", "Parcial"}, {"skipped", "Ignorado"}, {"pending", "Pendente"}};
  return lookup(t, status, "Sem registro");
}

std::string quorvel_status_class(const json& status) {
  static const std::map<std::string, std::string> t{
      {"running", "primary"},           {"success", "success"},           {"error", "danger"},
      {"ignored", "secondary"},         {"partial", "warning text-dark"}, {"skipped", "warning text-dark"},
      {"pending", "light text-dark"}};
  return lookup(t, status, "light text-dark");
}

std::optional<TrackingTime> quorvel_parse_datetime(const json& value, const Clock& clock) {
  if (falsy(value)) return std::nullopt;
  std::string text = text_of(value);
  // Z is rewritten as the numeric offset the pattern knows. The replacement holds no Z, so the
  // loop ends.
  for (size_t p; (p = text.find('Z')) != std::string::npos;) text.replace(p, 1, "+00:00");
  // Groups 1 to 3 are the date, 4 to 7 the optional time and fraction, 8 the offset. The offset
  // sits inside the time group, so a bare date cannot carry one. regex_match needs the whole text
  // to fit, so blanks around a date make it unreadable.
  static const std::regex form(
      "^([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:[.,]([0-9]+))?)?"
      "([+-][0-9]{2}:[0-9]{2})?)?$");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  const int y = std::stoi(m[1]), mo = std::stoi(m[2]), d = std::stoi(m[3]);
  const int h = m[4].matched ? std::stoi(m[4]) : 0, mi = m[5].matched ? std::stoi(m[5]) : 0;
  const int s = m[6].matched ? std::stoi(m[6]) : 0;
  // Days up to 31 pass for every month here; 31 April is left to the round trip below.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  long long micros = 0;
  if (m[7].matched) {
    // The fraction is cut or padded to six digits: "25" becomes 250000 and "1234567" becomes
    // 123456.
    std::string f = m[7].str().substr(0, 6);
    while (f.size() < 6) f.push_back('0');
    micros = std::stoll(f);
  }
  int offset = 0;
  if (m[8].matched) {
    const std::string o = m[8];
    offset = (std::stoi(o.substr(1, 2)) * 3600 + std::stoi(o.substr(4, 2)) * 60) * (o[0] == '-' ? -1 : 1);
  } else {
    offset = current_offset(clock);
  }
  // The fields are first taken as if they were UTC and the offset is subtracted afterwards: 08:30
  // with -03:00 has offset -10800, so the instant is 11:30 UTC. Keeping the offset out of utc lets
  // the check below compare the day as it was written.
  const Instant utc = from_local(y, mo, d, h, mi, s, "UTC");
  TrackingTime t{utc - std::chrono::seconds(offset) + std::chrono::microseconds(micros), offset};
  // a day that does not exist in its month does not survive the round trip
  const LocalTime back = to_local(utc, "UTC");
  if (back.day != d || back.month != mo) return std::nullopt;
  return t;
}

std::string quorvel_format_datetime(const json& value, const Clock& clock) {
  if (value.is_null() || (value.is_string() && trim(value.get<std::string>()).empty())) return "";
  // Strings are trimmed first because the parser refuses blanks around the date.
  const json v = value.is_string() ? json(trim(value.get<std::string>())) : value;
  auto t = quorvel_parse_datetime(v, clock);
  if (!t) return "-";
  const LocalTime l = to_local(t->at, clock.zone);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", l.day, l.month, l.year, l.hour, l.minute, l.second);
  return buf;
}

std::string quorvel_format_seconds(const json& seconds) {
  double v = 0;
  if (seconds.is_number()) {
    v = seconds.get<double>();
  } else if (seconds.is_string()) {
    const std::string t = trim(seconds.get<std::string>());
    try {
      size_t used = 0;
      // The whole text must be a number: "12abc" stops after 2 characters and counts as 0, as does
      // text that makes stod throw.
      v = t.empty() ? 0 : std::stod(t, &used);
      if (used != t.size()) v = 0;
    } catch (...) {
      v = 0;
    }
  }
  // stod accepts "nan" and "inf", and casting those to an integer is undefined.
  if (!std::isfinite(v)) v = 0;
  long long total = static_cast<long long>(std::nearbyint(v));
  if (total < 0) total = 0;
  // 3725 gives h = 1, m = 125 / 60 = 2 and s = 5.
  const long long h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  char buf[64];
  if (h > 0) std::snprintf(buf, sizeof buf, "%lldh %02lldm %02llds", h, m, s);
  else if (m > 0) std::snprintf(buf, sizeof buf, "%lldm %02llds", m, s);
  else std::snprintf(buf, sizeof buf, "%llds", s);
  return buf;
}

namespace {

// Signed seconds, negative when the finish precedes the start, so callers clamp. An unreadable
// finish is treated like a missing one and measures up to now, while an unreadable start gives no
// span.
std::optional<double> span(const json& started_at, const json& finished_at, const Clock& clock) {
  auto start = quorvel_parse_datetime(started_at, clock);
  if (!start) return std::nullopt;
  auto end = quorvel_parse_datetime(finished_at, clock);
  const Instant until = end ? end->at : clock.current();
  return std::chrono::duration<double>(until - start->at).count();
}

}  // namespace

std::optional<long long> quorvel_duration_seconds(const json& started_at, const json& finished_at, const Clock& clock) {
  auto s = span(started_at, finished_at, clock);
  if (!s) return std::nullopt;
  return std::max(0LL, static_cast<long long>(std::nearbyint(*s)));
}

std::string quorvel_format_duration(const json& started_at, const json& finished_at, const Clock& clock) {
  auto s = span(started_at, finished_at, clock);
  if (!s) return "-";
  // The unrounded span is passed on, so rounding happens once and agrees with
  // quorvel_duration_seconds.
  return quorvel_format_seconds(json(std::max(0.0, *s)));
}

// A pending row returns before its dates are looked at, so a start left on it does not keep
// counting up to now. The row must be a JSON object, as value() throws on anything else.
long long quorvel_client_duration_seconds(const json& row, const Clock& clock) {
  if (lower_trim(row.value("status", json(nullptr))) == "pending") return 0;
  return quorvel_duration_seconds(row.value("started_at", json(nullptr)), row.value("finished_at", json(nullptr)), clock)
      .value_or(0);
}

// Instants are compared, not texts, so mixed offsets order correctly: 10:00-03:00 is 13:00 UTC and
// loses to 12:00+00:00. On a tie the first value found stays, and unreadable ones are skipped.
std::optional<TrackingTime> quorvel_min_datetime(const std::vector<json>& rows, const std::string& key,
                                                 const Clock& clock) {
  std::optional<TrackingTime> best;
  for (const auto& r : rows) {
    auto t = quorvel_parse_datetime(r.value(key, json(nullptr)), clock);
    if (t && (!best || t->at < best->at)) best = t;
  }
  return best;
}

std::optional<TrackingTime> quorvel_max_datetime(const std::vector<json>& rows, const std::vector<std::string>& keys,
                                                 const Clock& clock) {
  std::optional<TrackingTime> best;
  for (const auto& r : rows)
    for (const auto& k : keys) {
      auto t = quorvel_parse_datetime(r.value(k, json(nullptr)), clock);
      if (t && (!best || t->at > best->at)) best = t;
    }
  return best;
}

std::optional<std::string> quorvel_next_daily_schedule(const std::string& schedule_time, const Clock& clock) {
  if (schedule_time.empty()) return std::nullopt;
  const size_t colon = schedule_time.find(':');
  if (colon == std::string::npos) return std::nullopt;
  int h = 0, mi = 0;
  try {
    size_t used = 0;
    const std::string a = trim(schedule_time.substr(0, colon)), b = trim(schedule_time.substr(colon + 1));
    h = std::stoi(a, &used);
    // The number must fill the whole trimmed part, so "07x:00" is refused instead of being read as
    // 7.
    if (used != a.size()) return std::nullopt;
    mi = std::stoi(b, &used);
    if (used != b.size()) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  const LocalTime now = to_local(clock.current(), clock.zone);
  int y = now.year, mo = now.month, d = now.day;
  const long long candidate = h * 3600LL + mi * 60LL;
  const long long current = now.seconds_of_day() * 1000000LL + now.microsecond;
  // Compared in microseconds, and a start equal to now counts as past: at exactly 00:01:00 a
  // schedule of "00:01" moves to the next day.
  if (candidate * 1000000LL <= current) add_days(y, mo, d, 1);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:00", d, mo, y, h, mi);
  return std::string(buf);
}

// The task's daily time wins; next_allowed_at is consulted only when that time is missing or
// unreadable.
std::string quorvel_next_execution_text(const json& row, const TrackingTask& task, const Clock& clock) {
  if (auto next = quorvel_next_daily_schedule(task.schedule_time, clock)) return *next;
  if (row.is_object()) {
    const json v = row.value("next_allowed_at", json(nullptr));
    if (!falsy(v)) {
      const std::string text = quorvel_format_datetime(v, clock);
      // A text of blanks gets past falsy and formats as "", hence this second check.
      return text.empty() ? "-" : text;
    }
  }
  return "-";
}

// The order of the tests decides: any running client wins, then errors, and ignored clients show
// only when nothing runs, failed or succeeded. Error 2 with success 5 gives "partial"; error 2
// with ignored 3 gives "error".
std::string quorvel_status_from_counts(const json& counts) {
  if (counter(counts, "running") > 0) return "running";
  if (counter(counts, "error") > 0) return counter(counts, "success") > 0 ? "partial" : "error";
  if (counter(counts, "success") > 0) return "success";
  if (counter(counts, "ignored") > 0) return "ignored";
  return "";
}

std::string quorvel_effective_run_status(const json& run, const json& counts, const Clock&) {
  const std::string stored = text_of(run.value("status", json(nullptr)));
  const long long counted =
      counter(counts, "success") + counter(counts, "error") + counter(counts, "ignored") + counter(counts, "running");
  // A run still open is shown running for as long as its load lives; one
  // whose process has ended was shown interrupted before it came here.
  if (stored == "running") return "running";
  if (stored == "error" || stored == "partial") return stored;
  // With no counted client the counts would give "" and wipe the stored status, hence the test. A
  // stored "success" with 4 successes and 1 error is shown as "partial".
  if (counted > 0) return quorvel_status_from_counts(counts);
  return stored;
}

}  // namespace quorvel::loads
