// How the board brings each task's latest run into agreement with its
// client rows: the count buckets, a stored run kept with its counted
// status, summary runs under minus the task's position, the PBF rebuild.
#include <gtest/gtest.h>

#include "loads/tracking/board_payload.hpp"

namespace l = quorvel::loads;
using nlohmann::ordered_json;

namespace {

l::Clock at_noon() { return l::fixed_clock(l::from_local(2026, 3, 10, 12, 0, 0, "UTC"), "UTC"); }

ordered_json row(const char* task, const char* status, const char* updated, const char* message = "") {
  return {{"tarefa", task},     {"status", status},
          {"periodo", "2026"},  {"message", message},
          {"started_at", "2026-03-10T09:00:00+00:00"},
          {"finished_at", std::string(status) == "running" ? ordered_json(nullptr) : ordered_json(updated)},
          {"updated_at", updated}};
}

ordered_json no_runs() {
  ordered_json latest = ordered_json::object();
  for (const char* k : {"orvalis360", "tarnel_360", "pbf_saude", "producao", "lotacoes_ativas"}) latest[k] = nullptr;
  return latest;
}

}  // namespace

TEST(TrackingReconcile, CountBuckets) {
  struct Case {
    ordered_json status;
    const char* bucket;
  } cases[] = {{" Partial ", "error"}, {"SKIPPED", "ignored"}, {"success", "success"}, {"done", "running"},
               {"", "running"},        {nullptr, "running"},   {"pending", "running"}, {"error", "error"}};
  for (const auto& c : cases) EXPECT_EQ(l::quorvel_count_bucket(c.status), c.bucket) << c.status.dump();
}

TEST(TrackingReconcile, LatestRunsAgainstTheClientRows) {
  const auto clock = at_noon();
  // a stored run with counts keeps its record; only its status is the counted one
  {
    ordered_json latest = no_runs();
    latest["orvalis360"] = {{"id_execucao", 42}, {"status", "success"}, {"updated_at", "2026-03-10T08:00:00+00:00"}};
    ordered_json counts{{"42", {{"success", 1}, {"error", 1}}}};
    l::quorvel_reconcile_latest_from_client_rows(latest, counts, {row("orvalis360", "success", "2026-03-10T11:00:00+00:00")}, clock);
    EXPECT_EQ(latest["orvalis360"]["id_execucao"], 42);
    EXPECT_EQ(latest["orvalis360"]["status"], "partial");
  }
  // no run: a summary under minus the position, its counts beside it
  {
    ordered_json latest = no_runs();
    ordered_json counts = ordered_json::object();
    l::quorvel_reconcile_latest_from_client_rows(
        latest, counts, {row("producao", "running", "2026-03-10T11:00:00+00:00"), row("producao", "error", "2026-03-10T10:00:00+00:00"), row("outra", "success", "2026-03-10T11:30:00+00:00")},
        clock);
    const auto& run = latest["producao"];
    EXPECT_EQ(run["id_execucao"], -4);
    EXPECT_EQ(run["status"], "running");
    EXPECT_TRUE(run["finished_at"].is_null());
    EXPECT_EQ(run["message"], "Controle local mais recente.");
    EXPECT_EQ(run["total_duration_seconds"], 3 * 3600 + 3600);  // running to noon, error until 10:00
    EXPECT_EQ(counts["-4"], (ordered_json{{"success", 0}, {"error", 1}, {"ignored", 0}, {"running", 1}}));
    EXPECT_TRUE(latest["orvalis360"].is_null());
  }
  // a stored run without counts: replaced by newer rows, kept against older ones unless it was ignored
  {
    ordered_json latest = no_runs();
    latest["tarnel_360"] = {{"id_execucao", 7}, {"status", "success"}, {"updated_at", "2026-03-10T11:00:00+00:00"},
                            {"next_allowed_at", "2026-03-11T00:01:00+00:00"}};
    ordered_json counts = ordered_json::object();
    l::quorvel_reconcile_latest_from_client_rows(latest, counts, {row("tarnel_360", "error", "2026-03-10T10:00:00+00:00")}, clock);
    EXPECT_EQ(latest["tarnel_360"]["id_execucao"], 7);
    latest["tarnel_360"]["status"] = "skipped";
    l::quorvel_reconcile_latest_from_client_rows(latest, counts, {row("tarnel_360", "error", "2026-03-10T10:00:00+00:00", "falhou")}, clock);
    EXPECT_EQ(latest["tarnel_360"]["id_execucao"], -2);
    EXPECT_EQ(latest["tarnel_360"]["status"], "error");
    EXPECT_EQ(latest["tarnel_360"]["message"], "falhou");
    EXPECT_EQ(latest["tarnel_360"]["next_allowed_at"], "2026-03-11T00:01:00+00:00");
  }
  // PBF without a stored run is rebuilt from its rows; a stored one is left alone
  {
    ordered_json latest = no_runs();
    ordered_json counts = ordered_json::object();
    const std::vector<ordered_json> rows{row("pbf_saude", "success", "2026-03-10T10:00:00+00:00"),
                                         row("pbf_saude", "error", "2026-03-10T11:00:00+00:00")};
    l::quorvel_apply_pbf_summary_from_rows(latest, counts, rows, clock);
    EXPECT_EQ(latest["pbf_saude"]["id_execucao"], -3);
    EXPECT_EQ(latest["pbf_saude"]["status"], "partial");
    EXPECT_EQ(counts["-3"], (ordered_json{{"success", 1}, {"error", 1}, {"ignored", 0}, {"running", 0}}));
    latest["pbf_saude"] = {{"id_execucao", 17}, {"status", "success"}};
    l::quorvel_apply_pbf_summary_from_rows(latest, counts, rows, clock);
    EXPECT_EQ(latest["pbf_saude"]["status"], "success");
  }
}

// Rows still running or pending whose run's process has ended are shown as
// interrupted; their open report details too, whatever the blanks and
// capitals of the status, with the row's last write as their end. A row's
// age tells nothing: a row silent for hours, or with no readable time, of a
// load that lives stays as it is.
TEST(TrackingReconcile, RowsOfAnEndedProcessShownAsInterrupted) {
  std::vector<ordered_json> rows = {
      {{"status", " Running "},
       {"message", "FAI"},
       {"updated_at", "2026-03-10T11:59:59+00:00"},
       {"finished_at", nullptr},
       {l::ENDED_PROCESS_FIELD, true},
       {"detalhes",
        {{"fai", {{"status", " Running "}, {"finished_at", nullptr}, {"updated_at", "2026-03-10T11:59:00+00:00"}}},
         {"fp", {{"status", "success"}, {"finished_at", "2026-03-10T11:30:00+00:00"}}},
         {"x", 3}}}},
      {{"status", "running"}, {"message", "ainda"}, {"updated_at", "2026-03-10T08:00:00+00:00"}},
      {{"status", "pending"}, {"message", "sem data"}, {"updated_at", ""}, {"started_at", "ontem"},
       {l::ENDED_PROCESS_FIELD, false}},
  };
  l::quorvel_normalize_stale_rows(rows, at_noon());
  EXPECT_EQ(rows[0]["status"], "error");
  EXPECT_EQ(rows[0]["message"], l::ENDED_PROCESS_DISPLAY_MESSAGE);
  EXPECT_EQ(rows[0]["finished_at"], "2026-03-10T11:59:59+00:00");
  EXPECT_EQ(rows[0]["detalhes"]["fai"]["status"], "error");
  EXPECT_EQ(rows[0]["detalhes"]["fai"]["message"], l::ENDED_PROCESS_DISPLAY_MESSAGE);
  EXPECT_EQ(rows[0]["detalhes"]["fai"]["finished_at"], "2026-03-10T11:59:59+00:00");
  EXPECT_EQ(rows[0]["detalhes"]["fp"]["status"], "success");
  EXPECT_EQ(rows[0]["detalhes"]["x"], 3);
  EXPECT_FALSE(rows[0].contains(l::ENDED_PROCESS_FIELD));
  // four hours silent, its load live: still running
  EXPECT_EQ(rows[1]["status"], "running");
  EXPECT_EQ(rows[1]["message"], "ainda");
  // no readable time, its load live: as it is
  EXPECT_EQ(rows[2]["status"], "pending");
  EXPECT_FALSE(rows[2].contains(l::ENDED_PROCESS_FIELD));
}
