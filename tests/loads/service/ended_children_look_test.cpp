// The load worker's look at the runs its ended children left open, with the
// own database not answering it (the runs' table held by another session,
// so the look's read waits): one look waits on the database at most its
// 10 s and gives up, so a worker that must go on (its next runner, its stop)
// is never held by a database that does not answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "loads/service/worker.hpp"
#include "support/load_clients.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;

TEST(LoadWorkerLookAtEndedChildren, OneLookWaitsOnADatabaseThatDoesNotAnswerItsBoundAtMost) {
  t::LoadClients own;
  auto holder = quorvel::db::connect();
  holder->exec("LOCK TABLE public.carga_quorvel_execucoes IN ACCESS EXCLUSIVE MODE");
  // a process that has ended (no process has this number: past the largest one)
  std::vector<long> ended{4194304 + 7};
  const auto began = std::chrono::steady_clock::now();
  auto look = std::async(std::launch::async, [&] {
    return l::close_runs_left_by(ended, std::chrono::seconds(1), [] { return true; });
  });
  // without its bound the look waits for as long as the table is held
  const bool ended_in_time = look.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  holder->rollback();
  look.get();
  EXPECT_TRUE(ended_in_time);
  // the server ends the look's statement itself 2 s before that bound
  EXPECT_GE(took, 10 - 2 - 0.5);
  EXPECT_LT(took, 10 + 5.0);
}
