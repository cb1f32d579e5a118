// The web application as the web program builds it: with the messaging
// runtime switched into the web process, the runtime is started before the
// shell's own start handlers run and stopped before its stop handlers run.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/schema_gate.hpp"
#include "entry/web_app.hpp"
#include "messaging/runtime/runtime.hpp"
#include "support/soon.hpp"
#include "support/update_world.hpp"
#include "support/web_fixture.hpp"
#include "web/shell/periodic_tasks.hpp"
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

// A runtime that cannot start stops the start-up: the error reaches the
// caller and none of the shell's own start handlers runs.
TEST_F(WebAppLifecycle, AMessagingRuntimeThatCannotStartStopsTheStartUp) {
  own_->exec("UPDATE public.quorvel_schema_migrations SET version = version - 1");
  db::reset_schema_version_cache();
  messaging::runtime().reset_database_ready();
  auto app = entry::build_web_app();
  bool finance_started = false;
  web::services().finance_cache_start = [&] { finance_started = true; };
  std::string error;
  try {
    app->startup();
  } catch (const std::exception& e) {
    error = e.what();
  }
  own_->exec("UPDATE public.quorvel_schema_migrations SET version = version + 1");
  db::reset_schema_version_cache();
  messaging::runtime().reset_database_ready();
  EXPECT_EQ(error,
            "Estrutura do banco desatualizada para esta versao. Execute o instalador/atualizador antes de iniciar os "
            "servicos.");
  EXPECT_FALSE(finance_started);
  EXPECT_FALSE(messaging::runtime().started());
}

// The periodic update check as the web program runs it: a feed that trickles
// is read no further once its task is stopped (the stop's start), however
// long its read's bound, and the stop of the task ends at once.
class WebAppUpdateCheck : public WebDatabase {
protected:
  WebInstall install_;
  UpdateWorld world_;
};

TEST_F(WebAppUpdateCheck, TheFeedsReadEndsAtItsTasksStop) {
  UpdateWorld& world = world_;
  (void)entry::build_web_app();
  auto check = web::services().check_update_daily;
  ASSERT_TRUE(check);
  const auto seen = std::make_shared<SteadySend>();
  const std::string feed = world.server().feed_body_for("7.2.0", "pacote");
  world.server().feed = [&, seen](http::Request&) {
    return steady_answer(feed + std::string(6000, ' '), 150, std::chrono::milliseconds(200), seen, "application/json");
  };
  auto task = std::make_unique<web::PeriodicTask>("quorvel-update", std::chrono::hours(1), check,
                                                  "Falha ao verificar atualizacoes");
  const bool reading = comes_true([&] { return seen->sent.load() >= 2; }, std::chrono::minutes(1),
                                  std::chrono::milliseconds(20));
  auto stopped = std::async(std::launch::async, [&] { task->stop(); });
  const bool ended = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  stopped.get();
  web::services() = {};
  EXPECT_TRUE(reading) << "the check never read the feed";
  EXPECT_TRUE(ended) << "the feed was read on after its task's stop";
  EXPECT_FALSE(seen->whole.load());
}

}  // namespace
}  // namespace quorvel::testing
