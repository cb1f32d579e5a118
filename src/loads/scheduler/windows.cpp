/*
 * Reads window texts into checked times, tells whether a moment lies inside a window, and names
 * each occurrence by the local date on which it starts, so both sides of midnight share one key.
 * Client attempts are stored under that key in the runner's state, and a record with another key
 * counts as empty. A caller may have the key worked out at each call or fix it once for a whole
 * run; both ways meet in clients_for_key.
 */
#include "loads/scheduler/windows.hpp"

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "loads/scheduler/console.hpp"

namespace quorvel::loads {

namespace {

// Checks each character because stoi alone would read "8h" as 8. `whole` is the full text, used
// for the message.
int strict_int(const std::string& raw, const std::string& whole) {
  const std::string t = trim(raw);
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (i == t.size()) throw std::invalid_argument("Horario invalido: " + whole);
  for (size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) throw std::invalid_argument("Horario invalido: " + whole);
  // At most six digits, so stoi cannot overflow and a bad text gives the same exception type as
  // the other checks.
  if (t.size() - i > 6) throw std::invalid_argument("Horario invalido: " + whole);
  return std::stoi(t);
}

std::string hhmm(const TimeOfDay& t, bool colon) {
  char buf[8];
  std::snprintf(buf, sizeof buf, colon ? "%02d:%02d" : "%02d%02d", t.hour, t.minute);
  return buf;
}

}  // namespace

TimeOfDay parse_window_time(const std::string& value) {
  const std::string v = trim(value);
  const size_t colon = v.find(':');
  // Splits at the first colon, so "08:30:00" fails on its minute part "30:00".
  if (colon == std::string::npos) throw std::invalid_argument("Horario invalido: " + value);
  const int hour = strict_int(v.substr(0, colon), value);
  const int minute = strict_int(v.substr(colon + 1), value);
  // strict_int lets a sign through, so negatives are refused here. "24:00" is refused too: a
  // window up to midnight ends in "00:00".
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) throw std::invalid_argument("Horario invalido: " + value);
  return {hour, minute};
}

Window parse_execution_window(const std::string& window) {
  const std::string w = window.empty() ? DEFAULT_EXECUTION_WINDOW : window;
  const size_t dash = w.find('-');
  if (dash == std::string::npos) throw std::invalid_argument("Janela de execucao invalida: " + window);
  Window out;
  out.start = parse_window_time(trim(w.substr(0, dash)));
  out.end = parse_window_time(trim(w.substr(dash + 1)));
  return out;
}

bool is_within_execution_window(const std::string& window, const Clock& clock) {
  // Must come before the parse, which would turn an empty text into the default window and so
  // restrict it.
  if (window.empty()) return true;
  const Window w = parse_execution_window(window);
  const LocalTime now = to_local(clock.current(), clock.zone);
  const long long t = now.seconds_of_day() * 1000000LL + now.microsecond;
  const long long start = w.start.minutes() * 60000000LL;
  const long long end = w.end.minutes() * 60000000LL;
  // Equal start and end give a window that is never open.
  if (start <= end) return start <= t && t < end;
  // With 22:00-06:00, 23:00 passes by the first test and 05:00 by the second.
  return t >= start || t < end;
}

std::string execution_window_label(const std::string& window) {
  const Window w = parse_execution_window(window);
  return hhmm(w.start, true) + " as " + hhmm(w.end, true);
}

// Outside the window the result is still an occurrence: for 22:00-06:00 at noon it is the one
// starting that evening.
std::pair<NaiveDateTime, NaiveDateTime> current_execution_window_bounds(const std::string& window,
                                                                        const Clock& clock) {
  const Window w = parse_execution_window(window);
  const LocalTime now = to_local(clock.current(), clock.zone);
  int y = now.year, m = now.month, d = now.day;
  const bool crosses = w.start.minutes() > w.end.minutes();
  // At 01:30 in a 22:00-06:00 window, 90 is below 360 minutes, so the occurrence began the day
  // before.
  if (crosses && now.hour * 60 + now.minute < w.end.minutes()) add_days(y, m, d, -1);
  NaiveDateTime start{y, m, d, w.start.hour, w.start.minute};
  // `start` already holds its own copy of the date, so moving it on affects the end only.
  if (crosses) add_days(y, m, d, 1);
  NaiveDateTime end{y, m, d, w.end.hour, w.end.minute};
  return {start, end};
}

// The hours are part of the key, as in "_2200-0600" after the date, so changing the window's times
// begins a new record of attempts.
std::string current_execution_window_key(const std::string& window, const Clock& clock) {
  const Window w = parse_execution_window(window);
  const auto bounds = current_execution_window_bounds(window, clock);
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", bounds.first.year, bounds.first.month, bounds.first.day);
  return std::string(date) + "_" + hhmm(w.start, false) + "-" + hhmm(w.end, false);
}

namespace {

// Returns a reference into `state`, valid only while that object lives and gains no new keys. A
// missing or malformed client list is reset like one from another occurrence.
json& clients_for_key(json& state, const std::string& key) {
  auto it = state.find("window_key");
  const bool same = it != state.end() && it->is_string() && *it == key;
  auto clients = state.find("window_clients");
  if (!same || clients == state.end() || !clients->is_object()) {
    state["window_key"] = key;
    state["window_clients"] = json::object();
  }
  // Looked up afresh, since adding keys to an ordered_json may move its members and leave the
  // iterators above invalid.
  return state["window_clients"];
}

}  // namespace

json& window_clients_for_state(json& state, const std::string& window, const Clock& clock) {
  return clients_for_key(state, current_execution_window_key(window, clock));
}

bool was_client_attempted_in_window(const std::string& state_file, const std::string& base, const std::string& window,
                                    const Clock& clock) {
  // Any reset happens in this local copy, so a check never changes the file.
  json state = load_scheduler_state(state_file);
  return window_clients_for_state(state, window, clock).contains(base);
}

void mark_client_attempted_in_window(const std::string& state_file, const std::string& base, const std::string& window,
                                     const std::string& status, const std::string& message, const Clock& clock) {
  // Returns before the window is parsed, so a malformed window does not throw when there is no
  // client.
  if (base.empty()) return;
  mark_client_attempted(state_file, base, WindowOccurrence{window, current_execution_window_key(window, clock)},
                        status, message, clock);
}

WindowOccurrence fix_window_occurrence(const std::string& window, const Clock& clock) {
  return {window, current_execution_window_key(window, clock)};
}

bool was_client_attempted(const std::string& state_file, const std::string& base, const WindowOccurrence& occurrence) {
  json state = load_scheduler_state(state_file);
  // Only the client's presence counts: an attempt marked with any status, a failed one included,
  // answers true.
  return clients_for_key(state, occurrence.key).contains(base);
}

void mark_client_attempted(const std::string& state_file, const std::string& base, const WindowOccurrence& occurrence,
                           const std::string& status, const std::string& message, const Clock& clock) {
  if (base.empty()) return;
  json state = load_scheduler_state(state_file);
  json& clients = clients_for_key(state, occurrence.key);
  // A later mark in the same occurrence replaces the client's whole entry, so the last status and
  // message stand.
  clients[base] = json{{"status", status.empty() ? "started" : status},
                       {"message", message},
                       {"updated_at", to_iso(clock.current())}};
  // May add a key and move the members, so `clients` must not be used after this line.
  state["updated_at"] = to_iso(clock.current());
  save_scheduler_state(state_file, state);
}

std::string format_utc_local_hint(const std::optional<Instant>& value, const Clock& clock) {
  if (!value) return "";
  return local_text(*value, clock.zone);
}

}  // namespace quorvel::loads
