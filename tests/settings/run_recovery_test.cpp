// The one judgement of whether a load's process has ended, as the pages read
// it and as the start-up recovery closes by it, on a real own database.
#include "settings/run_recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/ended_load.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace qs = quorvel::settings;
namespace qt = quorvel::testing;
namespace db = quorvel::db;

namespace {

bool judged_ended(long long id) {
  const auto row = db::fetch_one("SELECT " + qs::ended_run_sql("e") +
                                     " AS ended FROM public.carga_quorvel_execucoes AS e WHERE e.id_execucao = $1",
                                 {id});
  return row && row->at("ended") == true;
}

struct FreeKeyGrace {
  FreeKeyGrace() { qs::detail::set_free_key_grace(std::chrono::milliseconds(100)); }
  ~FreeKeyGrace() { qs::detail::set_free_key_grace(std::chrono::seconds(5)); }
};

}  // namespace

// Runs silent for a minute, each of a process in one state. A free key is an
// ended process only when that process gave no sign of life for the bound (a
// key whose session the server just ended is free for a moment while its
// process lives and signs); a process of old, which records no sign, is
// judged by its free key as before. The recovery closes by the same
// judgement: a process that signed a moment ago is closed only once its
// silence has lasted the bound.
TEST(RunEndJudgement, AFreeKeyIsAnEndedProcessOnlyOnceItsProcessIsSilentPastTheBound) {
  qt::OwnDatabase own{"qjudge"};
  own.set_schema_version();
  ASSERT_TRUE(qt::own_database_up_past(qs::PROCESS_SILENT_SECONDS));
  const struct {
    const char* what;
    bool key_free;
    int signed_ago;  // -1: no sign recorded
    bool ended;
  } cases[] = {
      {"a process of old gone (key free, no sign)", true, -1, true},
      {"a process of old alive (key held, no sign)", false, -1, false},
      {"a live process whose key session the server ended (key free, signed 2 s ago)", true, 2, false},
      {"a process gone (key free, silent a minute)", true, 60, true},
      {"a process that holds its key but is late to sign", false, 60, false},
  };
  std::vector<std::unique_ptr<qt::RunOfAProcess>> runs;
  for (const auto& c : cases) {
    runs.push_back(std::make_unique<qt::RunOfAProcess>("orvalis360", "Q1.2026", "_mun", "c1_mais_acesso"));
    if (c.signed_ago >= 0) runs.back()->signed_seconds_ago(c.signed_ago);
    if (c.key_free) runs.back()->end_process();
  }
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(judged_ended(runs[i]->id), cases[i].ended) << cases[i].what;

  FreeKeyGrace grace;
  const auto closed = qs::finalize_interrupted_quorvel_runs(
      [](db::Connection&, long long, const std::string&) { return qs::RunLeftClosed{}; });
  // the two judged ended, and the one that signed 2 s ago and never again
  EXPECT_EQ(closed["executions"], 3) << closed.dump();
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto row = db::fetch_one(
        "SELECT e.status, EXTRACT(EPOCH FROM e.finished_at - s.visto_em) AS silent_for FROM "
        "public.carga_quorvel_execucoes AS e LEFT JOIN public." + std::string(qs::PROCESS_SIGNS_TABLE) +
            " AS s ON s.instancia = e.instancia WHERE e.id_execucao = $1",
        {runs[i]->id});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->at("status"), cases[i].key_free ? "error" : "running") << cases[i].what;
    if (cases[i].key_free && cases[i].signed_ago >= 0) {
      EXPECT_GE(row->at("silent_for").get<double>(), qs::PROCESS_SILENT_SECONDS) << cases[i].what;
    }
  }
}
