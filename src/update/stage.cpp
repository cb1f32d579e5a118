/*
 * Keeps the update's state record, "state.json" in the stage folder, and supplies the JSON, text,
 * time and random helpers it rests on. set_state writes a whole new record; report_progress reads
 * that record back, changes its progress fields and writes it again, so a status has to be set
 * before progress shows. Both pass messages through repair_update_text and replace the file
 * through write_json_atomic. progress_callback thins out frequent reports with a process-wide
 * clock that set_progress_clock can replace under a mutex. Reading accepts UTF-8, Windows-1252 and
 * Latin-1 bytes.
 */
#include "update/stage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/json.hpp"
#include "platform/secret_box.hpp"
#include "platform/utf8.hpp"

namespace quorvel::update {

namespace {

// Windows-1252 characters of the bytes 0x80 to 0x9F (0: unassigned).
constexpr char32_t CP1252_HIGH[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// No range check here: callers pass single bytes, entries of CP1252_HIGH or results of
// code_points.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Strict UTF-8 (overlong forms, surrogates and code points past U+10FFFF
// refused; NUL allowed).
bool strict_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\0') {
      ++i;
      continue;
    }
    const std::size_t n = utf8::sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // NUL is taken as one unit before sequence_length is asked, as in strict_utf8, so both
    // functions split a text the same way.
    std::size_t n = s[i] == '\0' ? 1 : utf8::sequence_length(s, i);
    if (n == 0) {  // not expected for text that came from JSON
      out += static_cast<char32_t>(0xFFFD);
      ++i;
      continue;
    }
    // The lead byte gives its low 7, 5, 4 or 3 bits and each following byte adds six. E2 82 AC:
    // 0x2, then 0x82, then 0x20AC, the euro sign.
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += c;
    i += n;
  }
  return out;
}

std::string utf8_of(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// The Windows-1252 byte of a character of the continuation class, or -1.
int continuation_byte(char32_t c) {
  // U+0080 to U+00BF stand for their own byte value, which also covers text mis-decoded as
  // Latin-1. The others are found by their place in the table: U+20AC is entry 0, so byte 0x80.
  if (c >= 0x80 && c <= 0xBF) return static_cast<int>(c);
  for (int i = 0; i < 32; ++i) {
    if (CP1252_HIGH[i] != 0 && CP1252_HIGH[i] == c) return 0x80 + i;
  }
  return -1;
}

// Length of one mis-decoded UTF-8 unit at s[i], or 0.
std::size_t unit_at(const std::u32string& s, std::size_t i) {
  // A lead character promises one to three followers, as a UTF-8 lead byte does. "Ã§" is C3 A7 and
  // gives 2; the "ÃO" of "NÃO" gives 0, because "O" is not of the continuation class, so correct
  // Portuguese capitals stay as they are.
  const char32_t lead = s[i];
  std::size_t follow = 0;
  if (lead >= 0xC2 && lead <= 0xDF) follow = 1;
  else if (lead >= 0xE0 && lead <= 0xEF) follow = 2;
  else if (lead >= 0xF0 && lead <= 0xF4) follow = 3;
  else return 0;
  if (i + follow >= s.size()) return 0;
  for (std::size_t k = 1; k <= follow; ++k) {
    if (continuation_byte(s[i + k]) < 0) return 0;
  }
  return follow + 1;
}

// Turns each unbroken run of mis-decoded units back into bytes and reads those as UTF-8: "Ã§"
// becomes C3 A7, then "ç". Characters outside such runs are copied unchanged.
std::u32string repair_pass(const std::u32string& s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size()) {
      const std::size_t n = unit_at(s, j);
      if (n == 0) break;
      j += n;
    }
    if (j == i) {
      out += s[i++];
      continue;
    }
    std::string bytes;
    for (std::size_t k = i; k < j; ++k) {
      const char32_t c = s[k];
      // Lead characters are at most U+00F4 and keep their value. Above U+00FF only table
      // characters can occur here, since unit_at has accepted the run, so continuation_byte cannot
      // return -1.
      bytes += static_cast<char>(c <= 0xFF ? static_cast<int>(c) : continuation_byte(c));
    }
    // unit_at checks only lead and follower classes, so overlong forms and surrogates surface
    // here. One bad unit leaves the whole run as it was, rather than half repaired.
    if (strict_utf8(bytes)) out += code_points(bytes);
    else out.append(s, i, j - i);
    i = j;
  }
  return out;
}

std::optional<std::string> decode_cp1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 && b <= 0x9F) {
      const char32_t c = CP1252_HIGH[b - 0x80];
      // Bytes 81, 8D, 8F, 90 and 9D have no character; meeting one gives up the whole text, and
      // read_update_json then falls back to Latin-1.
      if (c == 0) return std::nullopt;
      append_utf8(out, c);
    } else {
      append_utf8(out, b);
    }
  }
  return out;
}

std::string decode_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) append_utf8(out, static_cast<unsigned char>(ch));
  return out;
}

// Failures to open or read throw std::system_error, kept apart from the ContentError for bad JSON.
// An empty file is no failure and gives an empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A stream need not set errno when opening fails; ENOENT stands in, so the exception never
    // carries code 0.
    const int err = errno ? errno : ENOENT;
    throw std::system_error(err, std::generic_category(), path.string());
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), path.string());
  return ss.str();
}

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

std::function<double()>& progress_clock() {
  static std::function<double()> clock = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  return clock;
}

double monotonic_seconds() {
  // The lock is held while the clock runs, so a replacement clock must not call set_progress_clock
  // or monotonic_seconds: the mutex is not recursive.
  std::lock_guard lock(clock_mutex());
  return progress_clock()();
}

// Reads exactly n decimal digits, with no sign or blank allowed. The length test comes first, so
// callers may pass a position at or past the end. After a false result, value may hold a partial
// number.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// report_progress sets maintenance_required to false for these phases and to true for any other
// name, so a new phase that leaves the services usable must be added here.
bool is_preparation_phase(std::string_view phase) {
  return phase == "verify_archive" || phase == "extract" || phase == "verify_package" || phase == "schedule" ||
         phase == "backup" || phase == "prepare_files";
}

// "backup" and "prepare_files" are in this set and in the preparation set as well; the two do not
// exclude each other.
bool is_helper_phase(std::string_view phase) {
  return phase == "backup" || phase == "prepare_files" || phase == "stop_services" || phase == "install_files" ||
         phase == "migrate" || phase == "start_services" || phase == "health" || phase == "rollback" ||
         phase == "cleanup";
}

// One mutex for the whole process, created on first use. Being recursive, it lets a thread that
// holds it call a function that locks it again.
std::recursive_mutex& channel_lock() {
  static std::recursive_mutex m;
  return m;
}

// Looks the folder up on each call and never creates it; an empty ProgramData counts as unset.
fs::path stage_root() {
  const char* program_data = std::getenv("ProgramData");
  if (!program_data || !*program_data) throw UpdateError("ProgramData não está configurado.");
  const fs::path stage = fs::path(program_data) / STAGE_FOLDER_NAME;
  std::error_code ec;
  if (!fs::is_directory(stage, ec)) throw UpdateError("Pasta protegida de atualização não foi criada pelo instalador.");
  // is_directory follows links, so a link to a directory gets past the test above. symlink_status
  // looks at the entry itself and lets it be refused.
  if (fs::is_symlink(fs::symlink_status(stage, ec))) throw UpdateError("Pasta de atualização inválida.");
  return stage;
}

void write_json_atomic(const fs::path& path, const json& data) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // The temporary file lies beside its target because rename replaces a file in one step only
  // within one filesystem. Readers then see the old record or the new one, never a part. The
  // random part keeps concurrent writers off each other's file.
  const fs::path temporary = path.parent_path() / (path.filename().string() + "." + random_hex(6) + ".tmp");
  // The text is built before the file is opened, so a failure to serialize leaves nothing on disk.
  const std::string text = quorvel::json::dumps(data);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), temporary.string());
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so the loop goes on from done; an interrupted call is
    // repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), temporary.string());
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a late write error. Throwing before the rename keeps the previous file in
  // place.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), temporary.string());
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), path.string());
  }
}

json read_update_json(const fs::path& path) {
  std::string bytes = read_bytes(path);
  std::string text;
  std::string_view body = bytes;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  // UTF-8 is tried first because its bytes would mostly pass as Windows-1252 too: "ã", C3 A3,
  // would turn into "Ã£". Latin-1 comes last, as it accepts every byte.
  if (strict_utf8(body)) {
    text = std::string(body);
  } else if (auto cp = decode_cp1252(bytes)) {
    text = std::move(*cp);
  } else {
    text = decode_latin1(bytes);
  }
  try {
    return quorvel::json::parse_or_throw(text);
  } catch (const nlohmann::json::exception&) {
    throw ContentError("JSON inválido em " + path.filename().string() + ".");
  }
}

std::string repair_update_text(std::string_view text) {
  std::u32string s = code_points(text);
  if (!s.empty() && s.front() == 0xFEFF) s.erase(0, 1);
  // Each pass undoes one layer of wrong decoding, up to four. "ÃƒÂ§" becomes "Ã§", then "ç"; the
  // third pass changes nothing and ends the loop.
  for (int pass = 0; pass < 4; ++pass) {
    std::u32string next = repair_pass(s);
    if (next == s) break;
    s = std::move(next);
  }
  return utf8_of(s);
}

std::string format_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long secs = micros / 1000000;
  long long frac = micros % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow. -250000 microseconds gives
  // 0 and -250000, corrected to -1 s and 750000: 23:59:59.750000 on 31 December 1969.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // Whole seconds are written without a fraction; parse_timestamp reads both forms.
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", frac);
    out += buf;
  }
  return out + "+00:00";
}

std::string timestamp_now() { return format_timestamp(std::chrono::system_clock::now()); }

// Takes a date, "T" or a blank, hours and minutes, then optional seconds and fraction, and a
// required offset: "Z", "+hh:mm", "+hhmm" or "+hh", or the same with "-". Anything else gives
// nullopt.
std::optional<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text) {
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  std::size_t i = 10;
  long long micros = 0;
  if (i < text.size() && (text[i] == 'T' || text[i] == ' ')) {
    if (!digits(text, i + 1, 2, hour) || i + 3 >= text.size() || text[i + 3] != ':' || !digits(text, i + 4, 2, minute)) {
      return std::nullopt;
    }
    i += 6;
    if (i < text.size() && text[i] == ':') {
      if (!digits(text, i + 1, 2, second)) return std::nullopt;
      i += 3;
      if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        std::size_t j = i + 1;
        int count = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
          // Digits past the sixth are read but dropped, without rounding. Shorter fractions are
          // padded below: ".5" gives 5, then 500000.
          if (count < 6) micros = micros * 10 + (text[j] - '0');
          ++count;
          ++j;
        }
        if (count == 0) return std::nullopt;
        for (int k = count; k < 6; ++k) micros *= 10;
        i = j;
      }
    }
  } else {
    return std::nullopt;  // a date alone has no offset
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  int offset_minutes = 0;
  if (i >= text.size()) return std::nullopt;  // no offset
  if (text[i] == 'Z' && i + 1 == text.size()) {
    offset_minutes = 0;
  } else if (text[i] == '+' || text[i] == '-') {
    int oh = 0, om = 0;
    const std::string_view rest = text.substr(i + 1);
    // The three lengths exclude each other, so a form that fails its digit test cannot match a
    // later one. The empty branches only accept; oh and om are already filled.
    if (rest.size() == 5 && rest[2] == ':' && digits(rest, 0, 2, oh) && digits(rest, 3, 2, om)) {
    } else if (rest.size() == 4 && digits(rest, 0, 2, oh) && digits(rest, 2, 2, om)) {
    } else if (rest.size() == 2 && digits(rest, 0, 2, oh)) {
    } else {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (oh * 60 + om) * (text[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::time_t utc = timegm(&tm);
  std::tm check{};
  gmtime_r(&utc, &check);
  // timegm carries surplus days into the next month: 31 April becomes 1 May, and day 1 differs
  // from 31. With the month already in range, comparing the day is enough.
  if (check.tm_mday != day) return std::nullopt;  // 31 April and the like
  using namespace std::chrono;
  // The offset is subtracted to reach UTC: 10:00 at -03:00 has -180 minutes and gives 13:00.
  return system_clock::time_point(seconds(utc) - minutes(offset_minutes) + microseconds(micros));
}

std::optional<std::chrono::system_clock::time_point> timestamp_of(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_timestamp(value.get<std::string>());
}

std::string random_hex(std::size_t bytes) {
  const std::string raw = secret_box::random_bytes(bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps the shift in range for bytes from 0x80 up: 0xAF gives index 10 and 15,
  // "af".
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

void set_state(const std::string& status, const std::string& message, const std::string& version,
               const json& details) {
  const std::string now = timestamp_now();
  json extra = details.is_object() ? details : json::object();
  // Applying counts as maintenance unless the details say otherwise; report_progress then sets the
  // flag anew by phase.
  if (status == "applying" && !extra.contains("maintenance_required")) extra["maintenance_required"] = true;
  const fs::path stage = stage_root();
  json record = json::object();
  record["status"] = status;
  record["message"] = repair_update_text(message);
  record["version"] = version;
  record["updated_at"] = now;
  // Details are copied last, so a key such as "message" in them replaces the value set above.
  // Fields of the previous record, its phase and progress among them, are not carried over.
  for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
  write_json_atomic(stage / "state.json", record);
}

void report_progress(const std::string& phase, const std::string& message, std::optional<std::int64_t> completed,
                     std::optional<std::int64_t> total, const std::string& unit) {
  const fs::path stage = stage_root();
  json record;
  try {
    record = read_update_json(stage / "state.json");
  } catch (const std::system_error&) {
    // A missing or unreadable record ends the report quietly, so that progress alone does not stop
    // the work. Errors from stage_root and from the write below still reach the caller.
    return;
  } catch (const ContentError&) {
    return;
  }
  if (!record.is_object()) return;
  const std::string status = record.value("status", json()).is_string() ? record["status"].get<std::string>() : "";
  // Progress belongs to running work only; a late report leaves a record with any other status
  // untouched.
  if (status != "downloading" && status != "applying") return;
  const std::string now = timestamp_now();
  // The start time moves only when the phase changes, so repeated reports within a phase keep it.
  // The comparison must come before the new phase is stored.
  if (!record.contains("phase") || record["phase"] != json(phase)) record["phase_started_at"] = now;
  record["phase"] = phase;
  record["message"] = repair_update_text(message);
  record["updated_at"] = now;
  if (status == "applying") record["maintenance_required"] = !is_preparation_phase(phase);
  // Old counts are removed first, so a report lacking either number shows none instead of those of
  // an earlier step.
  record.erase("progress");
  if (completed && total) record["progress"] = json{{"completed", *completed}, {"total", *total}, {"unit", unit}};
  write_json_atomic(stage / "state.json", record);
}

ProgressFn progress_callback(const std::string& phase, const std::string& message, const std::string& unit) {
  // Held by shared pointer so that copies of the returned function share one time limit.
  auto last = std::make_shared<double>(0.0);
  return [phase, message, unit, last](std::int64_t completed, std::int64_t total) {
    const double now = monotonic_seconds();
    // Reports less than half a second after the last one are dropped, except the final one, where
    // completed equals total. After a report at 10.0, 40 of 100 at 10.3 is skipped and 100 of 100
    // at 10.4 is written.
    if (completed != total && now - *last < 0.5) return;
    report_progress(phase, message, completed, total, unit);
    *last = now;
  };
}

namespace detail {
// An empty function brings the steady clock back.
void set_progress_clock(std::function<double()> clock) {
  std::lock_guard lock(clock_mutex());
  progress_clock() = clock ? std::move(clock) : [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
}
}  // namespace detail

}  // namespace quorvel::update
