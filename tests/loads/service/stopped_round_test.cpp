// A round of the indicator loads as installed: bin/quorvel-carga starts its
// worker, the worker the round's runner, the runner loads cad_acomp page by
// page through the service's own load route from the client's PEC. The
// service is stopped while the round's second page waits on the PEC
// (SIGTERM, as an update or an operator stops it, or SIGKILL) and stays
// down: the run, its client row and report detail and the report's control,
// which the first page set running, tell the stop in the stop's words, and
// not a load under way until the service's next start.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "indicators/engine/update_control.hpp"
#include "loads/service/process.hpp"
#include "support/child_process.hpp"
#include "support/engine_world.hpp"
#include "support/installed_load_service.hpp"
#include "support/load_service_client.hpp"
#include "support/load_side.hpp"
#include "support/pg_test.hpp"
#include "installed_processes.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
namespace db = quorvel::db;
using nlohmann::ordered_json;

namespace {

constexpr const char* kSecret = "segredo-de-teste";
constexpr const char* kStopped =
    "Carga interrompida antes do fim: o serviço de cargas foi parado. Execute a carga novamente.";

// The synthetic municipality as the service's client, and the service with
// its worker, whose round loads cad_acomp of Q2.2025 one citizen a page.
struct InstalledRound {
  t::EngineWorld world;
  t::InstalledService installed;

  InstalledRound() {
    t::prepare_load_service_client(world);
    installed.start(kSecret, {{"QUORVEL_V2_BUILD_AUTOSTART_PBF_SCHEDULER", "0"},
                              {"QUORVEL_V2_BUILD_AUTOSTART_PRODUCAO_SCHEDULER", "0"},
                              {"QUORVEL_V2_BUILD_AUTOSTART_LOTACOES_SCHEDULER", "0"},
                              {"ORVALIS_CARGA_API_URL", "http://127.0.0.1:" + std::to_string(installed.port) +
                                                            "/orvalis360/carga-agendada"},
                              {"QUORVEL_V2_BUILD_SAUDE_QUAD", "Q2.2025"},
                              {"QUORVEL_V2_BUILD_SAUDE_REPORTS", "cad_acomp"},
                              {"QUORVEL_V2_BUILD_SAUDE_LIMIT_CAD", "1"},
                              {"QUORVEL_V2_BUILD_SAUDE_SLEEP", "0"},
                              {"QUORVEL_V2_BUILD_SAUDE_CLIENT_SLEEP", "0"},
                              {"QUORVEL_V2_BUILD_CARGA_SCHEDULER_WINDOW", ""},
                              {"QUORVEL_V2_BUILD_CARGA_SCHEDULER_DAILY_START", ""}});
  }
  std::string log() const { return installed.log(); }

  // The round's run row: pid and status ({} before it opens).
  ordered_json run() {
    auto row = db::fetch_one("SELECT pid, status, message FROM public.carga_quorvel_execucoes WHERE tarefa = 'orvalis360'");
    return row ? ordered_json(*row) : ordered_json::object();
  }
  // The round's client row with its report details ({} before it opens).
  ordered_json client() {
    auto row = db::fetch_one(
        "SELECT c.status, c.message, c.detalhes FROM public.carga_quorvel_clientes c JOIN "
        "public.carga_quorvel_execucoes e USING (id_execucao) WHERE e.tarefa = 'orvalis360'");
    return row ? ordered_json(*row) : ordered_json::object();
  }
  // The cad_acomp control as its table and the Orvalis 360 box read it.
  ordered_json control() {
    auto row = db::fetch_one(
        "SELECT status, message, last_id FROM public.orvalis_360_controle WHERE painel = 'orvalis_360' "
        "AND report = 'cad_acomp' AND quadrimestre = 'Q2.2025'");
    return row ? ordered_json(*row) : ordered_json::object();
  }
  ordered_json box() {
    ordered_json out;
    db::cursor([&](db::Cursor& cur) {
      const auto controls = quorvel::indicators::get_update_controls(cur, world.base, "Q2.2025");
      out = controls.contains("cad_acomp") ? controls["cad_acomp"] : ordered_json();
    });
    return out;
  }
};

}  // namespace

TEST(StoppedRound, TheReportsControlTellsTheStopOfTheServiceWhileItStaysDown) {
  for (const int stop : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(stop == SIGTERM ? "SIGTERM" : "SIGKILL");
    InstalledRound round;
    // after the round's first page: the control running with a page's key
    const bool paged = t::eventually([&] {
      const ordered_json c = round.control();
      return c.value("status", "") == "running" && c.value("last_id", 0LL) > 0;
    }, std::chrono::seconds(120));
    ASSERT_TRUE(paged) << round.log();
    // the next page waits on the PEC's citizens, held here
    auto keywords = t::pg_params();
    keywords["dbname"] = round.world.pec.name();
    auto pec_lock = db::Connection::open(keywords);
    pec_lock->exec("LOCK TABLE public.tb_cidadao IN ACCESS EXCLUSIVE MODE");
    const std::string holder = pec_lock->exec("SELECT pg_backend_pid()::text AS p").rows.at(0)["p"];
    const auto waiting_on_the_pec = [&](int sessions) {
      auto n = db::fetch_one("SELECT count(*)::int AS n FROM pg_stat_activity WHERE datname = $1 AND pid <> $2::int "
                             "AND wait_event_type = 'Lock'",
                             {round.world.pec.name(), holder});
      return n && (*n)["n"] == sessions;
    };
    const bool held = t::eventually([&] { return waiting_on_the_pec(1); }, std::chrono::seconds(60));
    const ordered_json open = round.run();
    round.installed.see(open.contains("pid") && open["pid"].is_number() ? open["pid"].get<long>() : 0);
    ASSERT_TRUE(held) << round.log();
    ASSERT_EQ(open.value("status", ""), "running") << round.log();

    // The page under way stays held until everything has ended: the runner
    // is stopped while it waits for that page, never at a page refused
    // after it, so its stop's own close is what tells the stop.
    t::InstalledService& installed = round.installed;
    ::kill(installed.service, stop);
    const bool refusing = t::eventually([&] { return !t::accepts(installed.port); }, std::chrono::seconds(60));
    bool ended = true;
    for (const t::Seen& seen : installed.started) ended = seen.ends_within(std::chrono::seconds(60)) && ended;
    const l::ExitStatus st = l::wait_for(installed.service, std::chrono::seconds(120));
    installed.reaped = !st.timed_out;
    // stopped, the service cancelled the page's statement on the PEC: none is left waiting there
    if (stop == SIGTERM) {
      EXPECT_TRUE(t::eventually([&] { return waiting_on_the_pec(0); }, std::chrono::seconds(30))) << round.log();
    }
    pec_lock->rollback();
    EXPECT_TRUE(refusing) << round.log();
    EXPECT_TRUE(ended) << round.log();
    ASSERT_TRUE(installed.reaped) << round.log();
    if (stop == SIGTERM) {
      // it left by itself, neither crashed nor killed; the page it cut is its
      // stop's cut, told in its status and its lines
      EXPECT_FALSE(st.signaled) << st.signal << round.log();
      EXPECT_EQ(st.code, 1) << round.log();
      EXPECT_NE(round.log().find("Servico de cargas parado. A parada cortou"), std::string::npos) << round.log();
    }

    // the service still down: nothing of the round reads as under way, each row told as the stop
    // killed or stopped alike: the page the kill cut tells it in the words the worker's stop does
    EXPECT_EQ(round.run()["status"], "error") << round.log();
    EXPECT_EQ(round.run()["message"], kStopped) << round.log();
    const ordered_json client = round.client();
    EXPECT_EQ(client["status"], "error") << client.dump() << round.log();
    EXPECT_EQ(client["message"], kStopped) << client.dump() << round.log();
    ASSERT_TRUE(client["detalhes"].contains("cad_acomp")) << client.dump();
    EXPECT_EQ(client["detalhes"]["cad_acomp"]["status"], "error") << client.dump();
    EXPECT_EQ(client["detalhes"]["cad_acomp"]["message"], kStopped) << client.dump();
    const ordered_json control = round.control();
    EXPECT_EQ(control["status"], "error") << round.log();
    EXPECT_EQ(control["message"], kStopped) << round.log();
    const ordered_json box = round.box();
    ASSERT_TRUE(box.is_object()) << box.dump();
    EXPECT_EQ(box["status"], "error") << box.dump();
    EXPECT_EQ(box["message"], kStopped) << box.dump();
  }
}
