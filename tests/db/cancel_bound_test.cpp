// The cancels of statements whose callers left, while the server's main
// process does not answer (its sessions go on; a cancel request is taken by
// the kernel and never answered): they are sent on a bounded set of
// threads, never one thread per cancel, and those threads are gone once the
// server answers again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/database_file.hpp"
#include "db/cancel_sender.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/wait_bound.hpp"
#include "platform/caller_watch.hpp"
#include "support/own_cluster.hpp"
#include "support/own_db.hpp"
#include "support/soon.hpp"

namespace db = quorvel::db;
using namespace std::chrono_literals;

namespace {

std::size_t threads_now() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class CancelsOnASilentServer : public ::testing::Test {
protected:
  quorvel::testing::OwnCluster cluster;
  quorvel::testing::ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
  quorvel::testing::OwnDatabase own{"qcancela"};
};

TEST_F(CancelsOnASilentServer, ManyCancelsHoldNoMoreThanTheServersShareOfTheCancelThreads) {
  constexpr int kStatements = 24;
  auto watch = db::Connection::open(quorvel::config::database_kwargs());
  watch->set_autocommit(true);
  std::vector<std::unique_ptr<db::Connection>> sessions;
  for (int i = 0; i < kStatements; ++i)
    sessions.push_back(db::Connection::open(quorvel::config::database_kwargs(), db::Origin::pec));
  const std::size_t before = threads_now();
  cluster.pause_main();
  std::vector<std::shared_ptr<quorvel::platform::CallerWatch>> callers;
  std::vector<std::thread> running;
  for (int i = 0; i < kStatements; ++i) {
    callers.push_back(std::make_shared<quorvel::platform::CallerWatch>());
    running.emplace_back([&session = *sessions[i], caller = callers.back()] {
      const quorvel::platform::CallerScope scope(caller);
      const db::WaitBound bound(12s);  // the server ends it about 10 s in
      try {
        session.exec("SELECT pg_sleep(60)");
      } catch (const db::DbError&) {
        // cut by its bound
      }
    });
  }
  const auto sleeping = [&] {
    return watch->exec_text("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(60)' AND state = 'active'")
        .text(0, 0);
  };
  EXPECT_TRUE(quorvel::testing::comes_true([&] { return sleeping() == std::to_string(kStatements); }, 60s, 20ms))
      << sleeping();
  for (auto& caller : callers) caller->leave();
  for (auto& t : running) t.join();
  // Every statement ended; what is left of them is the cancels the server holds.
  EXPECT_LE(threads_now(), before + db::CANCEL_THREADS_PER_SERVER) << threads_now() - before;
  cluster.resume();
  EXPECT_TRUE(quorvel::testing::comes_true([] { return db::cancel_threads() == 0; }, 60s, 20ms))
      << db::cancel_threads();
  EXPECT_EQ(db::cancels_waiting(), 0u);
}

}  // namespace
