// The outer middleware: the one-time setup transition of the process, the
// product headers, the update gate, and assets passing untouched. The
// fixtures (app_fixtures.hpp) install a folder of their own (WebInstall).
#include <gtest/gtest.h>

#include <atomic>

#include "app_fixtures.hpp"
#include "support/web_fixture.hpp"
#include "web/shell/app.hpp"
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

}  // namespace
