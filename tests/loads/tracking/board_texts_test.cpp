// The board's catalogue, labels and time texts, and the status a run is
// shown with, against a fixed clock in a zone with a UTC offset.
#include "loads/tracking/board_texts.hpp"

#include <gtest/gtest.h>

#include "support/pg_test.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
using nlohmann::ordered_json;

namespace {

// 10/03/2026 12:00:00 in São Paulo (UTC-3).
l::Clock sao_paulo(int h = 12, int mi = 0, int s = 0) {
  // The time of day can be set so that a test can stand just before or exactly on a daily start;
  // the default noon is 15:00 UTC.
  return l::fixed_clock(l::from_local(2026, 3, 10, h, mi, s, "America/Sao_Paulo"), "America/Sao_Paulo");
}

}  // namespace

TEST(TrackingTexts, CatalogueAndDailyStart) {
  // A null value stands for the variable being unset. Outer spaces are dropped and a one-digit
  // hour is padded, but minutes need two digits, seconds are refused, and 23:60 and 24:00 are out
  // of range. Each refused value falls back to 00:01.
  struct Case {
    const char* value;
    const char* daily;
  } cases[] = {{nullptr, "00:01"}, {" 8:30 ", "08:30"}, {"8:3", "00:01"}, {"23:60", "00:01"},
               {"24:00", "00:01"}, {"07:30:00", "00:01"}, {"   ", "00:01"}, {"23:59", "23:59"}};
  for (const auto& c : cases) {
    // Declared inside the loop so that it is destroyed before the next case sets its own value.
    t::ScopedEnv env("QUORVEL_BUILD_CARGA_SCHEDULER_DAILY_START", c.value);
    EXPECT_EQ(l::quorvel_scheduler_daily_start(), c.daily) << (c.value ? c.value : "unset");
  }
  // Must be set before the catalogue is asked for, because the tasks carry the start time read at
  // that call: "7:05" reaches each of them as "07:05".
  t::ScopedEnv env("QUORVEL_BUILD_CARGA_SCHEDULER_DAILY_START", "7:05");
  const auto tasks = l::quorvel_tasks();
  // An assertion and not an expectation, because the checks below index the fourth and fifth
  // tasks.
  ASSERT_EQ(tasks.size(), 5u);
  std::vector<std::string> keys;
  for (const auto& task : tasks) {
    keys.push_back(task.key);
    EXPECT_EQ(task.schedule_time, "07:05");
  }
  // The order is checked as well as the keys; the two indexed checks below rely on it.
  EXPECT_EQ(keys, (std::vector<std::string>{"orvalis360", "tarnel_360", "pbf_saude", "producao", "lotacoes_ativas"}));
  EXPECT_EQ(tasks[3].label, "Produ&ccedil;&atilde;o");
  EXPECT_EQ(tasks[4].state, "lotacoes_ativas_scheduler");
}

TEST(TrackingTexts, StatusTables) {
  // The run and client labels differ only for "success" and "pending". "ignored" and "skipped"
  // share a label but not a colour. Matching is exact: another case, a leading space or null falls
  // to "Sem registro".
  struct Case {
    ordered_json status;
    const char *run, *client, *css;
  } cases[] = {
      {"running", "Em execu&ccedil;&atilde;o", "Em execu&ccedil;&atilde;o", "primary"},
      {"success", "Conclu&iacute;da", "Executado", "success"},
      {"error", "Falha", "Falha", "danger"},
      {"ignored", "Ignorado", "Ignorado", "secondary"},
      {"partial", "Parcial", "Parcial", "warning text-dark"},
      {"skipped", "Ignorado", "Ignorado", "warning text-dark"},
      {"pending", "Sem registro", "Pendente", "light text-dark"},
      {"SUCCESS", "Sem registro", "Sem registro", "light text-dark"},
      {" success", "Sem registro", "Sem registro", "light text-dark"},
      {nullptr, "Sem registro", "Sem registro", "light text-dark"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(l::quorvel_status_label(c.status), c.run) << c.status.dump();
    EXPECT_EQ(l::quorvel_client_status_label(c.status), c.client) << c.status.dump();
    EXPECT_EQ(l::quorvel_status_class(c.status), c.css) << c.status.dump();
  }
}

TEST(TrackingTexts, DateTimesAndDurations) {
  const auto clock = sao_paulo();
  auto z = l::quorvel_parse_datetime("2026-03-01T11:15:30Z", clock);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->offset_seconds, 0);
  EXPECT_EQ(l::to_iso(z->at), "2026-03-01T11:15:30+00:00");
  // Without an offset of its own the text takes the clock's, three hours behind UTC, so 08:15:30
  // is the same instant as 11:15:30Z above.
  auto naive = l::quorvel_parse_datetime("2026-03-01 08:15:30", clock);  // the local offset in force now
  ASSERT_TRUE(naive);
  EXPECT_EQ(naive->offset_seconds, -3 * 3600);
  EXPECT_EQ(naive->at, z->at);
  // Spaces are not trimmed here, and numbers are refused even when written as text. An impossible
  // date gives no value; it does not roll over into March.
  for (const ordered_json& bad : {ordered_json(" 2026-03-01"), ordered_json("0"), ordered_json(0), ordered_json(""),
                                  ordered_json(nullptr), ordered_json("2026-02-30"), ordered_json("ontem")})
    EXPECT_FALSE(l::quorvel_parse_datetime(bad, clock)) << bad.dump();
  // Seven fractional digits, more than microseconds hold, must not make the text unreadable.
  EXPECT_TRUE(l::quorvel_parse_datetime("2026-03-01T08:15:30.1234567-03:00", clock));

  EXPECT_EQ(l::quorvel_format_datetime("2026-03-01T11:15:30+00:00", clock), "01/03/2026 08:15:30");
  // A date alone is taken as local midnight; read as UTC it would show 21:00 of the day before.
  EXPECT_EQ(l::quorvel_format_datetime("2026-03-01", clock), "01/03/2026 00:00:00");
  // Empty and null give an empty text, while a text that cannot be read gives a dash. This is why
  // a run still open has an empty end in its card.
  EXPECT_EQ(l::quorvel_format_datetime("", clock), "");
  EXPECT_EQ(l::quorvel_format_datetime(nullptr, clock), "");
  EXPECT_EQ(l::quorvel_format_datetime("sem data", clock), "-");

  // Halves round to the even second: 0.5 gives 0, while 1.5 and 2.5 both give 2. Rounding comes
  // before the split into minutes, so 59.5 becomes 60 and reads "1m 00s". Hours do not turn into
  // days: 90061 is 25 * 3600 + 61, "25h 01m 01s". Negative, unreadable and null values count as
  // zero.
  struct Seconds {
    ordered_json value;
    const char* text;
  } seconds[] = {{0, "0s"},         {9.4, "9s"},           {0.5, "0s"},           {1.5, "2s"},
                 {2.5, "2s"},       {59.5, "1m 00s"},      {"90", "1m 30s"},      {" 125 ", "2m 05s"},
                 {3600, "1h 00m 00s"}, {86400, "24h 00m 00s"}, {90061, "25h 01m 01s"}, {-5, "0s"},
                 {"abc", "0s"},     {nullptr, "0s"}};
  for (const auto& s : seconds) EXPECT_EQ(l::quorvel_format_seconds(s.value), s.text) << s.value.dump();

  // an open span runs to now (12:00 local = 15:00 UTC)
  EXPECT_EQ(l::quorvel_duration_seconds("2026-03-10T14:58:00Z", nullptr, clock), std::optional<long long>(120));
  // An empty end is treated like a null one, as an open span. An end before its start gives zero,
  // and an unreadable start gives a dash even when the end is good.
  EXPECT_EQ(l::quorvel_format_duration("2026-03-10T14:58:00Z", "", clock), "2m 00s");
  EXPECT_EQ(l::quorvel_format_duration("2026-03-10T14:58:00Z", "2026-03-10T14:00:00Z", clock), "0s");
  EXPECT_EQ(l::quorvel_format_duration("x", "2026-03-10T14:00:00Z", clock), "-");
  EXPECT_FALSE(l::quorvel_duration_seconds("x", nullptr, clock));
  // The hour between the two times must be ignored, since a pending client has not run. Here the
  // status is matched without regard to case or outer spaces, unlike in the label tables.
  const ordered_json pending{{"status", " Pending "}, {"started_at", "2026-03-10T10:00:00Z"},
                             {"finished_at", "2026-03-10T11:00:00Z"}};
  EXPECT_EQ(l::quorvel_client_duration_seconds(pending, clock), 0);
  EXPECT_EQ(l::quorvel_client_duration_seconds(ordered_json{{"status", "success"}, {"started_at", "2026-03-10T10:00:00Z"},
                                                            {"finished_at", "2026-03-10T11:00:00Z"}},
                                               clock),
            3600);
  // A missing start gives 0 and not an empty optional, so this result can be used without a check.
  EXPECT_EQ(l::quorvel_client_duration_seconds(ordered_json{{"status", "success"}}, clock), 0);

  // Times are compared as instants and not as text: 09:00-03:00 is 12:00 UTC, later than the first
  // row's 10:00 UTC. The second row has no end and counts by its last update, 13:00 UTC. The
  // unreadable row is passed over.
  const std::vector<ordered_json> rows{
      {{"started_at", "2026-03-10T10:00:00Z"}, {"finished_at", "2026-03-10T11:00:00Z"}},
      {{"started_at", "2026-03-10T09:00:00-03:00"}, {"updated_at", "2026-03-10T13:00:00Z"}},
      {{"started_at", "lixo"}}};
  EXPECT_EQ(l::to_iso(l::quorvel_min_datetime(rows, "started_at", clock)->at), "2026-03-10T10:00:00+00:00");
  EXPECT_EQ(l::to_iso(l::quorvel_max_datetime(rows, {"finished_at", "updated_at"}, clock)->at),
            "2026-03-10T13:00:00+00:00");
  EXPECT_FALSE(l::quorvel_min_datetime({}, "started_at", clock));
}

TEST(TrackingTexts, NextDailyStart) {
  // The start must lie strictly after now: at exactly 12:00:00 it moves to the next day, and one
  // second earlier it is still today's.
  EXPECT_EQ(l::quorvel_next_daily_schedule("12:00", sao_paulo(12, 0, 0)), "11/03/2026 12:00:00");
  EXPECT_EQ(l::quorvel_next_daily_schedule("12:00", sao_paulo(11, 59, 59)), "10/03/2026 12:00:00");
  EXPECT_FALSE(l::quorvel_next_daily_schedule("07:30:00", sao_paulo()));
  EXPECT_FALSE(l::quorvel_next_daily_schedule("", sao_paulo()));
  // The empty schedule time takes away the fallback, so the first checks show what the scheduler's
  // state gives alone: a dash when its time is unreadable or there is no state. Once the task has
  // a time, a null state falls back to the next daily start.
  l::TrackingTask task{"x", "X", "fa-x", "x", ""};
  EXPECT_EQ(l::quorvel_next_execution_text(ordered_json{{"next_allowed_at", "ruim"}}, task, sao_paulo()), "-");
  EXPECT_EQ(l::quorvel_next_execution_text(ordered_json{{"next_allowed_at", "2026-03-11T03:01:00Z"}}, task, sao_paulo()),
            "11/03/2026 00:01:00");
  EXPECT_EQ(l::quorvel_next_execution_text(nullptr, task, sao_paulo()), "-");
  task.schedule_time = "00:01";
  EXPECT_EQ(l::quorvel_next_execution_text(nullptr, task, sao_paulo()), "11/03/2026 00:01:00");
}

TEST(TrackingTexts, EffectiveRunStatus) {
  const auto clock = sao_paulo();  // 15:00 UTC
  const ordered_json none = ordered_json::object();
  const ordered_json one_success{{"success", 1}};
  // One count is text on purpose: "1" must count as one error, which beside two successes makes
  // "partial".
  const ordered_json mixed{{"success", 2}, {"error", "1"}};
  const ordered_json running_client{{"running", 1}, {"success", 3}};
  struct Case {
    const char* what;
    ordered_json run;
    ordered_json counts;
    const char* status;
  } cases[] = {
      {"fresh running run with finished clients stays running",
       {{"status", "running"}, {"started_at", "2026-03-10T14:00:00Z"}, {"updated_at", "2026-03-10T14:59:00Z"}},
       one_success, "running"},
      {"long run still written stays running",
       {{"status", "running"}, {"started_at", "2026-03-10T09:00:00Z"}, {"updated_at", "2026-03-10T14:59:00Z"}},
       running_client, "running"},
      // silence alone tells nothing: the run's process is judged before
      {"a run silent for five hours with a success stays running",
       {{"status", "running"}, {"started_at", "2026-03-10T09:00:00Z"}, {"updated_at", "2026-03-10T10:00:00Z"}},
       one_success, "running"},
      {"a run silent for five hours without a success stays running",
       {{"status", "running"}, {"started_at", "2026-03-10T09:00:00Z"}, {"updated_at", "2026-03-10T10:00:00Z"}}, none,
       "running"},
      {"stored error is not upgraded", {{"status", "error"}}, one_success, "error"},
      {"stored partial is not upgraded", {{"status", "partial"}}, one_success, "partial"},
      {"counts decide a closed run", {{"status", "success"}}, mixed, "partial"},
      {"a closed run with running clients shows running", {{"status", "success"}}, running_client, "running"},
      {"no counts keep the stored status", {{"status", "skipped"}}, none, "skipped"},
  };
  // Client counts may change a stored "success", but not "running", "error" or "partial". With no
  // counts the stored status stands.
  for (const auto& c : cases) EXPECT_EQ(l::quorvel_effective_run_status(c.run, c.counts, clock), c.status) << c.what;

  // One running client outweighs any number of failures, as the run is not over yet.
  EXPECT_EQ(l::quorvel_status_from_counts(ordered_json{{"running", 1}, {"error", 4}}), "running");
  EXPECT_EQ(l::quorvel_status_from_counts(ordered_json{{"error", 1}}), "error");
  EXPECT_EQ(l::quorvel_status_from_counts(ordered_json{{"ignored", 2}}), "ignored");
  // An empty count is zero, and with nothing counted the result is an empty text, meaning that the
  // counts decide nothing.
  EXPECT_EQ(l::quorvel_status_from_counts(ordered_json{{"success", ""}}), "");
}
