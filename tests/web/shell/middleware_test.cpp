// The outer middleware: the one-time setup transition of the process, the
// product headers, the update gate, and assets passing untouched. The
// fixtures (app_fixtures.hpp) install a folder of their own (WebInstall).
#include <gtest/gtest.h>

#include <atomic>

#include "app_fixtures.hpp"
#include "support/web_fixture.hpp"
#include "platform/session_cookie.hpp"
#include "web/shell/app.hpp"
#include "web/shell/middleware.hpp"
#include "web/shell/services.hpp"

namespace main_ = quorvel::web;
namespace http = quorvel::http;
using json = nlohmann::ordered_json;
using quorvel::testing::Answer;
using quorvel::testing::WebClient;
using quorvel::testing::WebLifecycle;
using quorvel::testing::WebStaticAssets;

namespace {

TEST_F(WebLifecycle, SetupTransitionStartsTheFundingPreparationOnce) {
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
  const int checks = setup_checks;
  for (int i = 0; i < 3; ++i) c.get("/pagina");
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(setup_checks, checks);  // the flag alone is tested now
  // Assets never trigger it.
  EXPECT_EQ(c.get("/assets/x.css").status, 404);
}

TEST_F(WebStaticAssets, GuardHeadersAndTheUpdateGate) {
  WebClient c(app_);
  // A non-asset answer carries the product headers, replacing a handler's own value.
  Answer page = c.get("/pagina-inexistente");
  EXPECT_EQ(page.header("x-quorvel-product"), "quorvel-aps-v2");
  EXPECT_EQ(page.header("x-quorvel-generation"), "v2");

  main_::services().update_gate_response = [](const quorvel::http::Request&) {
    auto r = quorvel::http::Response::json(json{{"detail", "Atualização em andamento."}, {"status", "applying"}}, 503);
    r.headers.set("retry-after", "3");
    return std::optional<quorvel::http::Response>(r);
  };
  Answer held = c.get("/login");
  EXPECT_EQ(held.status, 503);
  EXPECT_EQ(held.header("retry-after"), "3");
  EXPECT_FALSE(held.headers.has("x-quorvel-product"));
  EXPECT_TRUE(held.cookies.empty());
  // Assets are never held.
  EXPECT_EQ(c.get("/assets/css/app.css").status, 200);
  Answer post = c.send("POST", "/assets/css/app.css");
  EXPECT_EQ(post.status, 404);
  EXPECT_FALSE(post.headers.has("x-quorvel-product"));
}

TEST(SecurityHeaders, DefaultsForHtmlAndNoStoreForPersonalData) {
  struct Case {
    std::string name, path, type;
    bool logged_in;
    std::vector<std::pair<std::string, std::string>> own;  // headers the route set
    std::string frame, csp, cache;                         // expected ("" absent)
  };
  const std::string html = "text/html; charset=utf-8";
  const std::vector<Case> cases = {
      {"login page", "/login", html, false, {}, "SAMEORIGIN", "frame-ancestors 'self'", ""},
      {"panel page", "/home", html, true, {}, "SAMEORIGIN", "frame-ancestors 'self'", "no-store"},
      {"api answer", "/api/v2/session", "application/json", false, {}, "", "", "no-store"},
      {"logged-in json", "/painel/dados", "application/json", true, {}, "", "", "no-store"},
      {"route's own rules", "/pec/link", html, true,
       {{"Content-Security-Policy", "frame-ancestors https://pec"}, {"Cache-Control", "private, max-age=60"}},
       "", "frame-ancestors https://pec", "private, max-age=60"},
      {"asset", "/assets/css/app.css", "text/css", true, {}, "", "", ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.target = c.path;
    req.parse_target_and_cookies();
    if (c.logged_in) quorvel::session_cookie::session(req) = json{{"access_true", true}};
    http::Response res = http::Response::text("x");
    res.headers.set("content-type", c.type);
    for (const auto& [k, v] : c.own) res.headers.set(k, v);
    main_::apply_security_headers(req, res);
    EXPECT_EQ(res.headers.value("x-frame-options"), c.frame) << c.name;
    EXPECT_EQ(res.headers.value("content-security-policy"), c.csp) << c.name;
    EXPECT_EQ(res.headers.value("cache-control"), c.cache) << c.name;
    const bool defaults = !c.frame.empty();
    EXPECT_EQ(res.headers.value("x-content-type-options"), defaults ? "nosniff" : "") << c.name;
    EXPECT_EQ(res.headers.value("referrer-policy"), defaults ? "same-origin" : "") << c.name;
  }
}

}  // namespace
