// The active-allocation pass with a fake per-client load: outcome table,
// silent early ends, the busy own lock and the cap after the attempt filter.
#include "loads/runners/lotacoes_pass.hpp"

#include <gtest/gtest.h>

#include "loads/runners/bookkeeping.hpp"
#include "loads/scheduler/locks.hpp"
#include "loads/scheduler/state_file.hpp"
#include "runner_clients.hpp"
#include "support/load_side.hpp"
#include "support/pg_test.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
using nlohmann::ordered_json;

namespace {

// Runs the pass against a real database, a temporary folder and a clock the tests move, while a
// fake loader stands in for the load of each client. A test adds clients, calls run_lotacoes_pass
// with pass() and hooks(), then checks the return value, the run rows, the state file, `loaded`
// and `pauses`. Passes started from one PassWorld share a state file, so the attempts of one are
// known to the next. The hooks capture this object and must not be called once it is gone.
struct PassWorld {
  t::RunnerClients db;
  t::TempFolder tmp;
  t::ScopedEnv global{"QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE", nullptr};
  t::MovableClock time;
  std::vector<std::string> loaded;
  int pauses = 0;
  PassWorld() {
    ::setenv("QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE", tmp.file("carga_execution.lock").c_str(), 1);
    // 05:00 UTC lies inside the 00:00-06:00 window and after the 00:01 daily start, so a pass goes
    // through unless a test moves the clock.
    time.set(2026, 3, 10, 5, 0);
  }
  l::LotacoesPass pass() const {
    l::LotacoesPass p;
    p.state_file = tmp.file("lot.state.json");
    p.lock_file = tmp.file("lot.lock");
    p.execution_window = "00:00-06:00";
    p.daily_start_time = "00:01";
    p.client_sleep = 5;
    return p;
  }
  // "_ok" bases load, "_none" decline, the others fail leaving an empty message.
  l::LotacoesHooks hooks() {
    l::LotacoesHooks h;
    h.clock = time.clock();
    h.sleep = [this](double) { ++pauses; };
    h.load = [this](long long run_id, const l::ManualClient& c) -> std::optional<bool> {
      loaded.push_back(c.base);
      // Declining returns before anything is written for the client, and the pass counts it as
      // ignored, not as an error.
      if (c.base.rfind("_none", 0) == 0) return std::nullopt;
      const bool ok = c.base.rfind("_ok", 0) == 0;
      l::manual_client_finish(run_id, "lotacoes_ativas", c.base, c.nome, ok ? "success" : "error", "");
      return ok;
    };
    return h;
  }
  ordered_json runs() const {
    return db.rows("SELECT tarefa, status, message FROM public.carga_quorvel_execucoes ORDER BY id_execucao");
  }
};

}  // namespace

TEST(LotacoesPass, OutcomeOfARunAndTheStateItLeaves) {
  // The run row and the state file grade the same pass differently. One failure is enough for
  // result 1 and state "error", even where another client's success makes the run "partial".
  // Declined clients leave the result at 0, and when there is nothing else the run is "skipped"
  // but the state "partial".
  struct Case {
    std::vector<std::string> bases;
    int result;
    std::string run_status, state_status, message;
  } cases[] = {
      {{"ok1", "ruim"}, 1, "partial", "error", "Lotações ativas: 1 sucesso(s), 1 erro(s)."},
      {{"ruim"}, 1, "error", "error", "Lotações ativas: 0 sucesso(s), 1 erro(s)."},
      {{"ok1", "none1"}, 0, "partial", "partial", "Lotações ativas: 1 sucesso(s), 1 ignorado(s)."},
      {{"none1"}, 0, "skipped", "partial", "Lotações ativas: 0 sucesso(s), 1 ignorado(s)."},
      {{"ok1", "ok2"}, 0, "success", "success", "Lotações ativas atualizadas."},
  };
  for (const auto& c : cases) {
    PassWorld w;
    for (const auto& b : c.bases) w.db.client(b, b);
    EXPECT_EQ(l::run_lotacoes_pass(w.pass(), w.hooks()), c.result) << c.message;
    const auto runs = w.runs();
    ASSERT_EQ(runs.size(), 1u) << c.message;
    EXPECT_EQ(runs[0]["status"], c.run_status) << c.message;
    EXPECT_EQ(runs[0]["message"], c.message);
    auto state = l::load_scheduler_state(w.pass().state_file);
    EXPECT_EQ(state["last_status"], c.state_status) << c.message;
    EXPECT_EQ(state["last_message"], c.message);
    // The pause falls between clients and not after the last: two clients give 1, a single one
    // gives 0. A declined client counts here too.
    EXPECT_EQ(w.pauses, static_cast<int>(c.bases.size()) - 1) << c.message;
    if (c.bases.back() == "ruim") {
      EXPECT_EQ(state["window_clients"]["ruim"]["message"], "Falha na carga de lotações ativas.");
    }
  }
}

TEST(LotacoesPass, SilentEndsAndTheBusyOwnLock) {
  PassWorld w;
  w.db.client("ok1", "A");
  w.db.client("ok2", "B");
  w.db.client("ok3", "C");
  {
    // Held until the end of this block, so the passes further down find the lock free.
    auto held = l::acquire_single_instance_lock(w.pass().lock_file);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(l::run_lotacoes_pass(w.pass(), w.hooks()), l::CARGA_BUSY_EXIT_CODE);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  w.time.set(2026, 3, 10, 7, 0);  // outside the window
  EXPECT_EQ(l::run_lotacoes_pass(w.pass(), w.hooks()), 0);
  EXPECT_TRUE(w.runs().empty());
  EXPECT_FALSE(std::filesystem::exists(w.pass().state_file));

  // the cap comes after the attempt filter: two passes take A+B, then C
  w.time.set(2026, 3, 10, 5, 0);
  auto capped = w.pass();
  capped.max_clients = 2;
  // Forcing does not bring back clients already tried, as the third pass below shows.
  capped.force = true;
  EXPECT_EQ(l::run_lotacoes_pass(capped, w.hooks()), 0);
  // With the cap applied first, this pass would pick A and B again, drop both as tried and not
  // reach C.
  EXPECT_EQ(l::run_lotacoes_pass(capped, w.hooks()), 0);
  EXPECT_EQ(w.loaded, (std::vector<std::string>{"_ok1", "_ok2", "_ok3"}));
  // every client tried in this occurrence: nothing registered (the second
  // run's start cleared the first, finished one)
  const auto before = w.runs();
  EXPECT_EQ(l::run_lotacoes_pass(capped, w.hooks()), 0);
  EXPECT_EQ(w.runs(), before);
  EXPECT_EQ(before.size(), 1u);
}
