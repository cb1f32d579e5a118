// A manual generation asked of the load service as the web program asks it:
// the intake answers at once, the run goes through the pool holding the
// global load lock and lands on the load tracking tables.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/db.hpp"
#include "db/pool.hpp"
#include "entry/manual_load_hooks.hpp"
#include "indicators/engine/carga_token.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/load_end.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/manual/hooks.hpp"
#include "loads/scheduler/locks.hpp"
#include "loads/service/load_service.hpp"
#include "loads/service/manual_queue.hpp"
#include "loads/tracking/board_payload.hpp"
#include "loads/tracking/runs.hpp"
#include "loads/tracking/schema.hpp"
#include "loads/tracking/stale.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "support/child_process.hpp"
#include "support/ended_load.hpp"
#include "support/engine_world.hpp"
#include "support/load_side.hpp"
#include "support/own_cluster.hpp"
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

// Where the fixture's databases live: the shared test server, or a server of
// the test's own that it may kill and start again.
struct SharedServer {};
struct ServerOfItsOwn {
  t::OwnCluster cluster;
  t::ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
};

// The load service of one engine client on a free loopback port, with the
// program entry's manual-generation wiring and a lock file of its own.
template <class Server>
class ManualGenerationOn : public ::testing::Test, protected Server {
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
    quorvel::loads::take_manual_loads_again();  // the process's loads free to run again after the service's stop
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
  // The report update-control table, as a load's first page makes it.
  static void ensure_update_controls() {
    quorvel::db::SchemaMigrationScope scope;
    auto c = quorvel::db::connect();
    quorvel::db::Cursor cur(*c);
    quorvel::indicators::ensure_update_control_table(cur);
    c->commit();
  }
  // Asks for a generation of `report` (with the request's further fields); its run id.
  long long ask(const std::string& report, const ordered_json& fields = ordered_json::object()) {
    long status = 0;
    ordered_json body = {{"action", "gerar_indicador"}, {"report", report}, {"quad", "Q2.2025"}, {"base", world.base}};
    body.update(fields);
    const ordered_json answer = post(url, body, &status);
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
using ManualGenerationService = ManualGenerationOn<SharedServer>;
using ManualGenerationOutage = ManualGenerationOn<ServerOfItsOwn>;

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

// A run that went silent (its load service killed mid-load, three hours
// ago) would refuse every generation of its client and quadrimestre as one
// in progress: the intake closes it first, with its client row and the
// report's control, and the new generation is accepted and runs.
TEST_F(ManualGenerationService, ASilentRunIsClosedBeforeTheIntakeChecksForOneInProgress) {
  const std::string silent = "900";
  world.own_exec(
      "INSERT INTO public.carga_quorvel_execucoes (id_execucao, tarefa, periodo, status, started_at, updated_at, pid, "
      "message) VALUES (" + silent + ", 'orvalis360', 'Q2.2025', 'running', now() - interval '3 hours', "
      "now() - interval '3 hours', 1, 'Disparo manual iniciado para o cliente " + world.base + "')");
  world.own_exec("INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, detalhes, "
                 "started_at, updated_at) VALUES (" + silent + ", 'orvalis360', '" + world.base + "', 'Mun', 'running', "
                 "'{\"cad_acomp\": {\"status\": \"running\"}}', now() - interval '3 hours', now() - interval '3 hours')");
  ensure_update_controls();
  world.own_exec("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, message, "
                 "updated_at) VALUES ('" + world.base + "', 'orvalis_360', 'cad_acomp', 'Q2.2025', 'running', "
                 "'Atualizacao em andamento', now() - interval '3 hours')");
  start();
  // the earlier records are kept to be read
  const long long run = ask("cad_acomp", {{"clear_previous_quorvel_log", false}});
  ASSERT_GT(run, 0);
  const std::string closed = std::string("error ") + quorvel::loads::STALE_CLOSING_MESSAGE;
  EXPECT_EQ(world.own_scalar("SELECT status || ' ' || message FROM public.carga_quorvel_execucoes WHERE id_execucao = " +
                             silent),
            closed);
  EXPECT_EQ(world.own_scalar("SELECT status || ' ' || message FROM public.carga_quorvel_clientes WHERE id_execucao = " +
                             silent),
            closed);
  EXPECT_EQ(wait_for_run(world, run), "success") << run_column(run, "message");
  EXPECT_EQ(world.own_scalar("SELECT status FROM public.orvalis_360_controle WHERE report = 'cad_acomp'"), "success");
}

// The board's intake judges a report held as the load's first page does: a
// report a live load holds (of another quadrimestre, here) is refused at once
// in the words the load service would end its run with a moment later, and
// no run is recorded; once that load's process has ended, its control holds
// the report no more and the generation is let in.
TEST_F(ManualGenerationService, AReportALiveLoadHoldsIsRefusedAtTheIntakeInTheLoadsWords) {
  ASSERT_TRUE(t::own_database_up_past_the_grace());
  t::RunOfAProcess holder("orvalis360", "Q1.2025", world.base, "cad_acomp");
  ensure_update_controls();
  world.own_exec("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, message, "
                 "started_at, updated_at, carga_dona) VALUES ('" + world.base + "', 'orvalis_360', 'cad_acomp', "
                 "'Q1.2025', 'running', 'Atualizacao em andamento', now(), now(), '" +
                 quorvel::indicators::new_load_key(holder.id) + "')");
  start();
  const auto runs = [&] { return world.own_scalar("SELECT count(*) FROM public.carga_quorvel_execucoes"); };
  const std::string before = runs();
  long status = 0;
  const ordered_json refused =
      post(url, {{"action", "gerar_indicador"}, {"report", "cad_acomp"}, {"quad", "Q2.2025"}, {"base", world.base}},
           &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(refused, (ordered_json{{"status", false}, {"message", "Carga deste indicador ja esta em andamento."}}));
  EXPECT_EQ(runs(), before);
  holder.end_process();
  const long long run = ask("cad_acomp");
  ASSERT_GT(run, 0);
  EXPECT_NE(wait_for_run(world, run), "running");  // nothing of it outlives the test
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

// The database killed in the middle of a manual generation: the worker cannot
// write the end, and the run would read "running" (holding every manual load
// back) until it counted as stale. Once the database answers again the end is
// written, by the worker's retry or by the next manual request, whichever
// comes first; what the earlier load published stays as it was.
TEST_F(ManualGenerationOutage, AnEndTheDatabaseMissedIsWrittenWhenItReturns) {
  t::SyntheticOptions options;
  options.end_date = "2025-08-31";
  options.pessoas = 200;
  options.create_schema = false;
  t::generate_synthetic_municipality(world.pec.name(), options);
  t::ScopedEnv pause("ORVALIS_CARGA_MANUAL_SLEEP", "0.3");  // short pages with pauses: the load runs for seconds
  t::ScopedEnv no_wait("QUORVEL_BUILD_CARGA_END_WAIT_SECONDS", "0");  // the worker gives the cut up at once
  start();
  const long long first = ask("cad_acomp");
  ASSERT_EQ(wait_for_run(world, first), "success") << run_column(first, "message");
  const auto published = [&] {
    return world.own_scalar("SELECT count(*) || ':' || md5(string_agg(t::text, '|' ORDER BY t::text)) "
                            "FROM public.tb_dados_vinculo_acomp_talvane_mun t") + " " +
           world.own_scalar("SELECT count(*) || ':' || md5(string_agg(t::text, '|' ORDER BY t::text)) "
                            "FROM public.cache_cadastro_acompanhamento_mun t");
  };
  const std::string before = published();
  // Starts a load and kills the database once its first page is in; the
  // database comes back after the worker has given the run up.
  const auto cut_load = [&] {
    const long long run = ask("cad_acomp", {{"limit", 10}});
    EXPECT_TRUE(t::eventually(
        [&] {
          return world.own_scalar("SELECT detalhes -> 'cad_acomp' ->> 'message' FROM public.carga_quorvel_clientes "
                                  "WHERE id_execucao = " + std::to_string(run))
                     .find("pagina") != std::string::npos;
        },
        std::chrono::seconds(60)));
    cluster.kill();
    EXPECT_TRUE(t::eventually([] { return quorvel::loads::detail::unrecorded_end_count() == 1; },
                              std::chrono::seconds(60)));
    cluster.start();
    // As after any outage, a pooled connection is tested once it has been
    // idle for the pool's check interval; one used just before the kill is not.
    std::this_thread::sleep_for(std::chrono::duration<double>(quorvel::db::PoolQuorvel::CONFERIR_APOS_S + 0.2));
    return run;
  };
  const auto closed_as_failed = [&](long long run) {
    EXPECT_EQ(run_column(run, "status"), "error");
    EXPECT_NE(run_column(run, "message"), "");
    EXPECT_EQ(run_column(run, "status", "carga_quorvel_clientes"), "error");
    EXPECT_EQ(run_column(run, "detalhes -> 'cad_acomp' ->> 'status'", "carga_quorvel_clientes"), "error");
    // The report's update-control record does not stay "running" either,
    // or the next load of the report would be refused on its first page.
    EXPECT_EQ(world.own_scalar("SELECT status FROM public.orvalis_360_controle WHERE report = 'cad_acomp'"), "error");
    EXPECT_EQ(quorvel::loads::detail::unrecorded_end_count(), 0u);
    EXPECT_EQ(published(), before);
  };

  // The retry writes it by itself: the board lets manual loads through again.
  quorvel::loads::detail::set_unrecorded_end_pause(std::chrono::milliseconds(200));
  const long long by_retry = cut_load();
  EXPECT_TRUE(t::eventually([&] { return run_column(by_retry, "status") != "running"; }, std::chrono::seconds(30)));
  closed_as_failed(by_retry);
  EXPECT_FALSE(quorvel::loads::quorvel_manual_block_state().blocked);

  // With no retry due, the next manual request writes it before it checks:
  // accepted at once (the new job waits on the global load lock held here;
  // the earlier records are kept to be read).
  quorvel::loads::detail::set_unrecorded_end_pause(std::chrono::hours(1));
  const long long by_request = cut_load();
  EXPECT_EQ(run_column(by_request, "status"), "running");
  long long next = 0;
  {
    auto held = quorvel::loads::acquire_carga_execution_lock(tmp.path());
    next = ask("cad_acomp", {{"clear_previous_quorvel_log", false}});
    closed_as_failed(by_request);
  }
  EXPECT_EQ(wait_for_run(world, next), "success") << run_column(next, "message");
}
