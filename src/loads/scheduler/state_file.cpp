/*
 * Keeps a runner's record in a small JSON file and decides from it whether the runner is due.
 * should_start_scheduler only reads the record; mark_scheduler_start and mark_scheduler_finish
 * load it whole, change their own keys and save it again, so keys kept there by other code, such
 * as the window attempts, survive. The load and the save are separate steps with no lock between
 * them, so writers of one file must take turns. The default paths for the state and lock files are
 * built here too.
 */
#include "loads/scheduler/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "loads/scheduler/console.hpp"
#include "loads/scheduler/windows.hpp"
#include "platform/json.hpp"

namespace quorvel::loads {

namespace fs = std::filesystem;
using namespace std::chrono;

// An empty result reads as "never started", so a lost record lets the runner start instead of
// blocking it; in daily mode it still waits for today's start time.
json load_scheduler_state(const std::string& state_file) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(state_file, ec)) return json::object();
    std::ifstream in(state_file, std::ios::binary);
    if (!in) return json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Drops a UTF-8 byte order mark, which an editor may have put before the JSON.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    json parsed = quorvel::json::parse_or_throw(text);
    // Callers index the result by key, which throws on an array or a number.
    if (!parsed.is_object()) return json::object();
    return parsed;
  } catch (...) {
    return json::object();
  }
}

std::string state_file_text(const json& state) {
  const nlohmann::json sorted(state);  // std::map keeps the keys sorted
  return sorted.dump(2, ' ', true) + "\n";
}

void save_scheduler_state(const std::string& state_file, const json& state) {
  const fs::path path(state_file);
  // A bare file name has no parent to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // The temporary lies beside the target, so the final rename stays within one file system and a
  // reader finds either the old record or the new one, whole.
  const std::string tmp = state_file + ".tmp";
  // Built before the temporary is opened: dump throws on invalid UTF-8, and the old state must
  // stay as it was.
  const std::string text = state_file_text(state);
  // The mode given to open counts only when the file is created; the fchmod after it also narrows
  // a leftover temporary.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Falha ao gravar " + tmp);
  ::fchmod(fd, 0600);
  size_t done = 0;
  // write may take fewer bytes than asked, so each turn goes on from `done`.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // Kept first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "Falha ao gravar " + tmp);
    }
    done += static_cast<size_t>(n);
  }
  // A write error may surface only at close; throwing here, before the rename, keeps the previous
  // record.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "Falha ao gravar " + tmp);
  fs::rename(tmp, path);
}

// The result may be past or ahead: with "02:00" it is 13 hours ago at 15:00 and one hour ahead at
// 01:00.
Instant current_daily_start_at(const std::string& daily_start_time, const Clock& clock) {
  const TimeOfDay anchor = parse_window_time(daily_start_time);
  const LocalTime now = to_local(clock.current(), clock.zone);
  return from_local(now.year, now.month, now.day, anchor.hour, anchor.minute, 0, clock.zone);
}

// The clock fixed at `reference` makes the candidate fall on the reference's own local day. With
// "02:00", a reference at 01:30 gives 02:00 that day; one at exactly 02:00 gives 24 hours later.
Instant next_daily_start_after(Instant reference, const std::string& daily_start_time, const std::string& zone) {
  const Instant candidate = current_daily_start_at(daily_start_time, fixed_clock(reference, zone));
  if (reference >= candidate) return candidate + hours(24);
  return candidate;
}

std::optional<Instant> next_scheduler_start_after(Instant started_at, double min_start_interval_hours,
                                                  const std::string& daily_start_time, const std::string& zone) {
  if (!daily_start_time.empty()) return next_daily_start_after(started_at, daily_start_time, zone);
  // Fractions of an hour count: 1.5 becomes 5,400,000,000 microseconds.
  if (min_start_interval_hours > 0)
    return started_at + microseconds(static_cast<long long>(min_start_interval_hours * 3600e6));
  return std::nullopt;
}

namespace {

// The last start, unless it lies more than a day ahead of the clock.
std::optional<Instant> last_start(const json& state, Instant now) {
  auto it = state.find("last_started_at");
  if (it == state.end()) return std::nullopt;
  auto parsed = parse_iso(*it);
  // A start recorded 30 hours ahead would, with a 6-hour interval, hold the runner back for 36
  // hours; it is treated as no start at all.
  if (parsed && *parsed > now + hours(24)) {
    say(FUTURE_START_WARNING);
    return std::nullopt;
  }
  return parsed;
}

}  // namespace

// Force wins over everything, then the daily time, then the interval. `next` may be set even when
// the start is allowed, and is empty when no time was worked out.
StartDecision should_start_scheduler(const std::string& state_file, double min_start_interval_hours, bool force,
                                     const std::string& daily_start_time, const Clock& clock,
                                     const std::optional<std::string>& execution_window) {
  if (force) return {true, std::nullopt};
  const json state = load_scheduler_state(state_file);
  if (!daily_start_time.empty()) {
    const Instant now = clock.current();
    const Instant today = current_daily_start_at(daily_start_time, clock);
    if (execution_window) {
      // Tested before the daily time: with window 22:00-06:00 and daily start 22:00, an
      // interrupted run may resume at 01:00 although today's 22:00 is still ahead.
      auto resume = state.find("resume_window_key");
      if (resume != state.end() && resume->is_string() && !resume->get<std::string>().empty() &&
          *resume == current_execution_window_key(*execution_window, clock))
        return {true, std::nullopt};
    }
    // Holds even for a runner that has no recorded start.
    if (now < today) return {false, today};
    auto last = last_start(state, now);
    if (!last) return {true, std::nullopt};
    const Instant next = next_daily_start_after(*last, daily_start_time, clock.zone);
    return {clock.current() >= next, next};
  }
  if (min_start_interval_hours <= 0) return {true, std::nullopt};
  auto status = state.find("last_status");
  // A failed run may be retried without waiting out the interval. Daily mode has returned by now,
  // so there an error does not bring the next start forward.
  if (status != state.end() && status->is_string() && *status == "error") return {true, std::nullopt};
  const Instant now = clock.current();
  auto last = last_start(state, now);
  if (!last) return {true, std::nullopt};
  const Instant next = *last + microseconds(static_cast<long long>(min_start_interval_hours * 3600e6));
  return {clock.current() >= next, next};
}

std::optional<Instant> mark_scheduler_start(const std::string& state_file, double min_start_interval_hours,
                                            const std::string& daily_start_time, const Clock& clock) {
  const Instant now = clock.current();
  const auto next = next_scheduler_start_after(now, min_start_interval_hours, daily_start_time, clock.zone);
  json state = load_scheduler_state(state_file);
  state["last_started_at"] = to_iso(now);
  state["updated_at"] = to_iso(now);
  state["last_status"] = "running";
  // Uses up the permission to resume; left in place, it would allow start after start within the
  // same window.
  state.erase("resume_window_key");
  if (next) {
    state["next_allowed_at"] = to_iso(*next);
  } else {
    // Otherwise a time from an earlier setting would stay in the record.
    state.erase("next_allowed_at");
  }
  save_scheduler_state(state_file, state);
  return next;
}

// Leaves `last_started_at` alone, so the interval runs from start to start, whatever the run's
// length. The status "error" is the one should_start_scheduler acts on.
void mark_scheduler_finish(const std::string& state_file, const std::string& status, const std::string& message,
                           const Clock& clock) {
  json state = load_scheduler_state(state_file);
  state["last_finished_at"] = to_iso(clock.current());
  state["last_status"] = status;
  state["last_message"] = message;
  state["updated_at"] = to_iso(clock.current());
  save_scheduler_state(state_file, state);
}

// Walks code points, not bytes, so accented letters stay and each other character becomes a single
// underscore: "São Paulo/1" gives "São_Paulo_1".
std::string safe_name(const std::string& name) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
  icu::UnicodeString out;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    if (u_isalnum(c) || c == '_' || c == '-') {
      out.append(c);
    } else {
      out.append(static_cast<UChar32>('_'));
    }
    // Two units for a character outside the basic plane, else one.
    i += U16_LENGTH(c);
  }
  std::string result;
  out.toUTF8String(result);
  return result;
}

namespace {
fs::path temp_folder() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}
}  // namespace

// Slashes and dots in the name have become underscores, so the file lies directly in the temporary
// folder.
std::string default_state_path(const std::string& name) {
  return (temp_folder() / (safe_name(name) + ".state.json")).string();
}

std::string default_lock_path(const std::string& name) { return (temp_folder() / (safe_name(name) + ".lock")).string(); }

}  // namespace quorvel::loads
