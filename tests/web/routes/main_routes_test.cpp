// The main route table: its order and forms, the registry of the route
// families, the binding of query parameters and the cross-site rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "common/http_error.hpp"
#include "platform/session_cookie.hpp"
#include "support/pg_test.hpp"
#include "web/routes/main_routes.hpp"
#include "web/shell/app.hpp"

namespace web = quorvel::web;
namespace http = quorvel::http;
using json = nlohmann::ordered_json;

namespace {

// An application with the main router alone, every route_core handler
// answering its own name and the query it was given.
std::shared_ptr<http::Application> app_with_stubs() {
  // The handler registry outlives a test, so it is emptied first: entries left by an earlier test
  // would otherwise add routes to the router built below.
  web::clear_route_handlers();
  web::HandlerMap stubs;
  for (const auto& r : web::main_route_table()) {
    if (r.family != "route_core") continue;
    // The map is keyed by handler name, so table rows sharing a handler share one stub. The name
    // is copied into the lambda because the stub runs long after this loop.
    stubs[r.handler] = [name = r.handler](http::Request& req) {
      json q = json::object();
      for (const auto& [k, v] : req.query) q[k] = v;
      return http::Response::json({{"handler", name}, {"query", q}});
    };
  }
  // Registration has to come before main_router(), which gives routes only for the handlers filled
  // at that moment.
  web::register_route_handlers("route_core", stubs);
  auto app = std::make_shared<http::Application>();
  app->router().include(web::main_router());
  // Added after the main router, so the body "fallback" tells a test that no main route took the
  // request.
  app->router().add({"GET", "POST", "PUT", "DELETE"}, "/{rest:path}",
                    [](http::Request&) { return http::Response::text("fallback"); });
  return app;
}

http::Response call(http::Application& app, const std::string& method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request req;
  req.method = method;
  req.target = target;
  req.peer_address = "127.0.0.1";
  for (auto& [k, v] : headers) req.headers.add(k, v);
  // Comes after the target and headers are in place, because parsing works from what the request
  // already holds.
  req.parse_target_and_cookies();
  return app.handle(req);
}

}  // namespace

TEST(MainRoutes, TableOrderAndForms) {
  const auto& table = web::main_route_table();
  // Stops the test on a mismatch, since table[8] and back() below rely on the rows being there.
  ASSERT_EQ(table.size(), 151u);
  EXPECT_EQ(table.front().path, "/login/new_login");
  EXPECT_EQ(table[8].handler, "api_get_teams");
  EXPECT_EQ(table.back().path, "/painel/pbf_saude/acompanhamento_visualizacao");
  std::map<web::RouteForm, int> forms;
  std::set<std::string> handlers;
  std::set<std::pair<std::string, std::string>> declared;
  for (const auto& r : table) {
    ++forms[r.form];
    handlers.insert(r.handler);
    for (const char* m : {"GET", "POST"}) {
      // Every form but post answers GET, while only post and get_post answer POST. A get_post row
      // therefore declares two pairs, and the set catches a method and path declared twice even
      // when the two rows have different forms.
      const bool has = (std::string(m) == "GET") ? r.form != web::RouteForm::post : (r.form == web::RouteForm::post || r.form == web::RouteForm::get_post);
      if (has) {
        EXPECT_TRUE(declared.emplace(m, r.path).second) << m << " " << r.path;
      }
    }
  }
  // The five form counts add up to the whole table: 83 + 47 + 8 + 6 + 7 = 151.
  EXPECT_EQ(forms[web::RouteForm::post], 83);
  EXPECT_EQ(forms[web::RouteForm::get], 47);
  EXPECT_EQ(forms[web::RouteForm::hidden_get], 8);
  EXPECT_EQ(forms[web::RouteForm::html_get], 6);
  EXPECT_EQ(forms[web::RouteForm::get_post], 7);
  // Fewer names than rows, 136 against 151, because a handler may serve more than one row.
  EXPECT_EQ(handlers.size(), 136u);
  EXPECT_EQ(web::route_families().size(), 15u);

  // Static paths come before the one-segment parameter routes they would match.
  auto at = [&](const std::string& path) {
    // Gives the row's index; a path absent from the table gives the table's size, 151.
    return std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.path == path; }) - table.begin();
  };
  EXPECT_LT(at("/agenda/sw.js"), at("/agenda/{token}"));
  EXPECT_LT(at("/a/sw.js"), at("/a/{token}"));
  EXPECT_LT(at("/pbf/sw.js"), at("/pbf/{codigo}"));
}

TEST(MainRoutes, RegistryFillsTheFamilySlots) {
  auto app = app_with_stubs();
  // An unknown family is refused even with an empty handler map. The next call names a known
  // family but a handler that belongs to another one, which is refused too.
  EXPECT_THROW(web::register_route_handlers("inexistente", {}), std::invalid_argument);
  EXPECT_THROW(web::register_route_handlers("route_core", {{"api_new_user", [](http::Request&) { return http::Response::text(""); }}}),
               std::invalid_argument);
  const auto unfilled = web::unfilled_handlers();
  // Counts distinct handler names, not rows: 136 names less the 9 of route_core leave 127, where
  // rows would leave 142.
  EXPECT_EQ(unfilled.size(), 127u);
  EXPECT_EQ(unfilled.front(), "api_new_cliente");
  const auto group = web::main_router();
  ASSERT_EQ(group.routes.size(), 9u);
  // A get_post row becomes one route with both methods, not two routes.
  EXPECT_EQ(group.routes[1].methods, (std::vector<std::string>{"GET", "POST"}));

  // A route of a family not filled yet is not served: the request goes on.
  EXPECT_EQ(call(*app, "POST", "/api/new_user").body, "fallback");
  // GET of a POST-only route goes on to the later routes as well.
  EXPECT_EQ(call(*app, "GET", "/api/new_token").body, "fallback");
  EXPECT_EQ(json::parse(call(*app, "POST", "/api/new_token").body)["handler"], "api_new_token");
  // Leaves the registry empty for the next test. A failed ASSERT returns before this line, which
  // is why the tests that fill the registry also clear it at their start.
  web::clear_route_handlers();
}

TEST(MainRoutes, TheBpaiDispatcherTakesCatalogueUploads) {
  web::clear_route_handlers();
  // A family may be filled in part: one handler of bpai is accepted and yields just its own route.
  web::register_route_handlers("bpai", {{"bpai_save_config", [](http::Request&) { return http::Response::text(""); }}});
  const auto group = web::main_router();
  ASSERT_EQ(group.routes.size(), 1u);
  // The dispatcher's reader takes a multipart body as it arrives and bounds it
  // at 65 MiB itself; the server's bound stands a mebibyte above it.
  EXPECT_TRUE(group.routes[0].streams_multipart);
  // 66 × 1,048,576 = 69,206,016 bytes.
  EXPECT_EQ(group.routes[0].max_body_bytes, 69206016u);
  web::clear_route_handlers();
}

TEST(MainRoutes, LargeBodyRoutesRefuseARequestWithoutSessionFromItsHead) {
  // The key the session check must use: below, a cookie signed with this same text passes and one
  // signed with another is refused.
  quorvel::testing::ScopedEnv secret("QUORVEL_V2_SECRET_KEY", "segredo-do-teste");
  web::clear_route_handlers();
  // These handlers never run here. They only make the routes exist, so that their before_body
  // checks can be called directly.
  const auto ok = [](http::Request&) { return http::Response::text(""); };
  web::register_route_handlers("bpai", {{"bpai_save_config", ok}, {"gerar_bpa_compat", ok}, {"bpai_cid10_legacy", ok}});
  const auto group = web::main_router();
  // The request carries nothing but the session cookie, so the check has to decide without a path,
  // other headers or a body.
  const auto cookie = [](const json& sessao, const std::string& segredo) {
    http::Request r;
    r.cookies[web::SESSION_COOKIE_NAME] = quorvel::session_cookie::encode(sessao, segredo, std::time(nullptr));
    return r;
  };
  for (const auto& route : group.routes) {
    if (route.pattern == "/bpai-cid10") {
      EXPECT_FALSE(route.before_body) << "the anonymous ingest has no session to check";
      continue;
    }
    // An unset check must stop the test here, because the next line calls it.
    ASSERT_TRUE(route.before_body) << route.pattern;
    // A returned value is the refusal; an empty optional lets the request go on to its body.
    const auto refusal = route.before_body(http::Request{});
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->status, 401);
    EXPECT_EQ(refusal->message, "Sessao nao autenticada.");
    // One condition fails at a time: a login under the wrong key, then the right key without a
    // login. The last request meets both and passes.
    EXPECT_TRUE(route.before_body(cookie({{"login", "joana"}}, "outro-segredo")).has_value());
    EXPECT_TRUE(route.before_body(cookie({{"token", "x"}}, "segredo-do-teste")).has_value());
    EXPECT_FALSE(route.before_body(cookie({{"login", "joana"}}, "segredo-do-teste")).has_value());
  }
  web::clear_route_handlers();
}

TEST(MainRoutes, QueryParametersAreBound) {
  auto app = app_with_stubs();
  struct Case {
    std::string target;
    int status;
    json query;  // as the handler receives it; for 422 the failing parameter names
  };
  // A handler sees the bound value, not the raw text: "%20+8%20" arrives as "8", an absent
  // id_usuario as "0" and an absent cliente as "admin". An integer too large to hold becomes "0"
  // instead of a 422. An empty base counts as given, while a missing one is refused.
  const std::vector<Case> cases = {
      {"/api/get_teams?id_cliente=7", 200, {{"id_cliente", "7"}, {"id_usuario", "0"}}},
      {"/api/get_teams?id_cliente=%20+8%20&id_usuario=-2", 200, {{"id_cliente", "8"}, {"id_usuario", "-2"}}},
      {"/api/get_teams?id_cliente=99999999999999999999999", 200, {{"id_cliente", "0"}, {"id_usuario", "0"}}},
      {"/api/get_teams", 422, {"id_cliente"}},
      {"/api/get_teams?id_cliente=1.5&id_usuario=x", 422, {"id_cliente", "id_usuario"}},
      {"/api/getPages", 422, {"base"}},
      {"/api/getPages?base=", 200, {{"base", ""}}},
      {"/login/logout", 200, {{"cliente", "admin"}}},
  };
  for (const auto& c : cases) {
    auto r = call(*app, "GET", c.target);
    // Ends the test on a wrong status, as the body is parsed below according to it.
    ASSERT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(r.body)["query"], c.query) << c.target;
    } else {
      json names = json::array();
      // The message is itself a JSON text, hence the second parse. Each entry's "loc" holds the
      // parameter name in second place, and the names are compared in order, so two bad parameters
      // must both be reported, in the order declared.
      for (const auto& p : json::parse(r.body)["message"].is_string() ? json::parse(json::parse(r.body)["message"].get<std::string>()) : json::array()) {
        names.push_back(p["loc"][1]);
      }
      EXPECT_EQ(names, c.query) << c.target;
    }
  }
  web::clear_route_handlers();
}

TEST(MainRoutes, CrossSiteRequestsAreRefused) {
  auto app = app_with_stubs();
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // With sec-fetch-site, only "same-origin" and "none" pass; "same-site" is refused like
  // "cross-site". Otherwise origin is held against the host, where x-forwarded-host wins over host
  // and :443 equals the https default. A request with none of these headers passes. A cross-site
  // GET is refused for logout but not for getPages.
  const std::vector<Case> cases = {
      {"POST", "/login/new_login", {{"sec-fetch-site", "cross-site"}}, 403},
      {"POST", "/login/new_login", {{"sec-fetch-site", "same-site"}}, 403},
      {"POST", "/login/new_login", {{"sec-fetch-site", "same-origin"}}, 200},
      {"POST", "/login/new_login", {{"sec-fetch-site", "none"}}, 200},
      {"POST", "/login/new_login", {{"host", "painel.exemplo"}, {"origin", "https://outro.exemplo"}}, 403},
      {"POST", "/login/new_login", {{"host", "painel.exemplo"}, {"origin", "null"}}, 403},
      {"POST", "/login/new_login", {{"host", "painel.exemplo"}, {"origin", "https://painel.exemplo"}}, 200},
      {"POST", "/login/new_login", {{"host", "127.0.0.1:8080"}, {"x-forwarded-host", "painel.exemplo"},
                                    {"origin", "https://painel.exemplo:443"}}, 200},
      {"POST", "/login/new_login", {}, 200},
      {"GET", "/login/logout", {{"sec-fetch-site", "cross-site"}}, 403},
      {"POST", "/login/logout", {{"sec-fetch-site", "cross-site"}}, 403},
      {"GET", "/api/getPages?base=x", {{"sec-fetch-site", "cross-site"}}, 200},
  };
  for (const auto& c : cases) {
    auto r = call(*app, c.method, c.target, c.headers);
    // The label shows the last header's value; the empty check is needed because back() on an
    // empty vector is undefined.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << (c.headers.empty() ? "" : c.headers.back().second);
    if (c.status == 403) {
      EXPECT_NE(r.body.find("Acesso não autorizado."), std::string::npos);
    }
  }
  web::clear_route_handlers();
}
