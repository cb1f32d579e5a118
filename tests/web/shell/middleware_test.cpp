// The outer middleware: the one-time setup transition of the process, the
// product headers, the update gate, and assets passing untouched; and the
// session guard, which ends a copied cookie with its session. The fixtures
// (app_fixtures.hpp) install a folder of their own (WebInstall) and the own
// database (WebDatabase).
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <vector>

#include "app_fixtures.hpp"
#include "auth/login.hpp"
#include "auth/server_sessions.hpp"
#include "platform/http_router.hpp"
#include "platform/session_cookie.hpp"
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

// The login page never blocks and is answered on the server's I/O thread;
// while the setup's end is not yet seen, its request goes to a worker first,
// so that the setup check and the start after it (which may wait: the own
// database asked, the preparation started) never hold the I/O thread and
// every other connection on it.
TEST_F(WebLifecycle, TheStartAfterTheSetupWaitsOnAWorkerNeverOnTheIoThread) {
  std::atomic<int> checks_on_io{0}, starts_on_io{0}, starts{0};
  std::atomic<bool> required{true};
  main_::services().finance_cache_start = [&] {
    ++starts;
    if (http::on_io_thread()) ++starts_on_io;
  };
  auto app = build([&] {
    if (http::on_io_thread()) ++checks_on_io;
    return required.load();
  });
  WebClient c(app);
  EXPECT_FALSE(c.get("/login").on_io);
  required = false;
  const Answer first = c.get("/login");
  EXPECT_EQ(first.status, 200);
  EXPECT_FALSE(first.on_io);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(checks_on_io, 0);
  EXPECT_EQ(starts_on_io, 0);
  // Started once.
  EXPECT_EQ(c.get("/login").status, 200);
  EXPECT_EQ(starts, 1);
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

namespace quorvel::testing {
namespace {

// A browser that logs in, and a copy of its cookie taken at that moment.
struct Copied {
  WebClient browser, copy;
  explicit Copied(const std::shared_ptr<http::Application>& app) : browser(app), copy(app) {}
};

TEST_F(WebPages, ACopiedCookieEndsWithItsSession) {
  auto logged_in = [&](const char* login_name, const char* senha, const char* alias) {
    auto pair = std::make_unique<Copied>(app_);
    EXPECT_EQ(login(pair->browser, login_name, senha, alias).header("location"), "../home?page=home");
    pair->copy.session = pair->browser.session;
    EXPECT_EQ(pair->copy.get("/api/v2/session").status, 200);
    return pair;
  };
  auto refused = [](WebClient& c, const std::string& why) {
    EXPECT_EQ(c.get("/api/v2/session").status, 401) << why;
    EXPECT_FALSE(c.session.has_value()) << why << ": the stale cookie is cleared";
    c.session.reset();
  };

  // Logout ("Sair") ends the copy too.
  auto out = logged_in("usuario", "usuario1", "cidadea");
  auto stolen = out->copy.session;
  out->browser.get("/login/logout?cliente=cidadea");
  refused(out->copy, "after logout");
  WebClient page(app_);
  page.session = stolen;
  EXPECT_EQ(page.navigate("/home?page=home").header("location"), "./login");
  page.session = stolen;
  EXPECT_EQ(page.get("/login?cliente=cidadea").status, 200);  // the login page, not a loop to /home

  // A password change, a deactivation or a reset ends every session of that user, and only those
  // (sessions left by earlier tests of the suite end first).
  auth::end_user_sessions(gestor_);
  auto first = logged_in("gestor", "gestor1", "cidadea");
  auto second = logged_in("gestor", "gestor1", "cidadea");
  auto other = logged_in("usuario", "usuario1", "cidadea");
  EXPECT_EQ(auth::end_user_sessions(gestor_), 2);
  refused(first->copy, "after a password change");
  refused(second->browser, "after a password change");
  EXPECT_EQ(other->copy.get("/api/v2/session").status, 200);

  // A session left unused for the idle time ends.
  auto idle = logged_in("gestor", "gestor1", "cidadea");
  db::execute("UPDATE public.quorvel_sessao_usuario SET usada_em = NOW() - INTERVAL '13 hours'");
  {
    ScopedEnv longer(auth::SESSION_IDLE_ENV, "24");
    EXPECT_EQ(idle->copy.get("/api/v2/session").status, 200);  // within a longer limit
  }
  db::execute("UPDATE public.quorvel_sessao_usuario SET usada_em = NOW() - INTERVAL '13 hours'");
  refused(idle->copy, "after 13 idle hours");
  EXPECT_GE(auth::purge_expired_sessions(), 1);
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.quorvel_sessao_usuario WHERE usada_em < NOW() - "
                          "INTERVAL '12 hours'")
                ->at("n"),
            0);

  // A signed cookie without a session id (issued before ids existed, or by any other means) is not logged in.
  json payload = auth::login_user("usuario", "usuario1", "cidadea");
  payload["token"] = auth::new_token();
  auth::prune_session_payload(payload);
  WebClient bare(app_);
  bare.session = session_cookie::encode(payload, "segredo-de-teste-da-sessao", std::time(nullptr));
  refused(bare, "without a session id");

  // The table keeps digests only: no cookie value is stored.
  auto kept = logged_in("admin", "segredo1", "admin");
  const std::string cookie = *kept->browser.session;
  for (const auto& row : db::fetch_all("SELECT sessao_hash FROM public.quorvel_sessao_usuario")) {
    EXPECT_EQ(row["sessao_hash"].get<std::string>().size(), 64u);
    EXPECT_EQ(cookie.find(row["sessao_hash"].get<std::string>()), std::string::npos);
  }
}

TEST(WebSessionIdle, IdleHoursSetting) {
  struct Case {
    const char* value;
    double hours;
  };
  for (const Case& c : std::vector<Case>{{nullptr, 12}, {"", 12}, {"3", 3}, {"0.5", 0.5}, {" 2 ", 2}, {"0", 12},
                                         {"-4", 12}, {"x", 12}, {"8h", 12}}) {
    ScopedEnv env(auth::SESSION_IDLE_ENV, c.value);
    EXPECT_DOUBLE_EQ(auth::session_idle_hours(), c.hours) << (c.value ? c.value : "<unset>");
  }
}

}  // namespace
}  // namespace quorvel::testing
