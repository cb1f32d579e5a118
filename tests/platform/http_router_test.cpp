#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http_router.hpp"
#include "support/log_capture.hpp"

namespace http = quorvel::http;
using nlohmann::ordered_json;

namespace {

http::Request make(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.parse_target_and_cookies();
  return r;
}

http::Handler named(std::string name) {
  return [name](http::Request& req) {
    ordered_json params = ordered_json::object();
    for (const auto& [k, v] : req.path_params) params[k] = v;
    return http::Response::json({{"route", name}, {"params", params}});
  };
}

ordered_json body_of(const http::Response& r) { return ordered_json::parse(r.body); }

[[gnu::noinline]] void falha_sem_previsao() { throw std::runtime_error("id=abc\nfim"); }

}  // namespace

TEST(HttpText, QueryStringsAreDecodedAndKeepRepeatedKeys) {
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::string>> items;
  };
  std::vector<Case> cases = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"q=S%C3%A3o+Paulo%20SP", {{"q", "São Paulo SP"}}},
      {"t=a&t=b&t=", {{"t", "a"}, {"t", "b"}, {"t", ""}}},
      {"flag&&x=%2B%26%3D", {{"flag", ""}, {"x", "+&="}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"k%20ey=v", {{"k ey", "v"}}},
  };
  for (const auto& c : cases) {
    auto p = http::parse_query(c.query);
    EXPECT_EQ(p.items(), c.items) << c.query;
  }
  auto p = http::parse_query("t=a&t=b");
  EXPECT_EQ(p.get("t"), "b");  // a later value overrides
  EXPECT_EQ(p.all("t"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(p.get("missing"));
}

TEST(HttpText, RequestTargetPathCookiesAndHeaders) {
  http::Request r;
  r.method = "GET";
  r.target = "/pbf/a%2Fb%20c?x=1";
  r.headers.add("Cookie", "sess=abc; theme=\"dark\"; broken");
  r.headers.add("X-Custom", "v");
  r.parse_target_and_cookies();
  EXPECT_EQ(r.path, "/pbf/a/b c");
  EXPECT_EQ(r.query_string, "x=1");
  EXPECT_EQ(r.query_param("x"), "1");
  EXPECT_EQ(r.cookie("sess"), "abc");
  EXPECT_EQ(r.cookie("theme"), "dark");
  EXPECT_FALSE(r.cookie("broken"));
  EXPECT_EQ(r.header("x-custom"), "v");
  EXPECT_EQ(r.header("X-CUSTOM"), "v");

  auto absolute = make("GET", "http://example.org/a?b=1");
  EXPECT_EQ(absolute.path, "/a");
  EXPECT_EQ(absolute.query_param("b"), "1");
}

TEST(HttpText, HeaderAndCookieValuesCannotSplitAnAnswer) {
  http::Headers h;
  EXPECT_THROW(h.add("Location", "/x\r\nSet-Cookie: evil=1"), std::invalid_argument);
  EXPECT_THROW(h.add("Bad Name", "v"), std::invalid_argument);
  EXPECT_THROW(http::Response::redirect("/a\nb"), std::invalid_argument);
  http::Response r;
  EXPECT_THROW(r.set_cookie("s", "a;b"), std::invalid_argument);
  http::CookieOptions o;
  o.max_age = 60;
  o.secure = true;
  r.set_cookie("quorvel_aps_v2_session", "tok.en", o);
  EXPECT_EQ(r.cookies.back(), "quorvel_aps_v2_session=tok.en; Max-Age=60; Path=/; Secure; HttpOnly; SameSite=Lax");
  r.delete_cookie("x");
  EXPECT_NE(r.cookies.back().find("x=; Max-Age=0"), std::string::npos);
}

TEST(HttpText, FormBodiesAndJsonBodies) {
  http::Request r;
  r.body = "a=1&b=x+y";
  EXPECT_TRUE(r.form().empty());  // no content type
  r.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(r.form().get("b"), "x y");
  EXPECT_FALSE(r.json_body());
  r.body = R"({"z":1,"a":[true]})";
  ASSERT_TRUE(r.json_body());
  EXPECT_EQ(r.json_body()->dump(), R"({"z":1,"a":[true]})");

  // A NUL byte or invalid UTF-8 in a field name or value is bad input.
  for (const char* bad : {"login=admin%00junk", "login=%C3%28", "a%00=1", "x=%FF", "s=%ED%A0%80"}) {
    r.body = bad;
    EXPECT_THROW(r.form(), http::InvalidForm) << bad;
  }
  r.body = "nome=Jos%C3%A9&x=%E2%82%AC";
  EXPECT_EQ(r.form().get("nome"), "José");
}

TEST(HttpRouter, PatternsMatchInOrder) {
  http::Router router;
  router.get("/pbf/novo", named("novo"));
  router.get("/pbf/{codigo}", named("codigo"));
  router.get("/n/{id:int}", named("int"));
  router.get("/files/{name}.csv", named("csv"));
  router.get("/assets/{rest:path}", named("assets"));
  router.get("/", named("root"));
  router.add({"GET", "POST"}, "/{asset_path:path}", named("catch_all"));

  struct Case {
    std::string method, target, route;
    ordered_json params;
  };
  std::vector<Case> cases = {
      {"GET", "/pbf/novo", "novo", ordered_json::object()},
      {"GET", "/pbf/AB12", "codigo", {{"codigo", "AB12"}}},
      {"GET", "/pbf/a%2Fb", "catch_all", {{"asset_path", "pbf/a/b"}}},  // decoded slash: two segments
      {"GET", "/pbf/", "catch_all", {{"asset_path", "pbf/"}}},          // a parameter is never empty
      {"GET", "/n/42", "int", {{"id", "42"}}},
      {"GET", "/n/4x", "catch_all", {{"asset_path", "n/4x"}}},
      {"GET", "/files/rel.csv", "csv", {{"name", "rel"}}},
      {"GET", "/assets/js/app.js", "assets", {{"rest", "js/app.js"}}},
      {"GET", "/assets/", "assets", {{"rest", ""}}},
      {"GET", "/", "root", ordered_json::object()},
      {"POST", "/anything/deep", "catch_all", {{"asset_path", "anything/deep"}}},
  };
  for (const auto& c : cases) {
    auto req = make(c.method, c.target);
    auto res = router.dispatch(req);
    auto b = body_of(res);
    EXPECT_EQ(b["route"], c.route) << c.target;
    EXPECT_EQ(b["params"], c.params) << c.target;
  }
}

TEST(HttpRouter, RoutesStartingWithAParameterKeepTheirPlaceAmongLiteralOnes) {
  http::Router router;
  router.get("/a/one", named("a_one"));
  router.get("/{p}/two", named("any_two"));
  router.get("/a/{y}", named("a_any"));
  router.get("/{f}.txt", named("any_txt"));
  router.get("/a.txt", named("a_txt"));
  router.add({"POST"}, "/a/{y}", named("a_post"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/one", "a_one"}, {"/a/two", "any_two"}, {"/b/two", "any_two"}, {"/a/three", "a_any"},
      {"/a.txt", "any_txt"}, {"/b.txt", "any_txt"},
  };
  for (const auto& [target, route] : cases) {
    auto req = make("GET", target);
    EXPECT_EQ(body_of(router.dispatch(req))["route"], route) << target;
  }
  auto post = make("POST", "/a/one");
  EXPECT_EQ(body_of(router.dispatch(post))["route"], "a_post");
  auto missing = make("GET", "/a");
  EXPECT_THROW(router.dispatch(missing), http::NotFound);
  auto del = make("DELETE", "/b/two");
  EXPECT_THROW(router.dispatch(del), http::MethodNotAllowed);
}

TEST(HttpRouter, UnknownPathIs404AndForeignMethodIs405WithAllow) {
  http::Application app;
  app.router().add({"GET", "POST"}, "/home", named("home"));
  app.router().put("/home", named("home_put"));  // later route for the same path
  app.router().get("/only/{x}", named("only"));

  auto missing = make("GET", "/nao/existe");
  auto r404 = app.handle(missing);
  EXPECT_EQ(r404.status, 404);
  EXPECT_EQ(body_of(r404), (ordered_json{{"status", false}, {"message", "Não encontrado."}}));

  auto patch = make("PATCH", "/home");
  auto r405 = app.handle(patch);
  EXPECT_EQ(r405.status, 405);
  EXPECT_EQ(r405.headers.value("allow"), "GET, POST, PUT");  // every route of the path

  auto put = make("PUT", "/home");
  EXPECT_EQ(body_of(app.handle(put))["route"], "home_put");  // a later route with the method still serves
}

TEST(HttpRouter, HeadOnlyWhereDeclared) {
  http::Application app;
  app.router().get("/page", named("page"));
  app.router().add({"HEAD", "GET"}, "/asset", named("asset"));
  auto head_page = make("HEAD", "/page");
  auto r = app.handle(head_page);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers.value("allow"), "GET");
  auto head_asset = make("HEAD", "/asset");
  EXPECT_EQ(app.handle(head_asset).status, 200);
  // One path served by a HEAD route and a GET route (the asset routes) names both.
  app.router().add({"HEAD"}, "/file", named("file_head"));
  app.router().get("/file", named("file_get"));
  auto trace = make("TRACE", "/file");
  EXPECT_EQ(app.handle(trace).headers.value("allow"), "HEAD, GET");
}

TEST(HttpRouter, BodyRulesComeFromTheRouteThatWouldServe) {
  http::Router router;
  http::Route upload({"POST"}, "/envio/{x}", named("envio"));
  upload.max_body_bytes = 1u << 26;
  upload.upload = true;
  router.add(upload);
  router.add({"GET", "POST"}, "/{rest:path}", named("catch_all"));
  EXPECT_EQ(router.body_rule("POST", "/envio/a").max_body_bytes, 1u << 26);
  EXPECT_TRUE(router.body_rule("POST", "/envio/a").upload);
  EXPECT_FALSE(router.body_rule("GET", "/envio/a").upload);  // served by the catch-all
  EXPECT_EQ(router.body_rule("POST", "/outra").max_body_bytes, 0u);
}

TEST(HttpRouter, GroupsKeepOrderAndLateRoutesGoAheadOfCatchAll) {
  http::Router router;
  router.include({"/api", {{{"GET"}, "/a", named("a"), "rota_a", "Resumo A", {"x"}}, {{"GET"}, "/b", named("b"), "rota_b"}}, {"api"}});
  router.get("/{asset_path:path}", named("catch_all"), "fallback");
  router.insert_before_catch_all({{"GET"}, "/late", named("late"), "late"});
  router.insert_before_catch_all(http::RouteGroup{"/eng", {{{"POST"}, "/run", named("run"), "run"}}, {}});

  auto req = make("GET", "/late");
  EXPECT_EQ(body_of(router.dispatch(req))["route"], "late");

  std::vector<std::string> patterns;
  for (const auto& info : router.routes()) patterns.push_back(info.pattern);
  EXPECT_EQ(patterns, (std::vector<std::string>{"/api/a", "/api/b", "/late", "/eng/run", "/{asset_path:path}"}));
  auto first = router.routes().front();
  EXPECT_EQ(first.name, "rota_a");
  EXPECT_EQ(first.summary, "Resumo A");
  EXPECT_EQ(first.tags, (std::vector<std::string>{"x", "api"}));
  EXPECT_EQ(first.methods, (std::vector<std::string>{"GET"}));

  http::Router empty;
  empty.insert_before_catch_all({{"GET"}, "/x", named("x"), "x"});  // no catch-all: appended
  EXPECT_EQ(empty.size(), 1u);
}

TEST(HttpRouter, BadPatternsAreRefusedAtRegistration) {
  http::Router router;
  for (std::string p : {"nope", "/a/{x", "/a/{}", "/{p:path}/more", "/a/{x:float}", "/a/pre{p:path}"}) {
    EXPECT_THROW(router.get(p, named("x")), std::invalid_argument) << p;
  }
}

TEST(HttpApplication, MiddlewareRunsOutermostFirstAndSeesRenderedRefusals) {
  http::Application app;
  std::vector<std::string> trace;
  auto layer = [&trace](std::string name) {
    return [&trace, name](http::Request& req, const http::Next& next) {
      trace.push_back(name + ">");
      auto res = next(req);
      trace.push_back("<" + name + ":" + std::to_string(res.status));
      return res;
    };
  };
  app.use(layer("A"));
  app.use(layer("B"));
  app.use_outermost(layer("O"));
  app.router().get("/ok", [&trace](http::Request&) {
    trace.push_back("handler");
    return http::Response::text("ok");
  });
  app.router().get("/refuse", [](http::Request&) -> http::Response { throw http::Refusal("Acesso não autorizado.", 403); });

  auto ok = make("GET", "/ok");
  EXPECT_EQ(app.handle(ok).body, "ok");
  EXPECT_EQ(trace, (std::vector<std::string>{"O>", "A>", "B>", "handler", "<B:200", "<A:200", "<O:200"}));

  trace.clear();
  auto refused = make("GET", "/refuse");
  auto r = app.handle(refused);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(body_of(r), (ordered_json{{"status", false}, {"message", "Acesso não autorizado."}}));
  EXPECT_EQ(trace.back(), "<O:403");  // the middleware saw the refusal as an answer
}

TEST(HttpApplication, RefusalAndFailureRenderingCanBeReplaced) {
  http::Application app;
  app.router().get("/boom", [](http::Request&) -> http::Response {
    throw std::runtime_error("senha=segredo host=db.interno");
  });
  app.router().get("/refuse", [](http::Request&) -> http::Response {
    http::Headers h;
    h.set("Retry-After", "3");
    throw http::Refusal("Tente depois.", 503, h);
  });

  auto boom = make("GET", "/boom");
  auto r = app.handle(boom);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("segredo"), std::string::npos);
  EXPECT_EQ(body_of(r)["message"], "Erro interno do servidor.");

  auto refuse = make("GET", "/refuse");
  auto rr = app.handle(refuse);
  EXPECT_EQ(rr.status, 503);
  EXPECT_EQ(rr.headers.value("retry-after"), "3");

  app.on_refusal([](const http::Request& req, const http::Refusal& e) {
    return http::Response::json({{"detail", e.what()}, {"path", req.path}}, e.status());
  });
  app.on_error([](const http::Request&, const std::exception*) { return http::Response::text("Internal Server Error", 500); });
  auto missing = make("GET", "/x");
  EXPECT_EQ(app.handle(missing).body, R"({"detail":"Não encontrado.","path":"/x"})");
  auto boom2 = make("GET", "/boom");
  EXPECT_EQ(app.handle(boom2).body, "Internal Server Error");

  // A failing middleware is rendered at the outside too.
  app.use([](http::Request&, const http::Next&) -> http::Response { throw std::logic_error("x"); });
  auto any = make("GET", "/refuse");
  EXPECT_EQ(app.handle(any).status, 500);
}

// The failure nobody foresaw is written as every other failure line: the
// request's method and path, the text escaped, the trace of the throw after it.
TEST(HttpApplication, AnUnexpectedFailureIsLoggedWithItsTrace) {
  http::Application app;
  app.router().get("/falha", [](http::Request&) -> http::Response {
    falha_sem_previsao();
    return {};
  });
  quorvel::testing::LogCapture capture(spdlog::default_logger());
  auto request = make("GET", "/falha?id=abc");
  EXPECT_EQ(app.handle(request).status, 500);
  // A renderer that fails too: its own line, with its own trace.
  app.on_error([](const http::Request&, const std::exception*) -> http::Response {
    falha_sem_previsao();
    return {};
  });
  auto again = make("GET", "/falha");
  EXPECT_EQ(app.handle(again).status, 500);
  capture.stop();
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(quorvel::testing::failure_line(entries[0], "error|Falha ao atender GET /falha: id=abc\\nfim",
                                             "falha_sem_previsao"));
  EXPECT_TRUE(quorvel::testing::failure_line(entries[1], "error|Falha ao atender GET /falha: id=abc\\nfim",
                                             "falha_sem_previsao"));
  EXPECT_TRUE(quorvel::testing::failure_line(
      entries[2], "error|Falha ao montar a resposta de erro para GET /falha: id=abc\\nfim", "falha_sem_previsao"));
}

TEST(HttpApplication, EmptyApplicationAnswers404) {
  http::Application app;
  for (std::string m : {"GET", "POST", "HEAD"}) {
    auto req = make(m, "/");
    EXPECT_EQ(app.handle(req).status, 404) << m;
  }
}
