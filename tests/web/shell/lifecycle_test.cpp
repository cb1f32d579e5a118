// Assembly and lifecycle of the web application: route order, the API
// description, the one-time setup transition, start and stop handlers and
// the background tasks; page titles and menus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "web/shell/shell.hpp"
#include "support/web_fixture.hpp"

namespace main_ = quorvel::web;
namespace http = quorvel::http;
using json = nlohmann::ordered_json;
using quorvel::testing::Answer;
using quorvel::testing::WebClient;
using quorvel::testing::WebInstall;

namespace {

// Tests on this fixture put their stub hooks and route groups into process-wide tables first and
// then assemble an application with build(). They drive it with WebClient requests or with
// startup() and shutdown(), and read the effect from counters, an ordered list of notes or the
// state behind state_of(). The remaining tests need no application: they run PeriodicTask directly
// and compare the results of the title, menu and error-text functions.
class WebLifecycle : public ::testing::Test {
protected:
  // The hooks capture locals of the test body by reference, and those are gone by now. Left in
  // place, a hook could be called by the next test's application and touch dead variables.
  void TearDown() override {
    main_::services() = {};
    main_::clear_route_groups();
  }
  std::shared_ptr<http::Application> build(std::function<bool()> setup_required) {
    main_::BuildOptions o;
    o.setup_required = std::move(setup_required);
    // Pauses of 20 ms let the background loops run several passes within the waits used below.
    o.sia_catalog_pause = std::chrono::milliseconds(20);
    o.update_check_pause = std::chrono::milliseconds(20);
    return main_::build_app(o);
  }
  // A member, so it exists before the test body runs and outlives TearDown.
  WebInstall install_;
};

TEST_F(WebLifecycle, RouteOrderAndApiDescription) {
  // Registered before "setup" on purpose: the order expected below has /setup/status first, so a
  // group's place does not follow the order of registration.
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
  // A pattern that is not found gives patterns.size(), which no index exceeds, so a pattern
  // missing on the left of EXPECT_LT fails the check.
  auto at = [&](const std::string& p) { return std::find(patterns.begin(), patterns.end(), p) - patterns.begin(); };
  EXPECT_EQ(patterns.front(), "/openapi.json");
  EXPECT_LT(at("/redoc"), at("/setup/status"));
  EXPECT_LT(at("/setup/status"), at("/integracao/x"));
  EXPECT_LT(at("/integracao/x"), at("/orvalis360"));
  EXPECT_LT(at("/orvalis360"), at("/"));
  EXPECT_LT(at("/api/v2/session"), at("/assets-v/{asset_version}/{asset_path:path}"));
  // This pattern takes a whole path and so fits almost any request; it has to stay behind the
  // specific routes.
  EXPECT_EQ(patterns.back(), "/{asset_path:path}");

  WebClient c(app);
  json doc = c.get("/openapi.json").json_body();
  EXPECT_EQ(doc["info"]["title"], "Quorvel APS");
  EXPECT_EQ(doc["info"]["version"], "7.1.0");
  EXPECT_TRUE(doc["paths"].contains("/login"));
  EXPECT_TRUE(doc["paths"].contains("/health-selvan"));
  EXPECT_TRUE(doc["paths"].contains("/integracao/x"));
  // Some of these are real routes, such as "/", that the description must leave out. The catch-all
  // is looked up as "/{asset_path}", without the ":path" suffix its route pattern has.
  for (const char* hidden : {"/", "/index", "/health-v2", "/painel/home", "/{asset_path}", "/docs"}) {
    EXPECT_FALSE(doc["paths"].contains(hidden)) << hidden;
  }
  Answer docs = c.get("/docs");
  EXPECT_NE(docs.body.find("/vendor/swagger-ui/swagger-ui-bundle.js"), std::string::npos);
  // The search is for the bare text "http", so even a plain link in the page would fail it.
  EXPECT_EQ(docs.body.find("http"), std::string::npos);  // every asset local, no CDN
  Answer redoc = c.get("/redoc");
  EXPECT_NE(redoc.body.find("/vendor/redoc/redoc.standalone.js"), std::string::npos);
  EXPECT_EQ(redoc.body.find("http"), std::string::npos);
}

TEST_F(WebLifecycle, SetupTransitionStartsTheFundingPreparationOnce) {
  // Atomic because a request may be answered on a worker thread while the test reads the counters.
  std::atomic<int> setup_checks{0}, starts{0};
  std::atomic<bool> required{true};
  main_::services().finance_cache_start = [&] { ++starts; };
  auto app = build([&] {
    ++setup_checks;
    return required.load();
  });
  WebClient c(app);
  for (int i = 0; i < 3; ++i) c.get("/pagina");
  EXPECT_EQ(starts, 0);
  EXPECT_FALSE(main_::state_of(*app).setup_runtime_ready);
  required = false;
  c.get("/pagina");
  EXPECT_EQ(starts, 1);
  // How many checks happened up to the transition is left open; only growth after this point fails
  // the test.
  const int checks = setup_checks;
  for (int i = 0; i < 3; ++i) c.get("/pagina");
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(setup_checks, checks);  // the flag alone is tested now
  // Assets never trigger it.
  EXPECT_EQ(c.get("/assets/x.css").status, 404);
}

TEST_F(WebLifecycle, StartAndStopHandlersAndBackgroundTasks) {
  std::vector<std::string> order;
  std::mutex m;
  // Hooks may be called from different threads, so each entry is added under the mutex.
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
  // Leaves no note, so this call does not appear in the expected order at the end.
  main_::services().carga_scheduler_status = [&] { return json{{"running", false}}; };
  main_::services().limpar_catalogos = [&] {
    // The counter rises before the throw, so the failed second pass counts too. Reaching 3
    // therefore takes one more pass after the failure.
    if (++cleanups == 2) throw std::runtime_error("falha de disco");
    return json{{"clientes", 3}, {"falhas", 0}};
  };
  main_::services().check_update_daily = [&] { ++checks; };
  auto app = build([] { return false; });
  app->startup();
  // Waits at most 200 x 10 ms, about two seconds, and leaves as soon as both loops have run often
  // enough.
  for (int i = 0; i < 200 && (cleanups < 3 || checks < 2); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(cleanups, 3);  // a failed pass does not end the loop
  EXPECT_GE(checks, 2);
  {
    auto& state = main_::state_of(*app);
    // The background threads are still running, so the state is read under its own mutex, which is
    // released before shutdown().
    std::lock_guard lock(state.mutex);
    EXPECT_EQ(state.orvalis_carga_status, json({{"running", true}}));
  }
  app->shutdown();
  const int after = cleanups;
  // 60 ms is three pauses of 20 ms, enough for a loop still alive to raise the counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(cleanups, after);  // stopped
  // Taken only after shutdown(): the stop hooks lock the same mutex through note() and would block
  // if the test held it.
  std::lock_guard lock(m);
  // Stopping is not the reverse of starting: the messaging runtime comes first both times, and the
  // finance hook follows it.
  EXPECT_EQ(order, (std::vector<std::string>{"whatsapp-start", "carga-status", "finance-start", "whatsapp-stop",
                                             "finance-stop"}));
}

// With the setup still required, startup() leaves a waiting record in both status fields and does
// not call the finance start.
TEST_F(WebLifecycle, WaitingRecordsBeforeTheSetup) {
  std::atomic<int> starts{0};
  main_::services().finance_cache_start = [&] { ++starts; };
  auto app = build([] { return true; });
  app->startup();
  auto& state = main_::state_of(*app);
  {
    std::lock_guard lock(state.mutex);
    // The two messages differ in their accents and are compared exactly, so each keeps its own
    // spelling.
    EXPECT_EQ((*state.orvalis_carga_status)["message"], "Aguardando configuração inicial do banco.");
    EXPECT_EQ((*state.carga_scheduler_status)["message"], "Aguardando configuracao inicial do banco.");
  }
  EXPECT_EQ(starts, 0);
  app->shutdown();
  app->shutdown();  // nothing left to stop
}

TEST(WebPeriodicTask, RunsAtOnceAndStopsDuringThePause) {
  std::atomic<int> runs{0};
  auto started = std::chrono::steady_clock::now();
  {
    // With an hour between runs, a second run cannot occur here, and leaving the block must
    // interrupt the pause or the time limit below is missed.
    main_::PeriodicTask task("teste", std::chrono::hours(1), [&] { ++runs; }, "falha");
    for (int i = 0; i < 200 && runs == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(runs, 1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(WebPeriodicTask, StopDoesNotWaitForALongRun) {
  // Both flags live outside the block because the thread left behind still reads them after the
  // task object is gone.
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
    // Makes sure that stop() meets a run in progress and not a thread that has yet to start.
    for (int i = 0; i < 200 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Gives up after about 50 ms. The destructor must not wait for the run either, since release
    // is set only after the block.
    task.stop(std::chrono::milliseconds(50));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  release = true;  // the left thread ends by itself
  // The run looks at release every 2 ms, so this pause lets it finish before the locals it refers
  // to disappear.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(WebTitles, PageTitlesAndMenus) {
  json admin = {{"nivel_de_acesso", 1}};
  // The access level comes as a string here and as a number in the other records; both forms must
  // work.
  json user = {{"nivel_de_acesso", "2"},
               {"menus_visiveis", {{{"page", "Painel Especial"}, {"config", "orvalis_360"}, {"page_for_id", "painel especial"}},
                                   {{"page", ""}, {"config", ""}, {"page_for_id", "Sem Nome"}}}}};
  json municipal = {{"nivel_de_acesso", 3}, {"responsavel", "admin"}};
  json manager = {{"nivel_de_acesso", 3}, {"responsavel", "gestor"}};
  struct Case {
    json ctx;
    std::string page, config, title;
  } cases[] = {
      {admin, "home", "", "Centro operacional"},
      {user, "home", "", "Centro executivo"},
      {json::object(), "home", "", "Centro executivo"},
      {admin, "Home", "", "Home"},
      {admin, "powerbi_catalog", "", "PowerBI Embeded"},
      {admin, "quorvel_cargas", "", "Quorvel de Cargas"},
      {user, "quorvel_cargas", "", "Operação de cargas"},
      {admin, "sobre", "", "Sobre o eSUS Quorvel"},
      {user, "painel_especial", "", "Painel Especial"},
      {user, "PAINEL_especial", "orvalis_360", "Painel Especial"},
      {user, "painel_especial", "outro", "Painel Especial"},
      {user, "sem_nome", "", "Relatório"},
      {user, "c1_mais_acesso", "", "C1 Mais Acesso"},
      {user, "b2b", "", "B2B"},
      {municipal, "assistente_soap", "", "Assistente SOAP"},
      {user, "x", "tarnel_360", "Tarnel 360"},
  };
  // A title from the user's own menu matches regardless of case and with underscores read as
  // spaces, so PAINEL_especial finds "painel especial". Without a match, c1_mais_acesso becomes
  // "C1 Mais Acesso".
  for (const auto& k : cases) {
    EXPECT_EQ(main_::_page_display_title(k.ctx, k.page, k.config), k.title) << k.page << "/" << k.config;
  }
  auto pages = [](const std::vector<main_::MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.page);
    return out;
  };
  // Both users have level 3; responsavel "admin" is what adds assistente_soap and personalizar.
  EXPECT_EQ(pages(main_::_manager_menu(municipal)),
            (std::vector<std::string>{"users", "assistente_soap", "log_users", "personalizar"}));
  EXPECT_EQ(pages(main_::_manager_menu(manager)), (std::vector<std::string>{"users", "log_users"}));
  EXPECT_TRUE(main_::_manager_menu(admin).empty());
  EXPECT_EQ(main_::ADMIN_MENU().size(), 7u);
  // Checked by position: an entry inserted ahead of the third one breaks this line.
  EXPECT_EQ(main_::ADMIN_MENU()[2].icon, "fa-brands fa-whatsapp");
}

TEST(WebErrorTexts, NavigationTestAndTexts) {
  auto req = [](std::string method, std::vector<std::pair<std::string, std::string>> headers) {
    http::Request r;
    r.method = std::move(method);
    // Names are added as written, "Accept" or "accept", so the lookup must ignore their case.
    // Values are compared exactly: "TEXT/HTML" and "Navigate" are refused.
    for (auto& [k, v] : headers) r.headers.add(k, v);
    return r;
  };
  EXPECT_TRUE(main_::_pede_pagina_html(req("GET", {{"Accept", "text/html"}})));
  EXPECT_TRUE(main_::_pede_pagina_html(req("HEAD", {{"accept", "text/html"}, {"Sec-Fetch-Mode", "nested-navigate"}})));
  EXPECT_FALSE(main_::_pede_pagina_html(req("POST", {{"accept", "text/html"}})));
  EXPECT_FALSE(main_::_pede_pagina_html(req("GET", {{"accept", "text/html"}, {"sec-fetch-mode", "Navigate"}})));
  EXPECT_FALSE(main_::_pede_pagina_html(req("GET", {{"accept", "TEXT/HTML"}})));
  EXPECT_FALSE(main_::_pede_pagina_html(req("GET", {})));
  EXPECT_EQ(main_::_error_texts(400).titulo, "Não foi possível abrir");
  EXPECT_EQ(main_::_error_texts(409).titulo, "Não foi possível abrir");
  EXPECT_EQ(main_::_error_texts(502).titulo, "Não foi possível concluir");
  EXPECT_EQ(main_::_error_texts(405).icone, "fa-hand");
}

}  // namespace
