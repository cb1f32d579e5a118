// The periodic task: its first run at once, stopping it during the pause or
// during a long run, and the line of a failed run.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <regex>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "db/error.hpp"
#include "db/error_text.hpp"
#include "platform/log.hpp"
#include "support/log_capture.hpp"
#include "support/named_threads.hpp"
#include "support/outage_lines.hpp"
#include "support/soon.hpp"
#include "web/shell/periodic_tasks.hpp"
#include "web/shell/services.hpp"

namespace main_ = quorvel::web;

namespace {

using quorvel::testing::threads_named;

[[gnu::noinline]] void limpa_catalogos() { throw std::runtime_error("catalogo ilegivel"); }
[[gnu::noinline]] void limpa_sem_banco() { throw quorvel::db::DbError("connection refused", "08001"); }

// A failed run writes the task's text with the failure's trace, and the
// loop goes on.
TEST(WebPeriodicTask, AFailedRunIsLoggedWithItsTrace) {
  quorvel::testing::LogCapture capture(quorvel::log::channel(main_::MAIN_LOG));
  {
    main_::PeriodicTask task("teste-falha", std::chrono::milliseconds(1), limpa_catalogos,
                             "Falha na limpeza automatica dos catalogos SIA");
    EXPECT_TRUE(quorvel::testing::comes_true([&] { return task.runs() >= 2; })) << task.runs();
  }
  capture.stop();
  const std::string head = "error|Falha na limpeza automatica dos catalogos SIA";
  const std::string entry = capture.entry(head);
  EXPECT_TRUE(quorvel::testing::failure_line(entry, head, "limpa_catalogos"));
  EXPECT_NE(entry.find("\nstd::runtime_error: catalogo ilegivel"), std::string::npos) << entry;
}

// Runs failed because the own database is away write no line of their own:
// the process's outage notice tells the outage once, with the first
// failure's trace, and its end counts the runs put off meanwhile.
TEST(WebPeriodicTask, RunsFailedByTheOwnDatabaseAwayAreToldOnceByTheOutageNotice) {
  auto& outage = quorvel::db::own_database_outage();
  outage.answered(outage.asking());  // no outage left by another test
  quorvel::testing::LogCapture main_log(quorvel::log::channel(main_::MAIN_LOG));
  quorvel::testing::LogCapture told(spdlog::default_logger());
  std::uint64_t runs = 0;
  {
    main_::PeriodicTask task("teste-fora", std::chrono::milliseconds(1), limpa_sem_banco,
                             "Falha na limpeza automatica dos catalogos SIA");
    EXPECT_TRUE(quorvel::testing::comes_true([&] { return task.runs() >= 3; })) << task.runs();
    task.stop();
    runs = task.runs();
  }
  ASSERT_GE(runs, 3u);
  outage.answered(outage.asking());
  main_log.stop();
  told.stop();
  EXPECT_EQ(main_log.entries(), std::vector<std::string>{});
  const auto entries = told.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(quorvel::testing::failure_line(
      entries[0],
      std::string("error|") + quorvel::testing::OUTAGE_BEGUN +
          " (confira se o servidor do banco de dados esta ligado). Primeira falha: connection refused",
      "limpa_sem_banco"))
      << entries[0];
  EXPECT_TRUE(std::regex_match(
      entries[1], std::regex("info\\|Banco de dados do Quorvel APS de volta apos [0-9]+ s fora do ar: " +
                             std::to_string(runs) + " passo\\(s\\) de tarefas em segundo plano adiado\\(s\\)\\.")))
      << entries[1];
}

// A clean-up pass that some clients failed is one warning on the main log
// with their number; a pass without failures writes nothing.
TEST(WebPeriodicTask, CatalogueFailuresAreOneWarningOnTheMainLog) {
  for (const auto& [falhas, expected] : std::vector<std::pair<int, std::vector<std::string>>>{
           {0, {}}, {2, {"warning|Limpeza de catalogos SIA com falhas: 2"}}}) {
    main_::services().limpar_catalogos = [falhas = falhas] { return nlohmann::ordered_json{{"clientes", 3}, {"falhas", falhas}}; };
    quorvel::testing::LogCapture capture(quorvel::log::channel(main_::MAIN_LOG));
    main_::maintain_sia_catalogs();
    capture.stop();
    EXPECT_EQ(capture.entries(), expected) << falhas;
  }
  main_::services().limpar_catalogos = nullptr;
}

TEST(WebPeriodicTask, RunsAtOnceAndStopsDuringThePause) {
  std::atomic<int> runs{0};
  std::chrono::steady_clock::time_point stopping;
  {
    main_::PeriodicTask task("teste", std::chrono::hours(1), [&] { ++runs; }, "falha");
    EXPECT_TRUE(quorvel::testing::comes_true([&] { return runs > 0; }));
    EXPECT_EQ(runs, 1);
    stopping = std::chrono::steady_clock::now();
  }
  // The stop does not sit out the hour's pause.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::minutes(1));
}

// A stop waits for the run in progress, however long: when it returns the
// run has finished and no thread of the task is left. The run here goes on
// for longer than a stop once waited before leaving it behind.
TEST(WebPeriodicTask, StopWaitsForTheRunInProgressAndLeavesNoThread) {
  std::atomic<bool> entered{false}, asked{false}, finished{false};
  main_::PeriodicTask task("teste-junta", std::chrono::hours(1),
                           [&] {
                             entered = true;
                             // The run sees the stop asked, and still takes a while to end.
                             while (!main_::periodic_stop_requested()) std::this_thread::yield();
                             asked = true;
                             std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                             finished = true;
                           },
                           "falha");
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return entered.load() && threads_named("teste-junta") == 1; }));
  EXPECT_FALSE(main_::periodic_stop_requested());  // not on a task's thread
  task.stop();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(finished);
  EXPECT_EQ(threads_named("teste-junta"), 0);
  EXPECT_EQ(task.runs(), 1u);
  task.stop();  // a second stop finds nothing to do
}

// A task stopped (and dropped) from its own work does not wait for itself:
// the work goes on to its end and the thread ends by itself right after.
TEST(WebPeriodicTask, ATaskStoppedFromItsOwnWorkEndsAfterThatRun) {
  std::mutex m;
  std::unique_ptr<main_::PeriodicTask> slot;
  std::atomic<int> runs{0};
  std::atomic<bool> returned{false}, asked{false};
  std::atomic<bool> go{false};
  main_::start_periodic(slot, m,
                        std::make_unique<main_::PeriodicTask>("teste-propria", std::chrono::milliseconds(1),
                                                              [&] {
                                                                while (!go) std::this_thread::yield();
                                                                ++runs;
                                                                main_::stop_periodic(slot, m);
                                                                asked = main_::periodic_stop_requested();
                                                                returned = true;
                                                              },
                                                              "falha"));
  go = true;
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return returned.load(); }));
  EXPECT_TRUE(asked);
  EXPECT_TRUE(quorvel::testing::comes_true([&] { return threads_named("teste-propria") == 0; }));
  EXPECT_EQ(runs, 1);  // no run after the stop
  std::lock_guard lock(m);
  EXPECT_EQ(slot, nullptr);
}

}  // namespace
