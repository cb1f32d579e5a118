// The web application as the web program builds it: with the messaging
// runtime switched into the web process, the runtime is started before the
// shell's own start handlers run and stopped before its stop handlers run.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "entry/web_app.hpp"
#include "messaging/runtime/runtime.hpp"
#include "support/web_fixture.hpp"
#include "web/shell/services.hpp"

namespace quorvel::testing {
namespace {

class WebAppLifecycle : public WebDatabase {
protected:
  void TearDown() override { web::services() = {}; }
  WebInstall install_;
  ScopedEnv in_process_{"QUORVEL_BUILD_WHATSAPP_IN_PROCESS", "1"};
};

TEST_F(WebAppLifecycle, TheInProcessMessagingRuntimeStartsFirstAndStopsFirst) {
  messaging::runtime().reset_database_ready();
  auto app = entry::build_web_app();
  // The shell's neighbours as this test sees them (it reads them when its
  // handlers run): each notes whether the runtime is running when it is
  // called; nothing else runs.
  std::mutex m;
  std::vector<std::string> seen;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(m);
    seen.push_back(what + (messaging::runtime().started() ? " com mensageria" : " sem mensageria"));
  };
  web::services().finance_cache_start = [&] { note("financiamento inicia"); };
  web::services().finance_cache_stop = [&] { note("financiamento para"); };
  web::services().orvalis_carga_status = [] { return json::object(); };
  web::services().carga_scheduler_status = [] { return json::object(); };
  web::services().limpar_catalogos = [] { return json{{"clientes", 0}, {"falhas", 0}}; };
  web::services().check_update_daily = [] {};

  app->startup();
  app->shutdown();
  EXPECT_FALSE(messaging::runtime().started());
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"financiamento inicia com mensageria", "financiamento para sem mensageria"}));
}

}  // namespace
}  // namespace quorvel::testing
