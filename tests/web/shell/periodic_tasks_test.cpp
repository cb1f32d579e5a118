// The periodic task: its first run at once, stopping it during the pause or
// during a long run, and the line of a failed run.
#include <gtest/gtest.h>

#include <atomic>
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
#include "support/outage_lines.hpp"
#include "support/soon.hpp"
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

TEST(WebPeriodicTask, StopDoesNotWaitForALongRun) {
  // Shared with the run, which outlives the test.
  const auto release = std::make_shared<std::atomic<bool>>(false);
  const auto entered = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point stopping;
  {
    main_::PeriodicTask task("teste-longo", std::chrono::hours(1),
                             [release, entered] {
                               *entered = true;
                               while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                             },
                             "falha");
    ASSERT_TRUE(quorvel::testing::comes_true([&] { return entered->load(); }));
    stopping = std::chrono::steady_clock::now();
    task.stop(std::chrono::milliseconds(50));
  }
  // The run never ends by itself: a stop that waited for it would not end.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::minutes(1));
  *release = true;  // the left thread ends by itself
}

}  // namespace
