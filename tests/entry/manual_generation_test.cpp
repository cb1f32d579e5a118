// A manual generation asked of the load service as the web program asks it:
// the intake answers at once, the run goes through the pool holding the
// global load lock and lands on the load tracking tables.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/db.hpp"
#include "entry/manual_load_hooks.hpp"
#include "indicators/engine/carga_token.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/manual/hooks.hpp"
#include "loads/scheduler/locks.hpp"
#include "loads/service/load_service.hpp"
#include "loads/service/manual_queue.hpp"
#include "loads/tracking/schema.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "support/child_process.hpp"
#include "support/engine_world.hpp"
#include "support/load_side.hpp"
#include "support/synthetic_municipality.hpp"

namespace t = quorvel::testing;
namespace http = quorvel::http;
using nlohmann::ordered_json;

namespace {

ordered_json post(const std::string& url, const ordered_json& body, long* status) {
  quorvel::http_client::Request req;
  req.method = "POST";
  req.url = url;
  req.body = body.dump();
  req.headers = {{"Content-Type", "application/json"},
                 {std::string(quorvel::indicators::CARGA_TOKEN_HEADER), quorvel::indicators::carga_service_token()}};
  req.timeout = std::chrono::seconds(30);
  auto res = quorvel::http_client::send(req);
  *status = res.status;
  return ordered_json::parse(res.body);
}

// Polls the run until it leaves "running" (at most 60 s).
std::string wait_for_run(const t::EngineWorld& world, long long run) {
  std::string status = "running";
  for (int i = 0; i < 600 && status == "running"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = world.own_scalar("SELECT status FROM public.carga_quorvel_execucoes WHERE id_execucao = " +
                              std::to_string(run));
  }
  return status;
}

// The load service of one engine client on a free loopback port, with the
// program entry's manual-generation wiring and a lock file of its own.
class ManualGenerationService : public ::testing::Test {
protected:
  void SetUp() override {
    {
      quorvel::db::SchemaMigrationScope scope;
      quorvel::loads::_ensure_quorvel_tables();
      auto c = quorvel::db::connect();
      quorvel::db::Cursor cur(*c);
      const std::string sfx = quorvel::db::safe_base_suffix(world.base);
      quorvel::indicators::ensure_cad_acomp_main_table(cur, sfx);
      quorvel::indicators::ensure_cad_acomp_cache_table(cur, sfx);
      c->commit();
    }
    world.own_exec("ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS ativo BOOLEAN DEFAULT TRUE, "
                   "ADD COLUMN IF NOT EXISTS equipes_perfil JSONB");
  }
  void TearDown() override {
    if (server) server->stop();
    quorvel::indicators::install_manual_load_hooks({});
  }
  void start() {
    quorvel::entry::install_manual_load_hooks();
    http::ServeOptions so;
    so.host = "127.0.0.1";
    so.port = port;
    so.access_log = false;
    server = std::make_unique<http::Server>(quorvel::loads::build_carga_app("127.0.0.1"), so);
    server->start();
  }
  // Asks for a generation of `report`; its run id.
  long long ask(const std::string& report) {
    long status = 0;
    const ordered_json answer = post(
        url, {{"action", "gerar_indicador"}, {"report", report}, {"quad", "Q2.2025"}, {"base", world.base}}, &status);
    EXPECT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer["message"],
              "Geracao manual iniciada para " + quorvel::indicators::manual_report_label(report) + ".");
    return answer.value("id_execucao", 0LL);
  }
  std::string run_column(long long run, const std::string& column,
                         const std::string& table = "carga_quorvel_execucoes") {
    return world.own_scalar("SELECT " + column + " FROM public." + table + " WHERE id_execucao = " +
                            std::to_string(run));
  }

  t::EngineWorld world;
  t::TempFolder tmp;
  int port = t::free_port();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/orvalis360/carga-agendada";
  t::ScopedEnv secret{"QUORVEL_V2_SECRET_KEY", "segredo-de-teste"};
  t::ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
  t::ScopedEnv api{"ORVALIS_CARGA_API_URL", url.c_str()};
  t::ScopedEnv sleep{"ORVALIS_CARGA_MANUAL_SLEEP", "0"};
  t::ScopedEnv lock{"QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE", tmp.file("carga_execution.lock").c_str()};
  std::unique_ptr<http::Server> server;
};

}  // namespace

TEST_F(ManualGenerationService, RunsThroughThePoolAndLandsOnTheTracking) {
  t::SyntheticOptions options;
  options.end_date = "2025-08-31";  // the figures below are of this history
  options.pessoas = 200;
  options.create_schema = false;
  t::generate_synthetic_municipality(world.pec.name(), options);
  start();
  const long long run = ask("cad_acomp");
  ASSERT_EQ(wait_for_run(world, run), "success") << run_column(run, "message");
  auto client = quorvel::db::fetch_one("SELECT status, detalhes FROM public.carga_quorvel_clientes WHERE "
                                       "id_execucao = " + std::to_string(run));
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)["status"], "success");
  EXPECT_EQ((*client)["detalhes"]["cad_acomp"]["status"], "success") << (*client)["detalhes"].dump();
  EXPECT_EQ((*client)["detalhes"]["geral"]["status"], "skipped");
  EXPECT_EQ(world.own_scalar("SELECT status FROM public.orvalis_360_controle WHERE report = 'cad_acomp'"), "success");
}

TEST_F(ManualGenerationService, GivesUpWhenAnotherLoadHoldsTheGlobalLock) {
  t::ScopedEnv wait("QUORVEL_BUILD_MANUAL_LOCK_WAIT_SECONDS", "0");
  auto held = quorvel::loads::acquire_carga_execution_lock(tmp.path());
  start();
  const long long run = ask("c6_pessoa_idosa");
  EXPECT_EQ(wait_for_run(world, run), "error");
  EXPECT_EQ(run_column(run, "message"), quorvel::loads::MANUAL_LOCK_GAVE_UP);
  // Its client row does not stay running with its reports pending.
  EXPECT_EQ(run_column(run, "status", "carga_quorvel_clientes"), "error");
}
