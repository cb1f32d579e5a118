// Assembly and lifecycle of the web application: route order, the API
// description, start and stop handlers and the background tasks, the
// records kept before the setup and the session cookie's settings. The
// fixtures (app_fixtures.hpp) install a folder of their own (WebInstall) and,
// for WebPages, an own database (WebDatabase).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "app_fixtures.hpp"
#include "auth/device_token.hpp"
#include "auth/refusal_tally.hpp"
#include "platform/http_server.hpp"
#include "platform/http_test_util.hpp"
#include "support/held_refusal_writer.hpp"
#include "support/log_capture.hpp"
#include "support/soon.hpp"
#include "support/web_fixture.hpp"
#include "web/shell/app.hpp"
#include "web/shell/periodic_tasks.hpp"
#include "web/shell/services.hpp"

namespace main_ = quorvel::web;
namespace http = quorvel::http;
using json = nlohmann::ordered_json;
using quorvel::testing::Answer;
using quorvel::testing::WebClient;
using quorvel::testing::WebLifecycle;

namespace {

TEST_F(WebLifecycle, RouteOrderAndApiDescription) {
  main_::set_route_group("pec_external", [] {
    return http::RouteGroup("", {http::Route({"GET"}, "/integracao/x", [](http::Request&) { return http::Response::text("pec"); })});
  });
  main_::set_route_group("setup", [] {
    return http::RouteGroup("", {http::Route({"GET"}, "/setup/status", [](http::Request&) { return http::Response::text("s"); })});
  });
  EXPECT_THROW(main_::set_route_group("outro", {}), std::invalid_argument);
  auto app = build([] { return false; });
  auto routes = app->router().routes();
  std::vector<std::string> patterns;
  for (const auto& r : routes) patterns.push_back(r.pattern);
  auto at = [&](const std::string& p) { return std::find(patterns.begin(), patterns.end(), p) - patterns.begin(); };
  EXPECT_EQ(patterns.front(), "/openapi.json");
  EXPECT_LT(at("/redoc"), at("/setup/status"));
  EXPECT_LT(at("/setup/status"), at("/integracao/x"));
  EXPECT_LT(at("/integracao/x"), at("/orvalis360"));
  EXPECT_LT(at("/orvalis360"), at("/"));
  EXPECT_LT(at("/api/v2/session"), at("/assets-v/{asset_version}/{asset_path:path}"));
  EXPECT_EQ(patterns.back(), "/{asset_path:path}");

  WebClient c(app);
  json doc = c.get("/openapi.json").json_body();
  EXPECT_EQ(doc["info"]["title"], "Quorvel APS");
  EXPECT_EQ(doc["info"]["version"], "7.1.0");
  EXPECT_TRUE(doc["paths"].contains("/login"));
  EXPECT_TRUE(doc["paths"].contains("/health-selvan"));
  EXPECT_TRUE(doc["paths"].contains("/integracao/x"));
  for (const char* hidden : {"/", "/index", "/health-v2", "/painel/home", "/{asset_path}", "/docs"}) {
    EXPECT_FALSE(doc["paths"].contains(hidden)) << hidden;
  }
  Answer docs = c.get("/docs");
  EXPECT_NE(docs.body.find("/vendor/swagger-ui/swagger-ui-bundle.js"), std::string::npos);
  EXPECT_EQ(docs.body.find("http"), std::string::npos);  // every asset local, no CDN
  Answer redoc = c.get("/redoc");
  EXPECT_NE(redoc.body.find("/vendor/redoc/redoc.standalone.js"), std::string::npos);
  EXPECT_EQ(redoc.body.find("http"), std::string::npos);
}

TEST_F(WebLifecycle, PublicRoutesOfEveryGroupTakeSixtyFourKibibytes) {
  main_::set_route_group("pec_assistente", [] {
    http::Route big({"POST"}, "/api/pec-assistente/identificar", [](http::Request&) { return http::Response::empty(); });
    big.max_body_bytes = 1u << 20;
    return http::RouteGroup("", {big, http::Route({"POST"}, "/interno/x", [](http::Request&) { return http::Response::empty(); })});
  });
  auto app = build([] { return false; });
  EXPECT_EQ(app->body_rule("POST", "/api/pec-assistente/identificar").max_body_bytes, 64u * 1024);
  EXPECT_EQ(app->body_rule("POST", "/interno/x").max_body_bytes, 0u);  // the server's default
}

TEST_F(WebLifecycle, StartAndStopHandlersAndBackgroundTasks) {
  std::vector<std::string> order;
  std::mutex m;
  auto note = [&](const std::string& s) {
    std::lock_guard lock(m);
    order.push_back(s);
  };
  std::atomic<int> cleanups{0}, checks{0};
  main_::services().include_whatsapp_runtime = [&](http::Application& app) {
    app.on_startup([&] { note("whatsapp-start"); });
    app.on_shutdown([&] { note("whatsapp-stop"); });
  };
  main_::services().finance_cache_start = [&] { note("finance-start"); };
  main_::services().finance_cache_stop = [&] { note("finance-stop"); };
  main_::services().orvalis_carga_status = [&] {
    note("carga-status");
    return json{{"running", true}};
  };
  main_::services().carga_scheduler_status = [&] { return json{{"running", false}}; };
  main_::services().limpar_catalogos = [&] {
    if (++cleanups == 2) throw std::runtime_error("falha de disco");
    return json{{"clientes", 3}, {"falhas", 0}};
  };
  main_::services().check_update_daily = [&] { ++checks; };
  auto app = build([] { return false; });
  app->startup();
  EXPECT_TRUE(quorvel::testing::comes_true([&] { return cleanups >= 3 && checks >= 2; }));
  EXPECT_GE(cleanups, 3);  // a failed pass does not end the loop
  EXPECT_GE(checks, 2);
  {
    auto& state = main_::state_of(*app);
    std::lock_guard lock(state.mutex);
    EXPECT_EQ(state.orvalis_carga_status, json({{"running", true}}));
  }
  app->shutdown();
  const int after = cleanups;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(cleanups, after);  // stopped
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<std::string>{"whatsapp-start", "carga-status", "finance-start", "whatsapp-stop",
                                             "finance-stop"}));
}

// The stop's first step asks the periodic passes to end: a pass under way
// hears it as the stop begins, while the drain still runs (the stop hooks
// come only once it is over), so its share of the stop runs beside the drain.
TEST_F(WebLifecycle, APassUnderWayHearsTheStopAsItBegins) {
  std::atomic<int> in_pass{0}, heard{0};
  const auto pass = [&] {
    ++in_pass;
    // A long pass, which ends early at its next step once stopped (a minute at most).
    for (int step = 0; step < 6000 && !main_::periodic_stop_requested(); ++step)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (main_::periodic_stop_requested()) ++heard;
  };
  main_::services().limpar_catalogos = [&] {
    pass();
    return json{{"clientes", 0}, {"falhas", 0}};
  };
  main_::services().check_update_daily = [&] { pass(); };
  auto app = build([] { return false; });
  app->startup();
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return in_pass.load() == 2; }));
  app->stop_begins();
  EXPECT_TRUE(quorvel::testing::comes_true([&] { return heard.load() == 2; }, std::chrono::seconds(20)))
      << heard.load();
  app->shutdown();
  EXPECT_EQ(in_pass.load(), 2);
}

// The web application served and stopped by its server, one of its stop
// steps never ending (a cache whose stop hangs): the application's stop is
// let go at its share of the stop (three quarters of the margin past the
// drain), said in the end's line, and the server's stop ends by its own end,
// the steps after the hung one still to run; once it ends they run.
TEST_F(WebLifecycle, AStopStepThatNeverEndsIsLetGoAtTheApplicationsShareAndSaid) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0}, after{0};
  main_::services().finance_cache_stop = [&held, released] {
    ++held;
    (void)released.wait_for(std::chrono::seconds(60));
  };
  auto app = build([] { return false; });
  app->on_shutdown([&after] { ++after; });  // the last of its stop steps
  auto options = quorvel::testing::quick_options();
  options.shutdown_timeout = std::chrono::milliseconds(200);
  options.stop_margin = std::chrono::seconds(2);  // the application's stop has until 1.5 s past the drain
  auto server = std::make_unique<http::Server>(app, options);
  server->start();
  quorvel::testing::LogCapture capture(spdlog::default_logger());
  server->stop();
  const int after_at_the_stop = after.load();
  capture.stop();
  release.set_value();
  EXPECT_EQ(held.load(), 1);
  EXPECT_EQ(after_at_the_stop, 0) << "the stop waited for the step that hung";
  const std::string line = "error|Encerramento do processo " + std::to_string(::getpid()) +
                           ": a parada da aplicacao nao terminou em ";
  const std::string told = capture.entry_starting(line);
  EXPECT_EQ(told.rfind(line, 0), 0u) << told;
  EXPECT_NE(told.find(" s; encerrado sem esperar"), std::string::npos) << told;
  // Let go, the hung step ends and the steps after it run.
  EXPECT_TRUE(quorvel::testing::comes_true([&] { return after.load() == 1; }));
  server.reset();
}

TEST_F(WebLifecycle, WaitingRecordsBeforeTheSetup) {
  std::atomic<int> starts{0};
  main_::services().finance_cache_start = [&] { ++starts; };
  auto app = build([] { return true; });
  app->startup();
  auto& state = main_::state_of(*app);
  {
    std::lock_guard lock(state.mutex);
    EXPECT_EQ((*state.orvalis_carga_status)["message"], "Aguardando configuração inicial do banco.");
    EXPECT_EQ((*state.carga_scheduler_status)["message"], "Aguardando configuracao inicial do banco.");
  }
  EXPECT_EQ(starts, 0);
  app->shutdown();
  app->shutdown();  // nothing left to stop
}

// The program's stop writes the refused tries counted and not written yet:
// the try counted during a rewrite, which would wait for the flusher.
TEST_F(WebLifecycle, StopWritesTheRefusalsCountedAndNotWrittenYet) {
  namespace auth = quorvel::auth;
  auth::detail::_limpar_registro_de_bloqueios();
  auto app = build([] { return false; });
  quorvel::testing::HeldRefusalWriter writer;
  writer.leave_one_unwritten();
  ASSERT_EQ(writer.writes().size(), 1u);
  app->shutdown();
  EXPECT_EQ(writer.writes(), (quorvel::testing::HeldRefusalWriter::Writes{{1, 0}, {2, 41}}));
  auth::detail::_limpar_registro_de_bloqueios();
}

}  // namespace

namespace quorvel::testing {
namespace {

// The Set-Cookie value of the cookie `name` in an answer ("" when it sets none).
std::string set_cookie(const Answer& a, const std::string& name) {
  for (const auto& c : a.cookies) {
    if (c.rfind(name + "=", 0) == 0) return c;
  }
  return "";
}

TEST_F(WebPages, SecureCookieSwitchIsReadWhenTheApplicationIsBuilt) {
  WebClient plain(app_);
  login(plain, "usuario", "usuario1", "cidadea");
  Answer a = plain.get("/api/v2/session");
  ASSERT_EQ(a.cookies.size(), 1u);
  EXPECT_EQ(a.cookies[0].find("Secure"), std::string::npos);

  ScopedEnv secure("QUORVEL_V2_COOKIE_SECURE", " Yes ");
  main_::BuildOptions options;
  options.setup_required = [] { return false; };
  WebClient c(main_::build_app(options));
  Answer ok = login(c, "usuario", "usuario1", "cidadea");
  // The session cookie and the sign-in's device cookie, both Secure.
  ASSERT_EQ(ok.cookies.size(), 2u);
  for (const char* name : {web::SESSION_COOKIE_NAME, auth::DEVICE_COOKIE_NAME}) {
    const std::string cookie = set_cookie(ok, name);
    EXPECT_NE(cookie.find("; Secure"), std::string::npos) << name;
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << name;
    EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos) << name;
  }
  // A cookie signed by this application is accepted by another built with the same secret.
  WebClient other(app_);
  other.session = c.session;
  EXPECT_EQ(other.get("/api/v2/session").status, 200);
}

TEST_F(WebPages, SessionCookieIsSecureWhenTheProxySaysHttps) {
  struct Case {
    const char* peer;
    const char* proto;
    bool secure;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", "https", true},
                                         {"127.0.0.1", "http", false},
                                         {"203.0.113.7", "https", false}}) {  // not a trusted proxy
    WebClient client(app_);
    client.peer = c.peer;
    Answer ok = client.send("POST", "/login/new_login",
                            {{"content-type", "application/x-www-form-urlencoded"}, {"x-forwarded-proto", c.proto}},
                            "cliente=cidadea&login=usuario&senha=usuario1");
    ASSERT_EQ(ok.cookies.size(), 2u) << c.peer << " " << c.proto;  // the session's and the device's
    for (const char* name : {web::SESSION_COOKIE_NAME, auth::DEVICE_COOKIE_NAME}) {
      const std::string cookie = set_cookie(ok, name);
      ASSERT_FALSE(cookie.empty()) << name;
      EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << name << " " << c.peer << " " << c.proto;
    }
    // The panel the session opens is not stored by the browser, and refuses framing by others.
    Answer panel = client.get("/home?page=home", {{"x-forwarded-proto", c.proto}});
    EXPECT_EQ(panel.header("cache-control"), "no-store");
    EXPECT_EQ(panel.header("x-frame-options"), "SAMEORIGIN");
  }
}

}  // namespace
}  // namespace quorvel::testing
