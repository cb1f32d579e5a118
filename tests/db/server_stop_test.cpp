// The stop of a server whose request waits on a task stuck on the own
// database held still (every process of its server stopped): the stop
// tells every wait of the process the end of the handlers' share, so the
// task's wait ends there, and the handler with it, well before the bound
// the task was given; the stop ends by its own end, no step left running,
// and says what it cut.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config/database_file.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/wait_bound.hpp"
#include "platform/http_router.hpp"
#include "platform/http_test_util.hpp"
#include "platform/http_server.hpp"
#include "platform/worker_pool.hpp"
#include "support/log_capture.hpp"
#include "support/own_cluster.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace http = quorvel::http;
using namespace std::chrono_literals;

namespace {

class ServerStopOnASilentDatabase : public ::testing::Test {
protected:
  quorvel::testing::OwnCluster cluster;
  quorvel::testing::ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
  quorvel::testing::OwnDatabase own{"qparadaserv"};
};

TEST_F(ServerStopOnASilentDatabase, ATaskWaitingOnTheSilentOwnDatabaseEndsWithinTheHandlersShare) {
  auto session = db::Connection::open(quorvel::config::database_kwargs());
  session->set_autocommit(true);
  quorvel::worker_pool::Pool tasks(1, "teste-tarefa");
  quorvel::testing::EventCount waiting;
  std::string failure;
  auto app = std::make_shared<http::Application>();
  app->router().get("/report", [&](http::Request&) {
    tasks.call([&] {
      const db::WaitBound bound(20s);  // as a request's own bound gives it
      waiting.add();
      try {
        session->exec("SELECT 1");
      } catch (const db::DbError& e) {
        failure = e.what();
      }
    });
    return http::Response::text("report");
  });
  auto options = quorvel::testing::quick_options();
  options.shutdown_timeout = 300ms;
  options.stop_margin = 4s;  // the handlers' waits end 1 s after the drain, the handlers 2 s after it
  options.stop_bounds_every_wait = true;
  auto server = std::make_unique<http::Server>(app, options);
  server->start();
  cluster.pause();
  std::thread client = quorvel::testing::ask_on_own_thread(server->port(), "/report");
  ASSERT_TRUE(waiting.reaches(1));
  quorvel::testing::LogCapture capture(spdlog::default_logger());
  const auto began = std::chrono::steady_clock::now();
  server->stop();
  const auto took = std::chrono::steady_clock::now() - began;
  capture.stop();
  cluster.resume();
  client.join();
  EXPECT_LT(took, 15s);  // the task's own bound would hold it 20 s
  EXPECT_NE(failure.find("nao respondeu dentro do prazo da espera"), std::string::npos) << failure;
  EXPECT_EQ(capture.entry_starting("error|Encerramento do processo"), "");
  // The stop says what it cut: the task's wait, which it ended.
  const std::string cut = capture.entry_starting("warning|Parada: ");
  EXPECT_NE(cut.find(" espera(s) no banco de dados encerrada(s) no prazo dos pedidos em curso"), std::string::npos)
      << cut;
  // Once the stop is over, the waits of the process have their own bounds again.
  EXPECT_FALSE(db::wait_deadline().has_value());
}

}  // namespace
