// The load service's stop, as installed (bin/quorvel-carga), against its own
// bounds: with its own database held still (every process of its server
// stopped) the stop ends by its own waits within QUORVEL_BUILD_CARGA_STOP_SECONDS
// (the loads' share, then the close's), well inside what scripts/run gives it;
// and a stop whose steps cannot end in time is ended at that bound by the
// process's own watch, with the line saying what it left.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <functional>
#include <string>

#include "db/error_text.hpp"
#include "loads/scheduler/locks.hpp"
#include "loads/service/route_bound.hpp"
#include "loads/service/process.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "support/frozen_thread.hpp"
#include "support/installed_load_service.hpp"
#include "support/load_clients.hpp"
#include "support/load_side.hpp"
#include "support/outage_lines.hpp"
#include "support/own_cluster.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSecret = "segredo-de-teste";
constexpr const char* kCut = "Servico de cargas parando: a parada passou de ";

// The service (no worker) on its own server with the client "alfa", its
// stop's bound `stop_seconds`, and a load of the client under way: queued
// behind another load, whose lock the test holds.
class LoadServiceOnAHeldServer : public ::testing::Test {
protected:
  void start(int stop_seconds) {
    own.add("alfa", "Alfa", true, true);
    l::SpawnOptions o = t::installed_load_service(tmp, port, kSecret, tmp.file("service.log"));
    o.env["QUORVEL_BUILD_CARGA_STOP_SECONDS"] = std::to_string(stop_seconds);
    pid = l::spawn_process(o);
    ::close(o.output_fd);
    ASSERT_TRUE(t::load_service_answers(port)) << log();
    ASSERT_TRUE(t::eventually([&] { return log().find("gendador automatico de cargas") != std::string::npos; }))
        << log();
    other = l::acquire_carga_execution_lock(tmp.path());
    quorvel::http_client::Request req =
        t::load_service_post(port, "/quorvel/lotacoes-ativas-manual", R"({"base": "alfa"})", kSecret);
    req.timeout = std::chrono::seconds(60);
    const auto res = quorvel::http_client::send(req);
    ASSERT_EQ(res.status, 200) << res.body;
    ASSERT_GT(quorvel::json::parse_or_discarded(res.body).value("id_execucao", 0LL), 0) << res.body;
  }
  void TearDown() override {
    cluster.resume();
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      l::wait_for(pid, std::chrono::seconds(10));
    }
  }
  // SIGTERM; the seconds until the service has left (or the wait's end).
  double stopped_within(std::chrono::seconds wait, const std::function<void()>& meanwhile = {}) {
    const auto asked = Clock::now();
    ::kill(pid, SIGTERM);
    if (meanwhile) meanwhile();
    const l::ExitStatus st = l::wait_for(pid, wait);
    reaped = !st.timed_out;
    return std::chrono::duration<double>(Clock::now() - asked).count();
  }
  std::string log() const { return t::read_text(tmp.file("service.log")); }

  t::OwnCluster cluster;
  t::ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
  t::LoadClients own;
  t::TempFolder tmp;
  int port = t::free_port();
  pid_t pid = 0;
  bool reaped = false;
  l::LockHandle other;
};

}  // namespace

// The own database held still when the service is stopped with a load of
// its own open: the loads get their share of the 12 s, the close of what they
// left the last 5 s, its waits ending a second before the bound; so the
// service leaves by its own waits within the 12 s (and a margin, inside the
// 17 s scripts/run gives it), saying that what it could not close is left to
// the next start, never cut by its watch.
TEST_F(LoadServiceOnAHeldServer, AStopItsDatabaseDoesNotAnswerEndsByItsOwnWaitsWithinItsBound) {
  start(12);
  cluster.pause();
  const double took = stopped_within(std::chrono::seconds(60));
  ASSERT_TRUE(reaped) << log();
  EXPECT_LT(took, 12 + 4.0) << log();
  EXPECT_NE(log().find("ficam para a recuperacao do proximo inicio do servico de cargas."), std::string::npos) << log();
  EXPECT_EQ(log().find(kCut), std::string::npos) << log();
  EXPECT_NE(log().find("Servico de cargas parado."), std::string::npos) << log();
}

// A stop whose steps cannot end in time (the thread that runs them held
// still, while the close waits on the database held still): the service's
// own watch ends it at its bound (4 s here) with the line saying what it
// left and who closes it.
TEST_F(LoadServiceOnAHeldServer, AStopThatCannotEndInTimeIsEndedAtItsBoundWithItsLine) {
  start(4);
  cluster.pause();
  std::unique_ptr<t::FrozenThread> held;
  const double took = stopped_within(std::chrono::seconds(60), [&] {
    // once the stop has begun: its main thread held where it waits (not in a write of the log)
    ASSERT_TRUE(t::eventually([&] { return log().find("Servico de cargas parando: novas cargas") != std::string::npos; },
                              std::chrono::seconds(3)))
        << log();
    held = t::hold_while_waiting(pid, pid);
  });
  ASSERT_TRUE(held) << "the stop's thread could not be held (ptrace)\n" << log();
  held.reset();
  ASSERT_TRUE(reaped) << log();
  EXPECT_NE(log().find(std::string(kCut) + "4 s ("), std::string::npos) << log();
  EXPECT_NE(log().find("ficam para a recuperacao do proximo inicio do servico de cargas."), std::string::npos) << log();
  EXPECT_EQ(log().find("Servico de cargas parado."), std::string::npos) << log();
  EXPECT_GE(took, 4.0) << log();
  EXPECT_LT(took, 4 + 3.0) << log();
}

// The own database held still under the service: the first manual load
// asked meets the silence within its bound and the outage is told; once the
// process's pool knows it (its own look meets it too, a second or two
// later) every manual route is answered at once in the outage's words, as
// a load page is, well inside the 15 s each would wait for the database
// again otherwise, round after round.
TEST_F(LoadServiceOnAHeldServer, AKnownOutageOfItsDatabaseIsAnsweredAtOnceByEveryManualRoute) {
  start(12);
  cluster.pause();
  const auto ask = [&](const std::string& path, const std::string& body, const std::string& wait_ms) {
    quorvel::http_client::Request req = t::load_service_post(port, path, body, kSecret);
    req.headers.emplace_back(std::string(l::CALLER_WAIT_HEADER), wait_ms);
    req.timeout = std::chrono::seconds(60);
    const auto began = Clock::now();
    const auto res = quorvel::http_client::send(req);
    return std::pair{res, std::chrono::duration<double>(Clock::now() - began).count()};
  };
  const auto first = ask("/quorvel/lotacoes-ativas-manual", R"({"base": "alfa"})", "6000").first;
  EXPECT_EQ(first.status, 503) << first.body;
  ASSERT_TRUE(t::eventually([&] { return log().find(t::OUTAGE_BEGUN) != std::string::npos; })) << log();
  const struct {
    const char* path;
    const char* body;
  } routes[] = {
      {"/quorvel/pbf-manual", R"({"base": "alfa", "vigencia": "2026-01"})"},
      {"/quorvel/producao-manual", R"({"base": "alfa"})"},
      {"/quorvel/lotacoes-ativas-manual", R"({"base": "alfa"})"},
  };
  // One round: every route answered in the outage's words; whether each
  // was told without waiting for the database again.
  std::string told;
  const auto round = [&] {
    bool at_once = true;
    for (const auto& r : routes) {
      const auto [res, took] = ask(r.path, r.body, "60000");
      EXPECT_EQ(res.status, 503) << r.path << " " << res.body;
      EXPECT_EQ(quorvel::json::parse_or_discarded(res.body).value("message", ""),
                quorvel::db::BANCO_PROPRIO_INACESSIVEL)
          << r.path << " " << res.body;
      if (took >= 5.0) {
        at_once = false;
        told += std::string(r.path) + " waited " + std::to_string(took) + " s\n";
      }
    }
    return at_once;
  };
  ASSERT_TRUE(t::eventually(round, std::chrono::seconds(90))) << told << log();
  told.clear();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(round()) << told;
}
