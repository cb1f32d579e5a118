// The periodic task: its first run at once, stopping it during the pause or
// during a long run, and the line of a failed run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
#include "support/outage_lines.hpp"
#include "web/shell/periodic_tasks.hpp"
#include "web/shell/services.hpp"

namespace main_ = quorvel::web;

namespace {

[[gnu::noinline]] void limpa_catalogos() { throw std::runtime_error("catalogo ilegivel"); }
[[gnu::noinline]] void limpa_sem_banco() { throw quorvel::db::DbError("connection refused", "08001"); }

// A failed run writes the task's text with the failure's trace, and the
// loop goes on.
TEST(WebPeriodicTask, AFailedRunIsLoggedWithItsTrace) {
  quorvel::testing::LogCapture capture(quorvel::log::channel(main_::MAIN_LOG));
  {
    main_::PeriodicTask task("teste-falha", std::chrono::milliseconds(1), limpa_catalogos,
                             "Falha na limpeza automatica dos catalogos SIA");
    for (int i = 0; i < 400 && task.runs() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(task.runs(), 2u);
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
    for (int i = 0; i < 400 && task.runs() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
  auto started = std::chrono::steady_clock::now();
  {
    main_::PeriodicTask task("teste", std::chrono::hours(1), [&] { ++runs; }, "falha");
    for (int i = 0; i < 200 && runs == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(runs, 1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(WebPeriodicTask, StopDoesNotWaitForALongRun) {
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  auto started = std::chrono::steady_clock::now();
  {
    main_::PeriodicTask task("teste-longo", std::chrono::hours(1),
                             [&] {
                               entered = true;
                               while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                             },
                             "falha");
    for (int i = 0; i < 200 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    task.stop(std::chrono::milliseconds(50));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  release = true;  // the left thread ends by itself
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
