#include "indicators/engine/load_request.hpp"

#include <gtest/gtest.h>

#include "indicators/engine/load_end.hpp"
#include "indicators/engine/update_control.hpp"
#include "db/query.hpp"
#include "settings/run_recovery.hpp"
#include "support/ended_load.hpp"
#include "support/engine_world.hpp"

namespace o = quorvel::indicators;
using quorvel::testing::EngineWorld;
using quorvel::testing::RunOfAProcess;
using quorvel::testing::ScopedEnv;

// Whether a report's load is in progress, as the first page of another load
// and the board's intake judge it: a control "running" of a run's load holds
// its report only while that load lives, however long it has been silent.
// Under a run's key, while that run is open and its process lives; under no
// run's key, while the run that began it (its client row loading the report)
// is not judged ended. A control no run began (a page-driven load, with no
// process to judge) holds while written within the stale bound. The pages
// show it under way by the same judgement.
TEST(LoadInProgress, ARunningControlHoldsItsReportAndShowsUnderWayOnlyWhileItsLoadLives) {
  ScopedEnv mode("ORVALIS_APP_MODE", nullptr);
  EngineWorld world;
  ASSERT_TRUE(quorvel::testing::own_database_up_past_the_grace());
  RunOfAProcess live("orvalis360", "Q2.2025", "_mun", "cad_acomp");
  RunOfAProcess closed("orvalis360", "Q2.2025", "_mun", "c1_mais_acesso");
  world.own_exec("UPDATE public.carga_quorvel_execucoes SET status = 'error', finished_at = now() "
                 "WHERE id_execucao = " + std::to_string(closed.id));
  RunOfAProcess ended("orvalis360", "Q2.2025", "_mun", "c4_diabetes");
  ended.end_process();
  const struct Case {
    const char* name;
    const char* report;   // each run above has a client row loading one report
    std::string owner;    // the control's key (carga_dona), "" for none
    const char* written;  // its last write
    bool held;
    bool shown_running;
  } cases[] = {
      {"under the key of a live run", "cad_acomp", o::new_load_key(live.id), "now()", true, true},
      {"under the key of a run closed since", "c1_mais_acesso", o::new_load_key(closed.id), "now()", false, false},
      {"under the key of a run whose process ended", "c4_diabetes", o::new_load_key(ended.id), "now()", false, false},
      {"under the key of a run removed since", "cad_acomp", o::new_load_key(live.id + ended.id + closed.id), "now()",
       false, false},
      {"under the key of a live run, silent for three hours", "cad_acomp", o::new_load_key(live.id),
       "now() - interval '3 hours'", true, true},
      {"under a key of no run, begun by a live run", "cad_acomp", o::new_load_key(), "now()", true, true},
      {"under no key, begun by a live run", "cad_acomp", "", "now()", true, true},
      {"under no key, begun by a run whose process ended", "c4_diabetes", "", "now()", false, false},
      {"under no key, begun by no run", "c2_cuidado_infantil", "", "now()", true, true},
      // a page-driven load has no process to judge: silent past the stale bound it holds nothing
      {"under no key, begun by no run, silent for three hours", "c2_cuidado_infantil", "",
       "now() - interval '3 hours'", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.own_exec("DELETE FROM orvalis_360_controle");
    world.own_exec(std::string("INSERT INTO orvalis_360_controle (base, painel, report, quadrimestre, status, "
                               "started_at, rows_processed, message, updated_at, carga_dona) VALUES ('_mun', "
                               "'orvalis_360', '") +
                   c.report + "', 'Q2.2025', 'running', now() - interval '30 seconds', 40, 'Atualizacao iniciada', " +
                   c.written + ", NULLIF('" + c.owner + "', ''))");
    o::LocalConnection local(0);
    EXPECT_EQ(o::load_in_progress(local.cur(), "_mun", "orvalis_360", c.report), c.held);
    EXPECT_EQ(o::load_under_way(local.cur(), "_mun", "orvalis_360", c.report), c.held);
    const o::Control shown = o::get_shown_update_control(local.cur(), "_mun", "orvalis_360", c.report, "Q2.2025");
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ((*shown)["status"], c.shown_running ? "running" : "error");
    local.rollback();
  }
}

// A load page's own connection, of a load that names its run, holds that
// run's page lock while it lives (the run's process is told live by it when
// its key's session is gone); a connection of no load, or of a load of no
// recorded run, holds none; the connection given back holds it no more.
TEST(LoadPageConnection, HoldsItsRunsPageLockWhileItLives) {
  ScopedEnv mode("ORVALIS_APP_MODE", nullptr);
  EngineWorld world;
  RunOfAProcess run("orvalis360", "Q2.2025", "_mun", "cad_acomp");
  auto held = [&] {
    return quorvel::db::fetch_one_alone(
               "SELECT count(*)::int AS n FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1 "
               "AND ((classid::BIGINT << 32) | objid::BIGINT) = $1 "
               // this world's own database: another test's run of the same number elsewhere on the server is not its
               "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
               {quorvel::settings::run_page_lock_key(run.id)})
        ->at("n")
        .get<int>();
  };
  {
    o::LocalConnection none(0);
    o::LocalConnection unrecorded(0, o::new_load_key());
    EXPECT_EQ(held(), 0);
    o::LocalConnection page(0, o::new_load_key(run.id));
    o::LocalConnection second_page(0, o::new_load_key(run.id));
    EXPECT_EQ(held(), 2);
  }
  EXPECT_EQ(held(), 0);
}
