// Time rules of the load runners with the moment and the zone injected:
// the daily start, the execution windows (one crossing midnight), the state
// file and the resumed window, under America/Sao_Paulo and UTC.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "loads/scheduler/catalogue.hpp"
#include "loads/scheduler/clock.hpp"
#include "loads/scheduler/page_protocol.hpp"
#include "loads/scheduler/state_file.hpp"
#include "loads/scheduler/windows.hpp"

namespace l = quorvel::loads;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

const char* SP = "America/Sao_Paulo";

// Builds an instant from UTC calendar fields down to the microsecond, which the state file and
// timestamp tests need to check how fractions of a second are written.
l::Instant utc(int y, int mo, int d, int h, int mi, int s = 0, int us = 0) {
  using namespace std::chrono;
  const sys_days day{year{y} / month{static_cast<unsigned>(mo)} / std::chrono::day{static_cast<unsigned>(d)}};
  return time_point_cast<microseconds>(day + hours(h) + minutes(mi) + seconds(s)) + microseconds(us);
}

// A wall-clock moment of a zone.
l::Instant wall(const char* zone, int y, int mo, int d, int h, int mi, int s = 0) {
  return l::from_local(y, mo, d, h, mi, s, zone);
}

// Each instance owns a folder of its own under /tmp, so a state file written in one test or case
// cannot decide another.
class TempFolder {
public:
  TempFolder() {
    // mkdtemp writes the chosen name over the X's in place, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qloads-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempFolder() { fs::remove_all(path_); }
  // Only joins the name to the folder and creates nothing, so a test that has not saved yet runs
  // with no state file.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
  fs::path path_;
};

// Binary mode keeps each byte as stored, so the exact form of the file can be compared. A file
// that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Sao Paulo is three hours behind UTC on these dates. A start at 22:00 on 10 March is 01:00 UTC on
// the 11th: by local dates the anchor at 00:01 on the 11th is still ahead of it, by UTC dates that
// day's anchor has already passed, so the same instants give opposite answers.
TEST(LoadTimeRules, DailyStartUnderSaoPauloAndUtc) {
  struct Case {
    const char* name;
    const char* zone;
    l::Instant last_start;  // epoch 0: no state file
    l::Instant now;
    bool allowed;
    // The anchor that decides, reported for a permitted start too. At 00:01 exactly it is that
    // same moment, not the next day's.
    l::Instant next;
  } cases[] = {
      {"started 00:05, at 23:59 the same day waits for the next 00:01", SP, wall(SP, 2026, 3, 10, 0, 5),
       wall(SP, 2026, 3, 10, 23, 59), false, wall(SP, 2026, 3, 11, 0, 1)},
      {"at 00:00:30 the next day the anchor of that day decides", SP, wall(SP, 2026, 3, 10, 0, 5),
       wall(SP, 2026, 3, 11, 0, 0, 30), false, wall(SP, 2026, 3, 11, 0, 1)},
      {"at 00:01:00 exactly the run is due", SP, wall(SP, 2026, 3, 10, 0, 5), wall(SP, 2026, 3, 11, 0, 1), true,
       wall(SP, 2026, 3, 11, 0, 1)},
      {"22:00 local (01:00 UTC next day) belongs to the earlier local day", SP, wall(SP, 2026, 3, 10, 22, 0),
       wall(SP, 2026, 3, 11, 0, 2), true, utc(2026, 3, 11, 3, 1)},
      {"the same instants under UTC use UTC dates", "UTC", utc(2026, 3, 11, 1, 0), utc(2026, 3, 11, 3, 0), false,
       utc(2026, 3, 12, 0, 1)},
      {"a run forced before the anchor leaves the runner due at the anchor", "UTC", utc(2026, 3, 11, 0, 0, 30),
       utc(2026, 3, 11, 0, 1), true, utc(2026, 3, 11, 0, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    const std::string state = tmp.file("s.state.json");
    // The status is "error" in each case, yet the first two are still refused: a failed run does
    // not get past the daily anchor.
    l::save_scheduler_state(state, ordered_json{{"last_started_at", l::to_iso(c.last_start)}, {"last_status", "error"}});
    const auto d = l::should_start_scheduler(state, 0, false, "00:01", l::fixed_clock(c.now, c.zone));
    EXPECT_EQ(d.allowed, c.allowed);
    // ASSERT and not EXPECT, because the next line dereferences the optional and must not run when
    // it is empty.
    ASSERT_TRUE(d.next.has_value());
    EXPECT_EQ(l::to_iso(*d.next), l::to_iso(c.next));
  }
  // 22:00 in Sao Paulo is next due at 00:01 local, stored as 03:01 UTC.
  EXPECT_EQ(l::to_iso(l::next_daily_start_after(wall(SP, 2026, 3, 10, 22, 0), "00:01", SP)), "2026-03-11T03:01:00+00:00");
  // exactly at the anchor: the next day's anchor
  EXPECT_EQ(l::to_iso(l::next_daily_start_after(utc(2026, 3, 11, 0, 1), "00:01", "UTC")), "2026-03-12T00:01:00+00:00");
}

// Takes the daily anchor, the minimum interval in hours and the override flag in turn, with the
// clock held at 12:00 UTC, so the answers change only with the state file and the arguments.
TEST(LoadTimeRules, DueRuleModes) {
  TempFolder tmp;
  const std::string state = tmp.file("s.state.json");
  const l::Instant now = utc(2026, 5, 2, 12, 0);
  const auto clock = l::fixed_clock(now, "UTC");
  // no file: due, except before today's anchor
  EXPECT_TRUE(l::should_start_scheduler(state, 0, false, "00:01", clock).allowed);
  // With no earlier start recorded, the anchor still holds: at 12:00 a 13:00 start is refused and
  // today's 13:00 is given as the next one.
  auto early = l::should_start_scheduler(state, 0, false, "13:00", clock);
  EXPECT_FALSE(early.allowed);
  EXPECT_EQ(l::to_iso(*early.next), "2026-05-02T13:00:00+00:00");
  // minimum interval
  l::save_scheduler_state(state, ordered_json{{"last_started_at", l::to_iso(now - std::chrono::minutes(359))}});
  // 359 minutes is one short of the 360 that six hours need. The save below at exactly six hours
  // is allowed, so the limit is inclusive.
  auto d = l::should_start_scheduler(state, 6, false, "", clock);
  EXPECT_FALSE(d.allowed);
  l::save_scheduler_state(state, ordered_json{{"last_started_at", l::to_iso(now - std::chrono::hours(6))}});
  EXPECT_TRUE(l::should_start_scheduler(state, 6, false, "", clock).allowed);
  // The last start is one hour old against a six-hour interval, so only the status can permit a
  // new one. The match is exact: "error" lifts the interval, "ERROR" does not.
  struct StatusCase {
    const char* status;
    bool allowed;
  } statuses[] = {{"error", true}, {"ERROR", false}, {"running", false}};
  for (const auto& s : statuses) {
    SCOPED_TRACE(s.status);
    l::save_scheduler_state(state, ordered_json{{"last_started_at", l::to_iso(now - std::chrono::hours(1))},
                                                {"last_status", s.status}});
    EXPECT_EQ(l::should_start_scheduler(state, 6, false, "", clock).allowed, s.allowed);
  }
  // The file still holds the loop's last state, running since an hour ago. With a zero interval
  // and no anchor neither rule applies, so the start is allowed.
  EXPECT_TRUE(l::should_start_scheduler(state, 0, false, "", clock).allowed);
  // The flag settles the answer alone: neither the missing folder nor the impossible time 99:99
  // leads to a refusal or an exception.
  EXPECT_TRUE(l::should_start_scheduler(tmp.file("nada/x.json"), 6, true, "99:99", clock).allowed);
  // Without the flag an out-of-range anchor throws, so a bad setting is not mistaken for having no
  // anchor.
  EXPECT_THROW(l::should_start_scheduler(state, 0, false, "24:00", clock), std::invalid_argument);
}

TEST(LoadTimeRules, FutureLastStartIsIgnoredWithAWarning) {
  TempFolder tmp;
  const std::string state = tmp.file("s.state.json");
  const l::Instant now = utc(2026, 5, 2, 12, 0);
  l::save_scheduler_state(state, ordered_json{{"last_started_at", l::to_iso(now + std::chrono::hours(30))}});
  ::testing::internal::CaptureStdout();
  // With the recorded start 30 hours ahead ignored, today's 00:01 has already passed at 12:00 and
  // the run is due. Honoured, it would have pushed the next start to 4 May.
  const auto d = l::should_start_scheduler(state, 0, false, "00:01", l::fixed_clock(now, "UTC"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(d.allowed);
  // Comparing the whole output shows that the warning is printed once and nothing else is.
  EXPECT_EQ(out, std::string(l::FUTURE_START_WARNING) + "\n");
  // a few hours ahead (clock set back a little) still holds the start back
  l::save_scheduler_state(state, ordered_json{{"last_started_at", l::to_iso(now + std::chrono::hours(2))}});
  // Two hours ahead is 14:00 the same day, later than today's anchor, so the next start is 00:01
  // on 3 May.
  EXPECT_FALSE(l::should_start_scheduler(state, 0, false, "00:01", l::fixed_clock(now, "UTC")).allowed);
}

// A window includes its start and excludes its end: 05:59:59 is inside 00:00-06:00 and 06:00 is
// not. It follows that equal ends make an empty window, that 00:00-23:59 leaves out the day's last
// minute, and that an empty text sets no limit.
TEST(LoadTimeRules, ExecutionWindows) {
  struct Case {
    const char* window;
    const char* zone;
    l::Instant now;
    bool inside;
  } cases[] = {
      {"00:00-06:00", SP, wall(SP, 2026, 3, 10, 0, 0), true},
      {"00:00-06:00", SP, wall(SP, 2026, 3, 10, 5, 59, 59), true},
      {"00:00-06:00", SP, wall(SP, 2026, 3, 10, 6, 0), false},
      {"00:00-06:00", "UTC", wall(SP, 2026, 3, 10, 5, 0), false},  // 08:00 UTC
      {"22:00-06:00", SP, wall(SP, 2026, 3, 10, 21, 59, 59), false},
      {"22:00-06:00", SP, wall(SP, 2026, 3, 10, 22, 0), true},
      {"22:00-06:00", SP, wall(SP, 2026, 3, 10, 3, 0), true},
      {"22:00-06:00", SP, wall(SP, 2026, 3, 10, 6, 0), false},
      {"06:00-06:00", "UTC", utc(2026, 3, 10, 6, 0), false},
      {"00:00-23:59", "UTC", utc(2026, 3, 10, 23, 59), false},
      {"", "UTC", utc(2026, 3, 10, 12, 0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.zone + " " + l::to_iso(c.now));
    EXPECT_EQ(l::is_within_execution_window(c.window, l::fixed_clock(c.now, c.zone)), c.inside);
  }
  // The label of an empty window shows 00:00 to 06:00, although the check above accepts any hour
  // for it, as at 12:00.
  EXPECT_EQ(l::execution_window_label(""), "00:00 as 06:00");
  // Blanks and single digits are accepted and padded, so different spellings of one window share a
  // label.
  EXPECT_EQ(l::execution_window_label(" 6:5 - 7:00 "), "06:05 as 07:00");
  for (const char* bad : {"0600-2200", "06:00", "24:00-01:00", "06:60-07:00", "ab:00-01:00", "06:00-07:00-08:00"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(l::parse_execution_window(bad), std::invalid_argument);
  }
}

// The key is the date on which the window opened, then its two times without colons. At 03:15 on
// the 10th, 22:00-06:00 is still the window opened on the 9th. Outside the window, the key takes
// the current local date.
TEST(LoadTimeRules, WindowOccurrenceKeys) {
  struct Case {
    const char* window;
    const char* zone;
    l::Instant now;
    const char* key;
  } cases[] = {
      {"22:00-06:00", SP, wall(SP, 2025, 3, 10, 3, 15), "2025-03-09_2200-0600"},
      {"22:00-06:00", SP, wall(SP, 2025, 3, 10, 10, 0), "2025-03-10_2200-0600"},
      // 03:15 in Sao Paulo is 06:15 UTC: under UTC the window has ended
      {"22:00-06:00", "UTC", wall(SP, 2025, 3, 10, 3, 15), "2025-03-10_2200-0600"},
      {"00:00-06:00", SP, wall(SP, 2025, 3, 10, 23, 0), "2025-03-10_0000-0600"},
      {"6:5 - 7:00", "UTC", utc(2025, 3, 10, 6, 30), "2025-03-10_0605-0700"},
      {"06:00-06:00", "UTC", utc(2025, 3, 10, 1, 0), "2025-03-10_0600-0600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(l::current_execution_window_key(c.window, l::fixed_clock(c.now, c.zone)), c.key);
  }
  const auto b = l::current_execution_window_bounds("22:00-06:00", l::fixed_clock(wall(SP, 2025, 3, 10, 3, 15), SP));
  EXPECT_EQ(b.first.day, 9);
  EXPECT_EQ(b.first.hour, 22);
  EXPECT_EQ(b.second.day, 10);
  EXPECT_EQ(b.second.hour, 6);
}

TEST(LoadTimeRules, AttemptsBelongToTheOccurrenceFixedAtTheStart) {
  TempFolder tmp;
  const std::string state = tmp.file("s.state.json");
  const auto night = l::fixed_clock(wall(SP, 2025, 3, 9, 23, 50), SP);
  const auto after_midnight = l::fixed_clock(wall(SP, 2025, 3, 10, 0, 10), SP);
  // The occurrence is worked out once, at 23:50, and handed to the later calls, so attempts marked
  // after midnight stay under the key dated 9 March.
  const l::WindowOccurrence occ = l::fix_window_occurrence("22:00-06:00", night);
  l::mark_client_attempted(state, "_a", occ, "started", "A", after_midnight);
  EXPECT_TRUE(l::was_client_attempted(state, "_a", occ));
  // Working the key out again at 00:10 gives the same one here, since this window opened at 22:00
  // on the 9th and is still open.
  EXPECT_TRUE(l::was_client_attempted_in_window(state, "_a", "22:00-06:00", after_midnight));
  // a window within one day changes its key at midnight; the run's fixed key does not
  const l::WindowOccurrence day_occ = l::fix_window_occurrence("00:00-23:00", night);
  l::mark_client_attempted(state, "_b", day_occ, "started", "", after_midnight);
  EXPECT_TRUE(l::was_client_attempted(state, "_b", day_occ));
  // Worked out again at 00:10, the key of 00:00-23:00 is dated the 10th, while the attempt was
  // stored under the 9th.
  EXPECT_FALSE(l::was_client_attempted_in_window(state, "_b", "00:00-23:00", after_midnight));
  // an empty base leaves the file untouched
  const std::string before = read_file(state);
  l::mark_client_attempted_in_window(state, "", "22:00-06:00", "started", "", night);
  EXPECT_EQ(read_file(state), before);
  // a list in place of the attempts holds none
  l::save_scheduler_state(state, ordered_json{{"window_key", occ.key}, {"window_clients", ordered_json::array()}});
  // The window key matches, so it is the wrong shape of the attempts alone that yields no attempt,
  // and without an exception.
  EXPECT_FALSE(l::was_client_attempted(state, "_a", occ));
}

TEST(LoadTimeRules, ResumedWindowLetsTheRestOfTheNightRun) {
  TempFolder tmp;
  const std::string state = tmp.file("s.state.json");
  const auto clock = l::fixed_clock(wall(SP, 2026, 3, 10, 2, 0), SP);
  const std::string key = l::current_execution_window_key("00:00-06:00", clock);
  l::save_scheduler_state(state, ordered_json{{"last_started_at", l::to_iso(wall(SP, 2026, 3, 10, 0, 5))},
                                              {"last_status", "error"},
                                              {"resume_window_key", key}});
  // The 00:05 start came after that day's anchor, so the daily rule alone waits for the 11th. The
  // start is allowed because the saved key equals the key of the window passed in; the next check
  // omits the window and is refused.
  EXPECT_TRUE(l::should_start_scheduler(state, 0, false, "00:01", clock, std::string("00:00-06:00")).allowed);
  EXPECT_FALSE(l::should_start_scheduler(state, 0, false, "00:01", clock).allowed);
  // another night's key does not count
  const auto next_night = l::fixed_clock(wall(SP, 2026, 3, 11, 0, 0, 30), SP);
  // At 00:00:30 the anchor of the 11th has not come yet. From 00:01 the daily rule would allow the
  // start by itself and the stale key would go untested.
  EXPECT_FALSE(l::should_start_scheduler(state, 0, false, "00:01", next_night, std::string("00:00-06:00")).allowed);
  // the next start mark removes it
  l::mark_scheduler_start(state, 0, "00:01", clock);
  EXPECT_FALSE(l::load_scheduler_state(state).contains("resume_window_key"));
  // A resume is good for one start: with the key gone, the same window and moment are refused.
  EXPECT_FALSE(l::should_start_scheduler(state, 0, false, "00:01", clock, std::string("00:00-06:00")).allowed);
}

TEST(LoadTimeRules, StateFileForm) {
  TempFolder tmp;
  // The "sub" folder does not exist yet, so saving has to create it.
  const std::string state = tmp.file("sub/orvalis_scheduler.state.json");
  l::save_scheduler_state(state, ordered_json{{"z", 1}, {"last_message", "Execução"}, {"a", ordered_json::object()}});
  // Keys come out sorted although "z" was given first, non-ASCII letters are escaped, the indent
  // is two spaces and the file ends with a newline.
  EXPECT_EQ(read_file(state), "{\n  \"a\": {},\n  \"last_message\": \"Execu\\u00e7\\u00e3o\",\n  \"z\": 1\n}\n");
  EXPECT_EQ(l::load_scheduler_state(state)["last_message"], "Execução");
  EXPECT_FALSE(fs::exists(state + ".tmp"));
  // The mode must be exactly read and write for the owner, with no bits for group or others.
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Valid JSON that is not an object, broken JSON and an empty file all load as an empty state
  // instead of throwing.
  for (const char* content : {"[]", "null", "\"\"", "{broken", ""}) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the load below reads it.
    std::ofstream(state, std::ios::trunc) << content;
    EXPECT_TRUE(l::load_scheduler_state(state).empty()) << content;
  }
  // A UTF-8 byte order mark ahead of the object must not make the state unreadable.
  std::ofstream(state, std::ios::trunc) << "\xEF\xBB\xBF{\"k\": 2}";
  EXPECT_EQ(l::load_scheduler_state(state)["k"], 2);
  // start and finish marks
  const auto clock = l::fixed_clock(utc(2026, 3, 11, 3, 1, 0, 250), "UTC");
  const auto next = l::mark_scheduler_start(state, 0, "00:01", clock);
  auto s = l::load_scheduler_state(state);
  // The 250 microseconds are written as six digits; whole seconds, as in next_allowed_at below,
  // carry no fraction.
  EXPECT_EQ(s["last_started_at"], "2026-03-11T03:01:00.000250+00:00");
  EXPECT_EQ(s["last_status"], "running");
  EXPECT_EQ(s["next_allowed_at"], "2026-03-12T00:01:00+00:00");
  ASSERT_TRUE(next.has_value());
  l::mark_scheduler_start(state, 0, "", clock);
  // A start with neither interval nor anchor removes the earlier next_allowed_at, so no stale date
  // stays in the file.
  EXPECT_FALSE(l::load_scheduler_state(state).contains("next_allowed_at"));
  l::mark_scheduler_finish(state, "success", "ok", clock);
  s = l::load_scheduler_state(state);
  EXPECT_EQ(s["last_status"], "success");
  EXPECT_EQ(s["last_message"], "ok");
  EXPECT_EQ(l::safe_name("a b/c\\d:e.f_g-h é"), "a_b_c_d_e_f_g-h_é");
  // Midnight UTC on 1 January is 21:00 on 31 December in Sao Paulo; the hint uses the clock's zone
  // and shows no offset.
  EXPECT_EQ(l::format_utc_local_hint(utc(2026, 1, 1, 0, 0), l::fixed_clock(utc(2026, 1, 1, 0, 0), SP)),
            "2025-12-31 21:00:00");
  EXPECT_EQ(l::format_utc_local_hint(std::nullopt, l::system_clock()), "");
}

// An offset may be Z, -03 or -03:00. A text without one is read as UTC, and a bare date as its
// midnight.
TEST(LoadTimeRules, IsoTimestamps) {
  struct Case {
    const char* text;
    const char* iso;  // "" for none
  } cases[] = {{"2026-03-02T13:45:07Z", "2026-03-02T13:45:07+00:00"},
               {"2026-03-02 10:45:07-03", "2026-03-02T13:45:07+00:00"},
               {"2026-03-02T10:45:07-03:00", "2026-03-02T13:45:07+00:00"},
               {"2026-03-02T13:45:07", "2026-03-02T13:45:07+00:00"},
               {"2026-03-02", "2026-03-02T00:00:00+00:00"},
               {"ontem", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = l::parse_iso(ordered_json(c.text));
    EXPECT_EQ(parsed ? l::to_iso(*parsed) : "", c.iso);
  }
  EXPECT_FALSE(l::parse_iso(ordered_json(0)).has_value());
  // The fraction is cut off, not rounded: 07.987 stays at second 07.
  EXPECT_EQ(l::to_iso_seconds(utc(2026, 3, 2, 13, 45, 7, 987000)), "2026-03-02T13:45:07+00:00");
}

TEST(LoadSchedulerCatalogue, ReportsElapsedAndBases) {
  EXPECT_EQ(l::report_pipeline().size(), 39u);
  EXPECT_EQ(l::dashboard_cache_reports().size(), 32u);
  EXPECT_EQ(l::full_saude_reports().size(), 38u);
  using V = std::vector<std::string>;
  struct Case {
    const char* raw;
    V expected;
  } cases[] = {
      {"fiscal, cad_acomp", {"cad_acomp", "fiscal"}},
      {"C2_CUIDADO_INFANTIL",
       {"c2_cuidado_infantil", "c2_acompanhamento_integral", "r2_cuidado_infantil", "r2_acompanhamento_integral"}},
      {"c7_prevencao_cancer,p2_gestacao",
       {"c7_prevencao_cancer", "r6_prevencao_cancer", "p2_gestacao", "p2_acompanhamento_integral"}},
      {"c6_pessoa_idosa", {"c6_pessoa_idosa"}},
      {"c1_mais_acesso , c1_mais_acesso", {"c1_mais_acesso", "r1_mais_acesso"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(l::parse_reports(c.raw), c.expected);
  }
  // A list with nothing but separators selects the whole pipeline, as does ALL next to other
  // names.
  EXPECT_EQ(l::parse_reports(" , ").size(), 39u);
  EXPECT_EQ(l::parse_reports("cad_acomp,ALL").size(), 39u);
  try {
    l::parse_reports("xyz, abc, xyz, cad_acomp");
    // Reached only when nothing was thrown; without it, accepting unknown names would pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // One valid name does not save the request, and the unknown ones are listed once each in
    // alphabetical order.
    EXPECT_STREQ(e.what(), "Relatorio invalido: abc, xyz");
  }
  EXPECT_THROW(l::parse_reports("geral"), std::runtime_error);
  // Seconds are rounded before being split, with halves going to the even number: 0.5 gives 0, 1.5
  // and 2.5 both give 2, and 59.5 becomes a full minute. Negative values show as 0s, and hours run
  // past 24 instead of turning into days.
  struct Elapsed {
    double s;
    const char* text;
  } elapsed[] = {{0, "0s"},       {-3, "0s"},         {0.5, "0s"},          {1.5, "2s"},
                 {2.5, "2s"},     {59.5, "1m 00s"},   {3599, "59m 59s"},    {3600, "1h 00m 00s"},
                 {125.4, "2m 05s"}, {90061, "25h 01m 01s"}};
  for (const auto& e : elapsed) EXPECT_EQ(l::format_elapsed(e.s), e.text) << e.s;
  // Letters outside ASCII, hyphens and blanks are dropped, not replaced, while the underscore
  // stays.
  EXPECT_EQ(l::sanitize_base("_são-x y"), "_soxy");
  EXPECT_EQ(l::base_form("__abc"), "_abc");
  // With no usable character left, the form is a lone underscore and not an empty string.
  EXPECT_EQ(l::base_form("--"), "_");
  // The statement limit stays below the request's own time. The figures fit a margin of a tenth in
  // whole seconds, at least 1 s and at most 30 s: 120 s loses 12, 1800 s loses 30, 5 s loses 1.
  // The result does not fall under 1000 ms, even for 0.
  struct Timeout {
    long long s, ms;
  } timeouts[] = {{1800, 1770000}, {300, 270000}, {120, 108000}, {15, 14000}, {5, 4000}, {1, 1000}, {0, 1000}};
  for (const auto& t : timeouts) EXPECT_EQ(l::request_statement_timeout_ms(t.s), t.ms) << t.s;
}
