// Where the PBF page tells a period's last load stands: a load service's
// run is judged by its process alone, whatever the age of its writes; a
// page-driven load, which has no process to judge, by its pause between
// batches.
#include "pbf/control.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db.hpp"
#include "pbf/schema.hpp"
#include "settings/run_recovery.hpp"
#include "support/ended_load.hpp"
#include "support/own_db.hpp"

namespace quorvel::testing {
namespace {

struct PbfPeriodWorld {
  OwnDatabase own{"qpbfctl"};
  PbfPeriodWorld() {
    own.set_schema_version();
    db::SchemaMigrationScope scope;
    db::cursor(true, [](db::Cursor& cur) { pbf::_pbf_control_ensure(cur); });
  }
  // A load at its first stage, last written `minutes_ago`.
  static void first_stage_written(int minutes_ago) {
    for (const auto& stage : pbf::PBF_MANUAL_STAGE_ORDER()) pbf::_pbf_control_reset("_mun", "202601", stage);
    pbf::_pbf_control_start("_mun", "202601", pbf::PBF_MANUAL_STAGE_ORDER().front());
    db::execute("UPDATE public.pbf_saude_controle SET updated_at = now() - make_interval(mins => $1)", {minutes_ago});
  }
  static std::string shown() { return pbf::pbf_last_load_state("_mun", "202601").value("status", ""); }
};

// The period's stages last written by a load service's PBF run: under way
// while its process lives, even three hours after its last write; ended as
// soon as its process is judged ended (its key free, no sign of life for a
// minute) or its client row closed, even a minute after it. Last written by
// a page between its batches (no run): under way within the pause a page
// takes, ended past it.
TEST(PbfLastLoad, ARunsLoadIsJudgedByItsProcessAndAPagesByItsPause) {
  const struct {
    const char* name;
    bool by_a_run;
    const char* process;  // "lives", "ended", "closed its row"
    int written_minutes_ago;
    const char* shown;
  } cases[] = {
      {"a run whose process lives, silent three hours", true, "lives", 180, "running"},
      {"a run whose process lives, just written", true, "lives", 1, "running"},
      {"a run whose process ended, written a minute ago", true, "ended", 1, "interrompida"},
      {"a run whose client row was closed, written a minute ago", true, "closed its row", 1, "interrompida"},
      {"a page between its batches", false, "", 1, "running"},
      {"a page silent past its pause", false, "", pbf::PBF_LOAD_SILENT_AFTER_MINUTES + 1, "interrompida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PbfPeriodWorld w;
    ASSERT_TRUE(own_database_up_past(settings::PROCESS_SILENT_SECONDS));
    // a live load of another period of the client (its tables the load tracking's)
    RunOfAProcess other_period("pbf_saude", "202502", "_mun", "pbf_saude");
    other_period.silent_for_hours(4);
    std::unique_ptr<RunOfAProcess> run;
    if (c.by_a_run) {
      run = std::make_unique<RunOfAProcess>("pbf_saude", "202601", "_mun", "pbf_saude");
      run->silent_for_hours(4);  // its client row began before the period's writes
      run->signed_seconds_ago(std::string(c.process) == "ended" ? 60 : 0);
      if (std::string(c.process) == "ended") run->end_process();
    }
    w.first_stage_written(c.written_minutes_ago);
    if (std::string(c.process) == "closed its row")
      db::execute("UPDATE public.carga_quorvel_clientes SET status = 'error', finished_at = now() WHERE id_execucao = $1",
                  {run->id});
    EXPECT_EQ(w.shown(), c.shown);
  }
}

// An installation whose load service never ran has none of its tables: a
// page's load is told by its pause alone.
TEST(PbfLastLoad, WithoutTheLoadServicesTablesAPagesLoadIsToldByItsPause) {
  PbfPeriodWorld w;
  w.first_stage_written(1);
  EXPECT_EQ(w.shown(), "running");
  w.first_stage_written(pbf::PBF_LOAD_SILENT_AFTER_MINUTES + 1);
  EXPECT_EQ(w.shown(), "interrompida");
}

}  // namespace
}  // namespace quorvel::testing
