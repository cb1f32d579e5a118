/*
 * Exercises the HTTP layer in memory, with no socket: text parsing, the counting of form memory,
 * route matching, and the rendering of answers. Routing tests build requests with `make` and
 * register handlers from `named`, which send back the route's name and parameters as JSON for
 * `body_of` to read. Tests on the router alone meet its refusals as exceptions, while tests on an
 * application meet them as rendered statuses. The memory tests keep a `RequestMemory` alive while
 * a form is read: the parsing calls are not handed the account, yet they charge it, so it has to
 * be declared first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/body_memory.hpp"
#include "platform/http_router.hpp"
#include "support/log_capture.hpp"

namespace http = quorvel::http;
using nlohmann::ordered_json;

namespace {

// The path, query and cookies exist only after `parse_target_and_cookies` has run. No header is
// set here, so a test that needs cookies builds its request by hand and parses after adding the
// header.
http::Request make(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.parse_target_and_cookies();
  return r;
}

// The name is captured by value because the handler outlives this call. The parameters are read
// from the request, so the answer shows what the router stored there before calling the handler.
http::Handler named(std::string name) {
  return [name](http::Request& req) {
    ordered_json params = ordered_json::object();
    for (const auto& [k, v] : req.path_params) params[k] = v;
    return http::Response::json({{"route", name}, {"params", params}});
  };
}

// Throws when the body is not JSON, so plain text answers are compared through `body` directly.
ordered_json body_of(const http::Response& r) { return ordered_json::parse(r.body); }

// Kept out of line so that it has a stack frame of its own, whose name the logged trace is
// searched for. The newline in the text is there to show that the log line escapes it.
[[gnu::noinline]] void falha_sem_previsao() { throw std::runtime_error("id=abc\nfim"); }

}  // namespace

TEST(HttpText, QueryStringsAreDecodedAndKeepRepeatedKeys) {
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::string>> items;
  };
  // Pairs are split before they are decoded: in `x=%2B%26%3D` the decoded `&` and `=` belong to
  // the value and start no new pair. Both `+` and `%20` give a space, an escape that is malformed
  // or cut short stays as written, and the empty pair in `flag&&x` is dropped.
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
  // The headers go in before the parse below, which reads the cookies from them. Quotes around a
  // value are removed, and a piece without `=` gives no cookie.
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

  // A target in absolute form loses its scheme and host, so it is routed by the same path as a
  // plain one.
  auto absolute = make("GET", "http://example.org/a?b=1");
  EXPECT_EQ(absolute.path, "/a");
  EXPECT_EQ(absolute.query_param("b"), "1");
}

TEST(HttpText, HeaderAndCookieValuesCannotSplitAnAnswer) {
  http::Headers h;
  // A line break inside a value would end the header and let the rest pass for a header of its
  // own, so it is refused when the value is set, before an answer is written.
  EXPECT_THROW(h.add("Location", "/x\r\nSet-Cookie: evil=1"), std::invalid_argument);
  EXPECT_THROW(h.add("Bad Name", "v"), std::invalid_argument);
  EXPECT_THROW(http::Response::redirect("/a\nb"), std::invalid_argument);
  http::Response r;
  // A semicolon ends a cookie's value, so `b` would be read as an attribute.
  EXPECT_THROW(r.set_cookie("s", "a;b"), std::invalid_argument);
  http::CookieOptions o;
  o.max_age = 60;
  o.secure = true;
  // Only `max_age` and `secure` were set above; the path, `HttpOnly` and `SameSite=Lax` in the
  // expected text are the defaults of `CookieOptions`.
  r.set_cookie("quorvel_aps_v2_session", "tok.en", o);
  EXPECT_EQ(r.cookies.back(), "quorvel_aps_v2_session=tok.en; Max-Age=60; Path=/; Secure; HttpOnly; SameSite=Lax");
  // A browser drops a cookie when it is sent again already expired, hence the empty value with
  // `Max-Age=0`.
  r.delete_cookie("x");
  EXPECT_NE(r.cookies.back().find("x=; Max-Age=0"), std::string::npos);
}

TEST(HttpText, FormBodiesAndJsonBodies) {
  http::Request r;
  r.body = "a=1&b=x+y";
  EXPECT_TRUE(r.form().empty());  // no content type
  // The media type is recognised with a parameter such as the charset after it.
  r.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(r.form().get("b"), "x y");
  EXPECT_FALSE(r.json_body());
  // The content type still says form: `json_body` goes by the body alone and gives nothing when
  // the text does not parse. The dump below keeps `z` before `a`, the order of the input and not
  // of the alphabet.
  r.body = R"({"z":1,"a":[true]})";
  ASSERT_TRUE(r.json_body());
  EXPECT_EQ(r.json_body()->dump(), R"({"z":1,"a":[true]})");

  // A NUL byte or invalid UTF-8 in a field name or value is bad input.
  for (const char* bad : {"login=admin%00junk", "login=%C3%28", "a%00=1", "x=%FF", "s=%ED%A0%80"}) {
    // `%C3` opens a two-byte character but `%28` cannot continue it, `%FF` occurs nowhere in
    // UTF-8, and `%ED%A0%80` would encode the surrogate U+D800. Both `form` and `json_body` follow
    // the current body, so the same request can be used again.
    r.body = bad;
    EXPECT_THROW(r.form(), http::InvalidForm) << bad;
  }
  r.body = "nome=Jos%C3%A9&x=%E2%82%AC";
  EXPECT_EQ(r.form().get("nome"), "José");
}

TEST(HttpText, DeclaredLengthIsComparedWithoutOverflow) {
  struct Case {
    const char* length;  // nullptr: no Content-Length
    bool over_ten;
  };
  // Surrounding spaces and leading zeros do not change the number, so `011` is 11 and passes ten.
  // Text that is not plain digits declares nothing, so false means "not known to be larger", not
  // "fits". Twenty nines exceed 2^64 - 1 and still have to compare as larger instead of wrapping
  // to a small number.
  const Case cases[] = {
      {nullptr, false}, {"", false},   {"10", false}, {" 11 ", true}, {"011", true},
      {"1e3", false},   {"-11", false}, {"99999999999999999999", true},  // past 64 bits
      {"18446744073709551615", true},  {"9999999999999999999", true},
  };
  for (const auto& c : cases) {
    http::Request r;
    if (c.length) r.headers.set("Content-Length", c.length);
    EXPECT_EQ(r.declares_more_than(10), c.over_ten) << (c.length ? c.length : "none");
  }
  http::Request r;
  r.headers.set("Content-Length", "18446744073709551615");
  // The comparison is strict: a length equal to the limit is within it, even at the largest 64-bit
  // value, and a limit one lower is passed.
  EXPECT_FALSE(r.declares_more_than(18446744073709551615ull));
  EXPECT_TRUE(r.declares_more_than(18446744073709551614ull));
}

// What a form costs, by glibc's blocks (an 8-byte header, 16-byte steps, 32
// at least): the list of pairs is one block of 64 bytes a pair; a text of up
// to 15 characters stays inside its std::string, a longer one gets a block of
// its reserved room (the raw length, 30 at least) plus its terminator.
TEST(HttpForm, BodiesAreCountedAsTheyAreBuilt) {
  struct Case {
    std::string body;
    std::uint64_t counted;
  };
  // Three pairs take 192 bytes, plus 8 of header is 200, rounded up to 208. One pair takes 64 + 8
  // = 72, so 80. A text of 20 reserves 30 and a terminator, 31 + 8 = 39, so 48; one of 40 needs 41
  // + 8 = 49, so 64. An empty body has no pairs and so no block at all.
  const std::vector<Case> cases = {
      {"", 0},
      {"a=1&b=2&a=3", 208},                       // 192 bytes of pairs: a block of 208
      {"k=" + std::string(20, 'x'), 80 + 48},     // 64 of pairs; 31 of text
      {"k=" + std::string(40, 'x'), 80 + 64},     // 41 of text
      {std::string(16, 'n') + "=%41", 80 + 48},   // the name's room counted from its raw length
  };
  for (const auto& c : cases) {
    std::atomic<std::uint64_t> used{0};
    http::RequestMemory account(used, 1u << 20);
    // The result is dropped at once and its memory freed, yet the count stays: a charge belongs to
    // the request, not to the form that caused it.
    http::parse_form_body(c.body);
    EXPECT_EQ(account.counted(), c.counted) << c.body;
    EXPECT_EQ(used.load(), c.counted) << c.body;
  }
  // Short of room: 413 when the form passes the whole budget, 503 when other
  // requests hold the room; what was counted before the refusal stays counted
  // until the request ends.
  {
    std::atomic<std::uint64_t> used{0};
    // One byte less than the 208 the three pairs need. The block is charged before it is made and
    // the refused charge is not added, so `used` is still 0 below although the account is alive.
    http::RequestMemory account(used, 207);
    try {
      http::parse_form_body("a=1&b=2&a=3");
      ADD_FAILURE() << "a form past the budget was built";
    } catch (const http::MemoryRefusal& e) {
      EXPECT_EQ(e.status(), 413);
      EXPECT_STREQ(e.what(), "Pedido muito grande.");
    }
    EXPECT_EQ(used.load(), 0u);
  }
  {
    // Other requests hold 1000 of the 1127 allowed. The list's 80 brings the total to 1080 and
    // fits; the text's 48 would make 1128, one too many. The form needs only 128 by itself, well
    // within the budget, so the answer is 503 and not 413.
    std::atomic<std::uint64_t> used{1000};
    http::RequestMemory account(used, 1000 + 80 + 47);
    try {
      http::parse_form_body("k=" + std::string(20, 'x'));
      ADD_FAILURE() << "a form past the room left was built";
    } catch (const http::MemoryRefusal& e) {
      EXPECT_EQ(e.status(), 503);
    }
    EXPECT_EQ(account.counted(), 80u);  // the list; its text found no room
  }
}

TEST(HttpForm, FieldBoundIsAppliedBeforeAnythingIsBuilt) {
  http::Request r;
  r.headers.set("Content-Type", "application/x-www-form-urlencoded");
  r.body = "a&&b=&c=3";  // three fields: the empty pair is none
  std::atomic<std::uint64_t> used{0};
  http::RequestMemory account(used, 1u << 20);
  try {
    // Three fields against a bound of two. The zero count after the exception shows that the
    // fields are counted on the raw body, before the list is allocated.
    r.form(2);
    ADD_FAILURE() << "a form past its bound was read";
  } catch (const http::TooManyFormFields& e) {
    EXPECT_EQ(e.status(), 413);
    EXPECT_EQ(e.bound(), 2u);
  }
  EXPECT_EQ(account.counted(), 0u);
  // The bound is inclusive, so three fields pass with 3. This call alone makes the 208 bytes
  // expected at the end.
  const http::Params form = r.form(3);
  ASSERT_EQ(form.size(), 3u);
  EXPECT_EQ(form.items()[0], http::Params::Item("a", ""));
  EXPECT_EQ(form.items()[2], http::Params::Item("c", "3"));
  // A URL's query is not a body: no bound, nothing counted.
  EXPECT_EQ(http::parse_query("a&b&c&d").size(), 4u);
  EXPECT_EQ(account.counted(), 208u);
}

TEST(HttpForm, RecordsKeepFirstPlacesAndRepeatedValues) {
  // Returns the dumped text, so the comparisons below check the order of the members as well as
  // their values.
  const auto record = [](std::string body, http::RepeatedField repeated, ordered_json base = ordered_json::object()) {
    return http::form_record(http::parse_form_body(body), repeated, std::move(base)).dump();
  };
  // `a` keeps the place of its first appearance while taking its last value.
  EXPECT_EQ(record("a=1&b=2&a=3", http::RepeatedField::last_value), R"({"a":"3","b":"2"})");
  // Only a repeated name becomes a list; `b`, seen once, stays a plain string. An empty value
  // still counts as an element.
  EXPECT_EQ(record("a=1&b=2&a=3&a=", http::RepeatedField::list), R"({"a":["1","3",""],"b":"2"})");
  EXPECT_EQ(record("", http::RepeatedField::list), "{}");
  // A name of the base takes the form's value in the base's place.
  EXPECT_EQ(record("a=1&n=2", http::RepeatedField::last_value, {{"x", "q"}, {"a", "q"}}),
            R"({"x":"q","a":"1","n":"2"})");
  // The base's value is replaced and does not join the list of the form's values.
  EXPECT_EQ(record("a=1&a=2", http::RepeatedField::list, {{"a", "q"}}), R"({"a":["1","2"]})");

  // Counted beyond the pairs (whose texts are moved in): the record's
  // members, 48 bytes each, and each value's text, a block of 48; a list adds
  // its own block of 32 and one of 16 bytes an element. The scratch of the
  // build is given back.
  std::atomic<std::uint64_t> used{0};
  http::RequestMemory account(used, 1u << 20);
  http::Params pairs = http::parse_form_body("a=1&b=2&a=3");
  ASSERT_EQ(account.counted(), 208u);
  // The pairs are moved in so that their texts are not charged twice. The 208 of the list already
  // charged stays in the count.
  http::form_record(std::move(pairs), http::RepeatedField::list);
  // members: 96 bytes, a block of 112; "a": 32 + 48 (two elements of 16) + 2 x 48; "b": 48
  EXPECT_EQ(account.counted(), 208u + 112 + 32 + 48 + 96 + 48);
}

TEST(HttpForm, NamedTextsAreReadWithoutBuildingTheForm) {
  std::string many;
  // Built as a form, these fields would need over 6 MB of pairs at 64 bytes each, far past the
  // account's 1 MiB. The calls below succeed only because they scan the body without making the
  // list.
  for (int i = 0; i < 100000; ++i) many += "a&";
  many += std::string(200000, 'c');  // a name too long to be one of those sought
  std::atomic<std::uint64_t> used{0};
  http::RequestMemory account(used, 1u << 20);
  // Names are decoded before they are compared, so `csrf%5Ftoken` is found too, and the later `t
  // 2` overrides its `t 1`. The result follows the order of the names asked for, not that of the
  // body. Both values are short enough to stay inside their strings, so nothing is counted.
  EXPECT_EQ(http::form_texts("action=get_config&a&csrf%5Ftoken=t+1&csrf_token=t%202&" + many, {"csrf_token", "action"}),
            ordered_json({{"csrf_token", "t 2"}, {"action", "get_config"}}));
  EXPECT_EQ(http::form_texts(many, {"csrf_token"}), ordered_json::object());
  EXPECT_EQ(account.counted(), 0u);
  // A value found is counted as it is decoded: 40 characters, a block of 64.
  EXPECT_EQ(http::form_texts("csrf_token=" + std::string(40, 't'), {"csrf_token"})["csrf_token"].get<std::string>().size(), 40u);
  EXPECT_EQ(account.counted(), 64u);
}

TEST(HttpRouter, PatternsMatchInOrder) {
  http::Router router;
  // The first registered route that matches wins, so the literal goes ahead of `{codigo}`, which
  // would otherwise take `/pbf/novo`.
  router.get("/pbf/novo", named("novo"));
  router.get("/pbf/{codigo}", named("codigo"));
  router.get("/n/{id:int}", named("int"));
  router.get("/files/{name}.csv", named("csv"));
  router.get("/assets/{rest:path}", named("assets"));
  router.get("/", named("root"));
  // Registered last because it matches any path; placed earlier it would hide the GET routes after
  // it. It is also the only route here that accepts POST.
  router.add({"GET", "POST"}, "/{asset_path:path}", named("catch_all"));

  struct Case {
    std::string method, target, route;
    ordered_json params;
  };
  // A plain parameter stays within one segment, an `int` one takes digits only and still arrives
  // as text, and a `path` one spans slashes and may be empty. So `/n/4x` fails the `int` route and
  // falls through to the catch-all, while `/assets/` matches with an empty `rest`.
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
  // Routes that open with a literal and routes that open with a parameter are interleaved on
  // purpose. A lookup that tried the literal ones first would give `/a/two` to `a_any` and
  // `/a.txt` to `a_txt`; by registration order they go to `any_two` and `any_txt`, which come
  // earlier.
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
  // `/a/one` matches the first route's path but not its method, and the search goes on to the POST
  // route instead of stopping there.
  auto post = make("POST", "/a/one");
  EXPECT_EQ(body_of(router.dispatch(post))["route"], "a_post");
  // No pattern fits `/a`, which gives `NotFound`. `/b/two` below fits `/{p}/two` but not with
  // DELETE, which gives `MethodNotAllowed`.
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
  // The methods are gathered over all routes that match the path, in registration order, so PUT
  // comes last.
  EXPECT_EQ(r405.headers.value("allow"), "GET, POST, PUT");  // every route of the path

  auto put = make("PUT", "/home");
  EXPECT_EQ(body_of(app.handle(put))["route"], "home_put");  // a later route with the method still serves
}

TEST(HttpRouter, HeadOnlyWhereDeclared) {
  http::Application app;
  // `get` declares GET alone and adds no HEAD, so HEAD on this page is a 405 and not an answer
  // without a body.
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
  // 1 << 26 is 67108864 bytes, 64 MiB. The rule is looked up by method and path together, without
  // running the handler.
  upload.max_body_bytes = 1u << 26;
  upload.upload = true;
  router.add(upload);
  router.add({"GET", "POST"}, "/{rest:path}", named("catch_all"));
  EXPECT_EQ(router.body_rule("POST", "/envio/a").max_body_bytes, 1u << 26);
  EXPECT_TRUE(router.body_rule("POST", "/envio/a").upload);
  EXPECT_FALSE(router.body_rule("GET", "/envio/a").upload);  // served by the catch-all
  // The catch-all sets no limit of its own, and its rule shows that as 0.
  EXPECT_EQ(router.body_rule("POST", "/outra").max_body_bytes, 0u);
}

TEST(HttpRouter, GroupsKeepOrderAndLateRoutesGoAheadOfCatchAll) {
  http::Router router;
  // The group's prefix goes in front of its patterns, and its tags follow the route's own, giving
  // `x` and then `api` below.
  router.include({"/api", {{{"GET"}, "/a", named("a"), "rota_a", "Resumo A", {"x"}}, {{"GET"}, "/b", named("b"), "rota_b"}}, {"api"}});
  router.get("/{asset_path:path}", named("catch_all"), "fallback");
  // Appended at the end, `/late` would not be reached, since the catch-all before it matches the
  // same path. Each insertion goes directly ahead of the catch-all, so `/late` and then `/eng/run`
  // keep the order of the calls.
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
  // In turn: no leading slash, a brace left open, a parameter without a name, a `path` parameter
  // that is not last, an unknown type, and literal text before a `path` parameter in its segment.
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
      // `next` returns normally even when the handler throws a `Refusal`, because that is rendered
      // further in. The entry after it is therefore still recorded; an exception passing through
      // would skip it.
      auto res = next(req);
      trace.push_back("<" + name + ":" + std::to_string(res.status));
      return res;
    };
  };
  app.use(layer("A"));
  app.use(layer("B"));
  // `use` nests inwards in the order of the calls, A around B, while `use_outermost` wraps what is
  // already there, so O runs first although it was added last.
  app.use_outermost(layer("O"));
  app.router().get("/ok", [&trace](http::Request&) {
    trace.push_back("handler");
    return http::Response::text("ok");
  });
  // The return type is spelled out because a lambda that only throws would be deduced as returning
  // void.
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
  // The exception's text may hold connection details, so the default answer carries a fixed
  // message and none of that text.
  EXPECT_EQ(r.body.find("segredo"), std::string::npos);
  EXPECT_EQ(body_of(r)["message"], "Erro interno do servidor.");

  auto refuse = make("GET", "/refuse");
  auto rr = app.handle(refuse);
  EXPECT_EQ(rr.status, 503);
  // Headers given to a `Refusal` travel with it into the rendered answer.
  EXPECT_EQ(rr.headers.value("retry-after"), "3");

  // The replacement also renders the router's own refusals: the unknown path below comes out in
  // this shape.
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
  // Attached before the first request, so that its failure line is captured.
  quorvel::testing::LogCapture capture(spdlog::default_logger());
  // The query is left out of the logged line, which names only `GET /falha`; the `id=abc` expected
  // there comes from the exception's text.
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
  // The doubled backslash expects the two characters `\n` in the log where the thrown text had a
  // real line break, so the message stays on one line.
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
    // With no route at all no path can match, so the answer is 404 whatever the method; a 405
    // needs a path that some route knows.
    EXPECT_EQ(app.handle(req).status, 404) << m;
  }
}
