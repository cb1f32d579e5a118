// Installations' load services on one own database, as programs: a person's
// load of a report whose run a recovery closed while its service was paused,
// and which a person of the other installation has loaded since, stops at its
// next page without writing anything when its service goes on; the other load
// ends whole, and nobody is told of an internal error. A load ended by the
// own database ending its sessions frees its report. A service killed while
// its page waits on the PEC leaves no statement there.
#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>

#include "db/db.hpp"
#include "indicators/engine/carga_token.hpp"
#include "indicators/publication/cad_acomp.hpp"
#include "loads/service/process.hpp"
#include "loads/tracking/runs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "settings/run_recovery.hpp"
#include "support/child_process.hpp"
#include "support/engine_world.hpp"
#include "support/installed_load_service.hpp"
#include "support/load_service_client.hpp"
#include "support/load_side.hpp"
#include "support/pg_test.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
using nlohmann::ordered_json;

namespace {

constexpr const char* kSecret = "segredo-de-teste";

// One installation's load service (bin/quorvel-carga) without its worker,
// its manual loads pausing 2 s between pages.
struct LoadService : t::RunningLoadService {
  LoadService() : t::RunningLoadService(kSecret, {{"ORVALIS_CARGA_MANUAL_SLEEP", "2"}}) {}
  bool up() { return t::load_service_answers(port); }
  // A person's cad_acomp load of Q2.2025 in pages of 50; its run's id.
  long long person_load() {
    quorvel::http_client::Request req;
    req.method = "POST";
    req.url = url();
    req.body = R"({"action": "gerar_indicador", "base": "mun", "quad": "Q2.2025", "report": "cad_acomp", "limit": 50})";
    req.headers = {{"Content-Type", "application/json"},
                   {std::string(quorvel::indicators::CARGA_TOKEN_HEADER), quorvel::indicators::carga_token_for(kSecret)}};
    req.timeout = std::chrono::seconds(60);
    const auto res = quorvel::http_client::send(req);
    const ordered_json answer = quorvel::json::parse_or_discarded(res.body);
    EXPECT_EQ(res.status, 200) << res.body;
    return answer.value("id_execucao", 0LL);
  }
};

std::string text(const std::string& sql) {
  auto row = quorvel::db::fetch_one(sql);
  if (!row || row->begin().value().is_null()) return "";
  const auto& v = row->begin().value();
  return v.is_string() ? v.get<std::string>() : quorvel::json::dumps(v);
}

std::string control() {
  return text("SELECT status || ' ' || COALESCE(message, '') FROM public.orvalis_360_controle WHERE report = 'cad_acomp'");
}

// A session of the world's PEC holding its citizens' table, where a
// person's load waits; the PEC's sessions waiting on a lock.
std::unique_ptr<quorvel::db::Connection> hold_citizens(const t::EngineWorld& world) {
  auto keywords = t::pg_params();
  keywords["dbname"] = world.pec.name();
  auto holder = quorvel::db::Connection::open(quorvel::db::Keywords(keywords.begin(), keywords.end()));
  holder->exec("LOCK TABLE public.tb_cidadao IN ACCESS EXCLUSIVE MODE");
  return holder;
}

// A load service of its own over a world whose PEC's citizens' table is
// held once the service answers.
struct HeldCitizens {
  t::EngineWorld world;
  std::optional<LoadService> running;
  std::unique_ptr<quorvel::db::Connection> holder;

  HeldCitizens() {
    t::prepare_load_service_client(world);
    running.emplace();
  }
  LoadService& service() { return *running; }
  // Whether the service answers; the table is held from then on.
  bool up() {
    if (!running->up()) return false;
    holder = hold_citizens(world);
    return true;
  }
};

std::string pec_waiting(const t::EngineWorld& world) {
  return world.pec_scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                          "AND wait_event_type = 'Lock'");
}

std::string run_status(long long id) {
  return text("SELECT status FROM public.carga_quorvel_execucoes WHERE id_execucao = " + std::to_string(id));
}

}  // namespace

TEST(OneLoadPerReport, ALoadWhoseReportAnotherInstallationTookStopsWithoutWriting) {
  t::EngineWorld world;
  t::prepare_load_service_client(world);
  const std::string published = "public." + quorvel::indicators::cad_acomp_table_name(world.base);
  const std::string citizens = "SELECT COUNT(DISTINCT co_seq_cidadao) FROM " + published;

  LoadService first, second;
  ASSERT_TRUE(first.up()) << first.log();
  ASSERT_TRUE(second.up()) << second.log();
  // the whole report, loaded by one installation alone
  const long long alone = second.person_load();
  ASSERT_TRUE(t::eventually([&] { return run_status(alone) == "success"; }, std::chrono::seconds(120)))
      << second.log();
  const std::string whole = text(citizens);
  ASSERT_GT(std::stoll(whole), 100);  // more than two pages of 50

  // the first installation's load paused between two pages (its first page written and recorded)
  const long long paused = first.person_load();
  ASSERT_TRUE(t::eventually([&] {
    return text("SELECT detalhes -> 'cad_acomp' ->> 'message' FROM public.carga_quorvel_clientes WHERE id_execucao = " +
                std::to_string(paused)).find(" pagina 1,") != std::string::npos;
  }, std::chrono::seconds(60))) << first.log();
  ::kill(first.pid, SIGSTOP);
  // a recovery took its process for gone: its run, client row and control closed
  world.own_exec("UPDATE public.carga_quorvel_clientes SET status = 'error', message = '" +
                 std::string(quorvel::settings::INTERRUPTED_ERROR_MESSAGE) + "', finished_at = now() WHERE status IN "
                 "('running', 'pending')");
  world.own_exec("UPDATE public.carga_quorvel_execucoes SET status = 'error', message = '" +
                 std::string(quorvel::settings::INTERRUPTED_ERROR_MESSAGE) + "', finished_at = now() WHERE id_execucao = " +
                 std::to_string(paused));
  world.own_exec("UPDATE public.orvalis_360_controle SET status = 'error', message = '" +
                 l::cut_off_control_message(l::ENDED_PROCESS_CAUSE) + "' WHERE report = 'cad_acomp'");
  // a person of the other installation loads the report; once its first page is written the paused one goes on
  const long long taker = second.person_load();
  ASSERT_TRUE(t::eventually([&] { return control() == "running Atualizacao em andamento"; }, std::chrono::seconds(60)))
      << second.log();
  ::kill(first.pid, SIGCONT);
  EXPECT_TRUE(t::eventually([&] { return first.log().find("parado sem gravar nada") != std::string::npos; },
                            std::chrono::seconds(60)))
      << first.log();
  EXPECT_TRUE(t::eventually([&] { return run_status(taker) != "running"; }, std::chrono::seconds(120)))
      << second.log();
  EXPECT_EQ(run_status(taker), "success") << second.log();
  EXPECT_EQ(control().rfind("success ", 0), 0u) << control();
  EXPECT_EQ(text(citizens), whole);
  // the stopped load wrote no page and no record after its run was closed
  EXPECT_EQ(run_status(paused), "error");
  EXPECT_EQ(text("SELECT COUNT(*) FROM public.carga_quorvel_clientes WHERE id_execucao = " + std::to_string(paused) +
                 " AND status <> 'error'"),
            "0");
  EXPECT_EQ(text("SELECT COUNT(*) FROM public.carga_quorvel_execucoes WHERE message LIKE '%erro interno%'"), "0");
  EXPECT_EQ(first.log().find("erro interno"), std::string::npos) << first.log();
  EXPECT_EQ(second.log().find("erro interno"), std::string::npos) << second.log();
}

// A person's load whose first page the PEC holds (a PEC transaction holding
// its citizens' table) while the own database ends the load's sessions (an
// operator, a restarted pooler, a network cut; the server goes on): the run
// closes in what happened (the session ended, the database answering again,
// the PEC's hold of the page), never as an outage or an internal error, and
// with it the report's control its first page began, so the next load of the
// report is let in and runs to its end.
TEST(OneLoadPerReport, ALoadWhoseOwnSessionsTheServerEndedUnderAHeldPageFreesItsReport) {
  HeldCitizens citizens;
  auto& world = citizens.world;
  LoadService& service = citizens.service();
  ASSERT_TRUE(citizens.up()) << service.log();
  const long long held = service.person_load();
  ASSERT_TRUE(t::eventually([&] { return pec_waiting(world) != "0"; }))
      << "the first page never waited on the PEC's table\n" << service.log();
  const auto held_from = std::chrono::steady_clock::now();
  // the first page began the report's control under its run's key
  EXPECT_EQ(control(), "running Atualizacao iniciada");
  EXPECT_EQ(text("SELECT split_part(carga_dona, ':', 1) FROM public.orvalis_360_controle WHERE report = 'cad_acomp'"),
            std::to_string(held));
  world.own_exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                 "AND pid <> pg_backend_pid() AND backend_type = 'client backend'");
  // the PEC lets go a while later: its hold of the page is told
  ASSERT_TRUE(t::eventually([&] { return std::chrono::steady_clock::now() - held_from > std::chrono::seconds(3); }));
  citizens.holder->rollback();
  ASSERT_TRUE(t::eventually([&] { return run_status(held) != "running"; }, std::chrono::seconds(120))) << service.log();
  EXPECT_EQ(run_status(held), "error");
  const std::string message =
      text("SELECT message FROM public.carga_quorvel_execucoes WHERE id_execucao = " + std::to_string(held));
  EXPECT_TRUE(std::regex_match(
      message, std::regex("Erro fatal: O banco de dados do Quorvel APS encerrou a conexão da carga \\(sessão encerrada "
                          "pelo servidor ou conexão perdida\\) e voltou a responder; nada desta página foi gravado\\. "
                          "O e-SUS APS segurou a página por [0-9]+ s antes de responder\\.")))
      << message;
  EXPECT_EQ(control(), "error Carga interrompida antes do fim: " + message + " Execute a carga novamente.");
  const long long next = service.person_load();
  ASSERT_TRUE(t::eventually([&] { return run_status(next) != "running"; }, std::chrono::seconds(120))) << service.log();
  EXPECT_EQ(run_status(next), "success")
      << text("SELECT message FROM public.carga_quorvel_execucoes WHERE id_execucao = " + std::to_string(next));
  EXPECT_EQ(control().rfind("success ", 0), 0u) << control();
  EXPECT_EQ(service.log().find("erro interno"), std::string::npos) << service.log();
}

// A load service killed (SIGKILL) while a person's load waits on a table the
// PEC holds leaves no statement waiting there: the PEC's server, asked to
// watch its client, ends the page's statement within seconds, the table
// still held.
TEST(OneLoadPerReport, AServiceKilledWhileItsPageWaitsOnThePecLeavesNoStatementThere) {
  HeldCitizens citizens;
  auto& world = citizens.world;
  LoadService& service = citizens.service();
  ASSERT_TRUE(citizens.up()) << service.log();
  (void)service.person_load();
  ASSERT_TRUE(t::eventually([&] { return pec_waiting(world) != "0"; }))
      << "the page never waited on the PEC's table\n" << service.log();
  ::kill(service.pid, SIGKILL);
  l::wait_for(service.pid, std::chrono::seconds(10));
  EXPECT_TRUE(t::eventually([&] { return pec_waiting(world) == "0"; }, std::chrono::seconds(20)))
      << "the killed service's statement still waits on the PEC";
  citizens.holder->rollback();
}
