// The waits of the load service's own routes and of the web's call to it:
// the service's routes (the manual loads' queueing) wait on the database
// within their bound, shorter still when the caller says it waits less; a
// load page keeps its page's own bound; the web's call to the service ends a
// moment before the request that makes it, and tells the service its wait
// and the moment it gives up: a service that reads the call past that moment
// (held up, frozen) begins nothing of it, and the person is told that the
// load may still start, never that it was refused.
#include "loads/service/route_bound.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "db/wait_bound.hpp"
#include "indicators/engine/carga_token.hpp"
#include "loads/service/load_service.hpp"
#include "loads/tracking/board_routes.hpp"
#include "support/engine_world.hpp"
#include "support/installed_load_service.hpp"
#include "support/load_service_client.hpp"
#include "support/loopback_fake.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// The installation's secret of these tests.
constexpr const char* TEST_SECRET = "segredo-de-teste";

TEST(LoadServiceRouteBound, EachRouteWaitsWithinItsBoundAndItsCallersWord) {
  ScopedEnv secret{"QUORVEL_V2_SECRET_KEY", TEST_SECRET};
  // The service's own application; a layer inside all of its own reads the
  // bound they set and answers before any route's work.
  std::shared_ptr<http::Application> app = loads::build_carga_app("127.0.0.1");
  std::optional<db::WaitClock::duration> left;
  app->use([&](http::Request&, const http::Next&) {
    left = db::wait_left();
    return http::Response::json({{"status", true}});
  });
  const auto call = [&](const std::string& path, std::optional<std::string> caller_wait) {
    http::Request req;
    req.method = "POST";
    req.target = path;
    req.headers.add(std::string(indicators::CARGA_TOKEN_HEADER), indicators::carga_service_token());
    if (caller_wait) req.headers.add(std::string(loads::CALLER_WAIT_HEADER), *caller_wait);
    req.parse_target_and_cookies();
    left.reset();
    (void)app->handle(req);
    return left;
  };
  const struct {
    std::optional<std::string> caller_wait;
    std::chrono::milliseconds most;
  } cases[] = {
      {std::nullopt, loads::SERVICE_ROUTE_WAIT},  // no word from the caller
      {"60000", loads::SERVICE_ROUTE_WAIT},       // a caller that waits longer
      {"10000", 9500ms},                          // half a second before the caller gives up
      {"1000", 750ms},                            // a quarter of a short wait
      {"dez", loads::SERVICE_ROUTE_WAIT},         // no number
  };
  for (const auto& c : cases) {
    const auto got = call("/quorvel/pbf-manual", c.caller_wait);
    ASSERT_TRUE(got.has_value()) << "the service's routes run without a bound " << c.caller_wait.value_or("-");
    EXPECT_LE(*got, c.most) << c.caller_wait.value_or("-");
    EXPECT_GT(*got, c.most - 1s) << c.caller_wait.value_or("-");
  }
  // A load page keeps the bound its page is sent with.
  EXPECT_FALSE(call("/orvalis360/carga-agendada", "1000").has_value());
}

TEST(LoadServiceRouteBound, TheWebsCallEndsBeforeItsRequestAndTellsItsWait) {
  // The call carries the service's token, made from the first secret this
  // process reads: the tests' own, whichever test runs first.
  ScopedEnv secret{"QUORVEL_V2_SECRET_KEY", TEST_SECRET};
  std::atomic<bool> release{false};
  std::promise<std::string> heard;
  auto service = start_loopback_fake(
      [&](http::Request& req) {
        heard.set_value(std::string(req.header(loads::CALLER_WAIT_HEADER).value_or("")));
        for (int i = 0; i < 3000 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
        return http::Response::json({{"status", true}});
      },
      2);
  ScopedEnv url("ORVALIS_CARGA_API_URL", (loopback_base(*service) + "/orvalis360/carga-agendada").c_str());
  const auto began = db::WaitClock::now();
  loads::Forwarded answer;
  {
    const db::WaitBound request(5s);
    answer = loads::quorvel_forward_load_service("/quorvel/pbf-manual", {{"base", "cidadea"}});
  }
  const auto took = db::WaitClock::now() - began;
  release.store(true);
  EXPECT_EQ(answer.status, 503) << answer.body.dump();
  EXPECT_LT(took, 5s);  // before the request's own deadline, not after the call's 30 s
  auto told = heard.get_future();
  ASSERT_EQ(told.wait_for(5s), std::future_status::ready);
  const std::string wait = told.get();
  ASSERT_FALSE(wait.empty());
  EXPECT_LE(std::stoll(wait), 4000);  // a second short of the request's 5 s
  EXPECT_GT(std::stoll(wait), 3000);
  service->stop();
}

// The word of a caller on this machine: the moment it gives up is read as
// such, one of another boot (another machine) is not read at all.
TEST(LoadServiceRouteBound, TheCallersDeadlineIsReadOnlyFromThisMachine) {
  const auto until = std::chrono::steady_clock::now() + 4s;
  const auto read = loads::caller_deadline(loads::caller_deadline_value(until));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, until);
  const std::string value = loads::caller_deadline_value(until);
  const std::string elsewhere = "00000000-0000-0000-0000-000000000000" + value.substr(value.find(' '));
  for (const std::string& other : {elsewhere, std::string("12345"), std::string()})
    EXPECT_FALSE(loads::caller_deadline(other).has_value()) << other;
  // read past it: nothing left; before it, the answer's margin left out
  EXPECT_LE(loads::service_route_wait(std::nullopt, loads::caller_deadline_value(until - 5s)), 0ms);
  const auto wait = loads::service_route_wait("60000", loads::caller_deadline_value(until));
  EXPECT_LE(wait, 3500ms);
  EXPECT_GT(wait, 2500ms);
}

// Whether every thread of the process `pid` is stopped (its state T).
bool every_thread_stopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    any = true;
    if (stat_of(std::stol(task.path().filename().string())).state != 'T') return false;
  }
  return any;
}

// The web's start of a manual load sent to a load service that is frozen
// (SIGSTOP): the call gives up before its request does and tells the person
// that the load may still start; once the service goes on, it reads the
// call after its caller gave up and begins nothing, no run of it is ever
// made. The same call to the service running begins its load.
TEST(LoadServiceRouteBound, ACallReadAfterItsCallerGaveUpBeginsNothing) {
  // The service's token is the one this process sends, whichever secret gave
  // it first: this process keeps the token of the first secret it read,
  // the tests' own.
  ScopedEnv secret{"QUORVEL_V2_SECRET_KEY", TEST_SECRET};
  EngineWorld world;
  prepare_load_service_client(world);
  RunningLoadService service(TEST_SECRET);
  ASSERT_TRUE(load_service_answers(service.port)) << service.log();
  ScopedEnv url("ORVALIS_CARGA_API_URL", ("http://127.0.0.1:" + std::to_string(service.port)).c_str());
  const loads::json load = {{"action", "gerar_indicador"}, {"base", "mun"}, {"quad", "Q2.2025"},
                            {"report", "cad_acomp"}, {"limit", 50}};
  const auto runs = [&] { return world.own_scalar("SELECT COUNT(*) FROM public.carga_quorvel_execucoes"); };
  ASSERT_EQ(runs(), "0");

  ::kill(service.pid, SIGSTOP);
  // Held still once every thread of it is (a busy machine takes a moment).
  ASSERT_TRUE(eventually([&] { return every_thread_stopped(service.pid); }, 30s)) << service.log();
  loads::Forwarded late;
  {
    const db::WaitBound request(3s);
    late = loads::quorvel_forward_load_service("/orvalis360/carga-agendada", load);
  }
  EXPECT_EQ(late.status, 503) << late.body.dump();
  EXPECT_TRUE(late.may_still_run);
  EXPECT_EQ(late.body.value("message", ""), loads::LOAD_SERVICE_LATE) << late.body.dump();
  EXPECT_EQ(late.body.dump().find("indispon"), std::string::npos) << late.body.dump();
  ::kill(service.pid, SIGCONT);
  // the service's line that it read the call and refused it, or a run begun for it
  EXPECT_TRUE(eventually([&] {
    return service.log().find("recusado sem iniciar nada") != std::string::npos || runs() != "0";
  }, 60s)) << service.log();
  EXPECT_NE(service.log().find("recusado sem iniciar nada"), std::string::npos) << service.log();
  EXPECT_EQ(runs(), "0") << service.log();

  loads::Forwarded in_time;
  {
    const db::WaitBound request(20s);
    in_time = loads::quorvel_forward_load_service("/orvalis360/carga-agendada", load);
  }
  EXPECT_EQ(in_time.status, 200) << in_time.body.dump();
  EXPECT_FALSE(in_time.may_still_run);
  EXPECT_EQ(runs(), "1") << service.log();
}

}  // namespace
}  // namespace quorvel::testing
