// The waits of the load service's own routes and of the web's call to it:
// the service's routes (the manual loads' queueing) wait on the database
// within their bound, shorter still when the caller says it waits less; a
// load page keeps its page's own bound; the web's call to the service ends a
// moment before the request that makes it, and tells the service its wait.
#include "loads/service/route_bound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "db/wait_bound.hpp"
#include "indicators/engine/carga_token.hpp"
#include "loads/service/load_service.hpp"
#include "loads/tracking/board_routes.hpp"
#include "support/loopback_fake.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

TEST(LoadServiceRouteBound, EachRouteWaitsWithinItsBoundAndItsCallersWord) {
  ScopedEnv secret{"QUORVEL_V2_SECRET_KEY", "segredo-de-teste"};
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

}  // namespace
}  // namespace quorvel::testing
