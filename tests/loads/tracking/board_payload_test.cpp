// The manual-load block of the load board: a block check that cannot read
// the run tables neither blocks manual loads nor stays silent: it answers
// "not blocked" and writes one error line to the routes' log.
#include "loads/tracking/board_payload.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "platform/log.hpp"
#include "support/load_clients.hpp"
#include "support/log_capture.hpp"
#include "support/own_database_away.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;

TEST(TrackingBlock, UnreadableRunTablesBlockNothingAndAreLogged) {
  t::LoadClients w;
  w.own.exec("ALTER TABLE public.carga_quorvel_clientes RENAME TO carga_quorvel_clientes_fora");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto logger = quorvel::log::channel("app.routes");
  logger->sinks().push_back(sink);
  const l::ManualBlock block = l::quorvel_manual_block_state();
  logger->sinks().pop_back();
  EXPECT_FALSE(block.blocked);
  EXPECT_EQ(block.message, "");
  const auto lines = sink->last_raw();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  const std::string text(lines[0].payload.data(), lines[0].payload.size());
  EXPECT_TRUE(t::failure_line(text, "Falha ao verificar bloqueio por carga em andamento.", "db::Connection::"));
}

// A check put off because the own database is away blocks nothing and
// writes no line of its own: the process's outage notice tells the outage
// once and counts each check put off.
TEST(TrackingBlock, ACheckWhileTheOwnDatabaseIsAwayIsToldByTheOutageNotice) {
  t::LoadClients w;
  t::LogCapture routes(quorvel::log::channel("app.routes"));
  t::LogCapture told(spdlog::default_logger());
  {
    t::OwnDatabaseAway away;
    for (int check = 0; check < 3; ++check) EXPECT_FALSE(l::quorvel_manual_block_state().blocked);
  }
  EXPECT_EQ(routes.entries(), std::vector<std::string>{});
  EXPECT_TRUE(t::told_passes_put_off(told.entries(), 3));
}
