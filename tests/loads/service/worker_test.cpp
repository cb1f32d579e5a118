// The load worker with fake runners (scripts run from argument vectors):
// command lines, exit codes and their lines, the busy exit, the child time
// limit ending the whole tree, and the recovery of what a killed runner left.
#include "loads/service/worker.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>

#include "db/db.hpp"
#include "db/error_text.hpp"
#include "loads/scheduler/locks.hpp"
#include "loads/scheduler/state_file.hpp"
#include "loads/tracking/runs.hpp"
#include "support/config_at.hpp"
#include "support/load_side.hpp"
#include "support/load_clients.hpp"
#include "support/log_capture.hpp"
#include "support/outage_lines.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
using nlohmann::ordered_json;

namespace {

// The lines of a cycle with the time stamps taken out.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::stringstream ss(out);
  std::string line;
  static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
  while (std::getline(ss, line)) lines.push_back(std::regex_replace(line, stamp, "[t] "));
  return lines;
}

struct Runners {
  t::TempFolder tmp;
  t::BaseDirAt base{tmp.path()};
  // Without a test database of its own the runners' world has no database
  // configured, whatever configuration the machine running the tests keeps.
  std::optional<t::ConfigAt> no_database =
      quorvel::config::paths().db_config_path == t::OwnDatabase::config_path()
          ? std::nullopt
          : std::make_optional<t::ConfigAt>(tmp.file("config/variaveis.json"));
  std::vector<std::unique_ptr<t::ScopedEnv>> env;
  void set(const char* name, const std::string& value) { env.push_back(std::make_unique<t::ScopedEnv>(name, value.c_str())); }
  // The settings put back last to first: a setting set twice gets back the
  // value it had before the first.
  ~Runners() {
    while (!env.empty()) env.pop_back();
  }
  Runners() {
    set("QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE", tmp.file("carga_execution.lock"));
    set("QUORVEL_BUILD_SAUDE_QUAD", "Q1.2026");
    set("QUORVEL_BUILD_PBF_VIGENCIA", "202601");
    set("ORVALIS_CARGA_API_URL", "http://127.0.0.1:8345/orvalis360/carga-agendada");
    set("QUORVEL_BUILD_CARGA_CHILD_MAX_SECONDS", "60");
    runner("saude", "QUORVEL_SAUDE_FISCAL_SCHEDULER_BIN", "exit 0\n");
    runner("pbf", "QUORVEL_PBF_SCHEDULER_BIN", "exit 1\n");
    runner("producao", "QUORVEL_PRODUCAO_SCHEDULER_BIN", "exit 0\n");
  }
  // A fake runner that records its arguments and environment, then runs `body`.
  void runner(const std::string& name, const char* var, const std::string& body) {
    const std::string path = tmp.file(name + ".sh");
    t::write_script(path, "for a in \"$@\"; do echo \"$a\"; done > " + tmp.file(name + ".args") + "\necho \"$ORVALIS_CARGA_API_URL $QUORVEL_V2_CARGA_API_URL\" > " +
                              tmp.file(name + ".env") + "\necho $$ > " + tmp.file(name + ".pid") + "\n" + body);
    set(var, path);
  }
  // The round's runner alone, the close after it waiting `end_wait` seconds for the own database.
  void round_alone(const char* end_wait) {
    set("QUORVEL_BUILD_CARGA_END_WAIT_SECONDS", end_wait);
    set("QUORVEL_BUILD_AUTOSTART_PBF_SCHEDULER", "0");
    set("QUORVEL_BUILD_AUTOSTART_PRODUCAO_SCHEDULER", "0");
  }
  std::vector<std::string> cycle(int* result = nullptr) {
    ::testing::internal::CaptureStdout();
    const int r = l::scheduler_cycle(l::worker_child_environment());
    if (result) *result = r;
    return lines_of(::testing::internal::GetCapturedStdout());
  }
};

}  // namespace

TEST(LoadWorker, CycleRunsTheRunnersInTurnAndReportsTheirCodes) {
  Runners r;
  int result = -1;
  EXPECT_EQ(r.cycle(&result), (std::vector<std::string>{
                                  "[t] saude-fiscal: verificando agenda.", "[t] saude-fiscal: retorno 0.",
                                  "[t] pbf-saude: verificando agenda.", "[t] pbf-saude: retorno 1.",
                                  "[t] producao: verificando agenda.", "[t] producao: retorno 0."}));
  EXPECT_EQ(result, 0);
  // the indicator scheduler's argument vector, the effective load-service address in both names
  const std::string args = t::read_text(r.tmp.file("saude.args"));
  const std::string expected_prefix = "--quad\nQ1.2026\n--reports\nall\n--api-url\nhttp://127.0.0.1:8345/orvalis360/carga-agendada\n"
                                      "--execution-window\n00:00-06:00\n--daily-start-time\n00:01\n--state-file\n" +
                                      r.tmp.file("runtime/scheduler/orvalis_scheduler.state.json") + "\n--lock-file\n" +
                                      r.tmp.file("runtime/scheduler/orvalis_scheduler.lock") +
                                      "\n--limit-cad\n5000\n--limit-fiscal\n5000\n--timeout\n1800\n--sleep\n1.0\n"
                                      "--client-sleep\n20.0\n";
  EXPECT_EQ(args, expected_prefix);
  EXPECT_EQ(t::read_text(r.tmp.file("saude.env")),
            "http://127.0.0.1:8345/orvalis360/carga-agendada http://127.0.0.1:8345/orvalis360/carga-agendada\n");
  EXPECT_EQ(t::read_text(r.tmp.file("producao.args")).rfind("--execution-window\n", 0), 0u);
  // a busy runner ends the cycle
  r.runner("pbf", "QUORVEL_PBF_SCHEDULER_BIN", "exit 75\n");
  std::filesystem::remove(r.tmp.file("producao.pid"));
  EXPECT_EQ(r.cycle(&result), (std::vector<std::string>{
                                  "[t] saude-fiscal: verificando agenda.", "[t] saude-fiscal: retorno 0.",
                                  "[t] pbf-saude: verificando agenda.", "[t] pbf-saude: retorno 75.",
                                  "pbf-saude: outra carga esta ativa; ciclo automatico aguardara a proxima checagem."}));
  EXPECT_EQ(result, 75);
  EXPECT_FALSE(std::filesystem::exists(r.tmp.file("producao.pid")));
  // a runner switched off, and one that cannot be started
  r.set("QUORVEL_BUILD_AUTOSTART_SAUDE_FISCAL_SCHEDULER", " OFF ");
  r.set("QUORVEL_PBF_SCHEDULER_BIN", r.tmp.file("missing-runner"));
  const auto lines = r.cycle(&result);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[t] pbf-saude: verificando agenda.");
  EXPECT_EQ(lines[1].rfind("[t] pbf-saude: falha ao iniciar/verificar agenda: Falha ao iniciar " +
                               r.tmp.file("missing-runner"), 0),
            0u)
      << lines[1];
  EXPECT_EQ(lines[2], "[t] producao: verificando agenda.");
  EXPECT_EQ(result, 0);
}

TEST(LoadWorker, CommandLinesFromTheSettings) {
  Runners r;
  r.set("QUORVEL_BUILD_SAUDE_MAX_CLIENTS", "3");
  r.set("QUORVEL_BUILD_SAUDE_FORCE", "");
  r.set("QUORVEL_BUILD_SAUDE_BASES", " b1, , b2 ");
  r.set("QUORVEL_BUILD_SAUDE_SLEEP", "2.5");
  r.set("QUORVEL_BUILD_SAUDE_TIMEOUT", "abc");
  auto cmd = l::saude_fiscal_command();
  const std::vector<std::string> tail(cmd.end() - 8, cmd.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"20.0", "--max-clients", "3", "--force", "--base", "b1", "--base", "b2"}));
  EXPECT_NE(std::find(cmd.begin(), cmd.end(), "2.5"), cmd.end());
  EXPECT_EQ(*(std::find(cmd.begin(), cmd.end(), "--timeout") + 1), "1800");
  r.set("QUORVEL_BUILD_PRODUCAO_YEAR", "2025");
  cmd = l::producao_command();
  EXPECT_EQ(cmd[1], "--year");
  EXPECT_EQ(cmd[2], "2025");
  r.set("QUORVEL_BUILD_PRODUCAO_YEAR", "AUTO");
  cmd = l::producao_command();
  EXPECT_EQ(cmd[1], "--execution-window");
  cmd = l::pbf_command();
  EXPECT_EQ(cmd[1], "--vigencia");
  EXPECT_EQ(cmd[2], "202601");
  // outside the packaged layout and without an override the runners are the worker's siblings
  r.set("QUORVEL_SAUDE_FISCAL_SCHEDULER_BIN", "");
  EXPECT_EQ(std::filesystem::path(l::saude_fiscal_command()[0]).filename(), "quorvel-orvalis-scheduler");
  struct Switch {
    const char* value;
    bool on;
  } switches[] = {{"", true}, {"  ", true}, {" OFF ", false}, {"Nao", false}, {"não", true}, {"2", true}, {"FALSE", false}};
  for (const auto& s : switches) {
    t::ScopedEnv v("QUORVEL_BUILD_X_SWITCH", s.value);
    EXPECT_EQ(l::env_enabled("QUORVEL_BUILD_X_SWITCH"), s.on) << s.value;
  }
}

TEST(LoadWorker, TimeLimitEndsTheRunnersTreeAndRecoveryClosesWhatItLeft) {
  t::LoadClients db;  // the run tables
  Runners r;
  // the runner opened a run and marked its state running before it was stopped
  db.own.exec("INSERT INTO public.carga_quorvel_execucoes (tarefa, status, pid) VALUES ('orvalis360', 'running', 999999)");
  const std::string state = r.tmp.file("runtime/scheduler/orvalis_scheduler.state.json");
  l::save_scheduler_state(state, ordered_json{{"last_status", "running"}, {"window_key", "2026-03-10_0000-0600"},
                                              {"window_clients", {{"_a", {{"status", "started"}}}}}});
  r.set("QUORVEL_BUILD_CARGA_CHILD_MAX_SECONDS", "1");
  r.runner("saude", "QUORVEL_SAUDE_FISCAL_SCHEDULER_BIN",
           "sleep 120 &\necho $! > " + r.tmp.file("grandchild.pid") + "\nwait\n");
  r.set("QUORVEL_BUILD_AUTOSTART_PBF_SCHEDULER", "0");
  r.set("QUORVEL_BUILD_AUTOSTART_PRODUCAO_SCHEDULER", "0");
  const auto lines = r.cycle();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[t] saude-fiscal: verificando agenda.");
  EXPECT_EQ(lines[1], "[t] saude-fiscal: tempo limite excedido; processo encerrado.");
  EXPECT_EQ(lines[2],
            "Recuperacao de cargas interrompidas concluida: {'executions': 1, 'clients': 0, 'pbf_controls': 0, "
            "'orvalis_tarnel_controls': 0, 'producao_controls': 0}, scheduler_states=1.");
  EXPECT_TRUE(t::process_gone(t::read_pid_file(r.tmp.file("saude.pid"))));
  EXPECT_TRUE(t::eventually([&] { return t::process_gone(t::read_pid_file(r.tmp.file("grandchild.pid"))); }));
  auto run = quorvel::db::fetch_one("SELECT status, message FROM public.carga_quorvel_execucoes");
  EXPECT_EQ((*run)["status"], "error");
  EXPECT_EQ((*run)["message"], "Execucao interrompida pelo reinicio do servico de cargas.");
  auto s = l::load_scheduler_state(state);
  EXPECT_EQ(s["last_status"], "error");
  EXPECT_EQ(s["window_clients"]["_a"]["status"], "error");
  EXPECT_EQ(s["resume_window_key"], "2026-03-10_0000-0600");
}

// A runner that ends with runs it could not close (the own database did not
// take their ends while it ran), whatever its exit code, has them closed by
// the worker as soon as it is reaped: each open run of its pid whose process
// key nobody holds, its client rows and report details, and the controls of
// those reports in the cut's words. A run of that pid whose key is held (a
// live process on another machine that got the same pid) stays.
TEST(LoadWorker, TheRunsARunnerLeftOpenCloseWhenItEnds) {
  t::LoadClients db;
  Runners r;
  db.own.exec("CREATE TABLE public.orvalis_360_controle (base TEXT, painel TEXT, report TEXT, quadrimestre TEXT, "
              "status TEXT, message TEXT, finished_at TIMESTAMPTZ, updated_at TIMESTAMPTZ)");
  db.own.exec("INSERT INTO public.orvalis_360_controle VALUES ('_mun', 'orvalis_360', 'cad_acomp', 'Q1.2026', "
              "'running', 'Atualizacao em andamento', NULL, now()), ('_mun', 'tarnel_360', 'Resumo', 'Q1.2026', "
              "'running', 'Atualizacao em andamento', NULL, now())");
  auto live = quorvel::db::connect();
  live->exec("SELECT pg_advisory_lock(5151515151)");
  live->commit();
  for (const int code : {1, 0}) {
    SCOPED_TRACE(code);
    db.own.exec("DELETE FROM public.carga_quorvel_execucoes");
    db.own.exec("UPDATE public.orvalis_360_controle SET status = 'running', message = 'Atualizacao em andamento'");
    // the runner opens its runs with its own pid ($$) and ends without closing them
    r.runner("saude", "QUORVEL_SAUDE_FISCAL_SCHEDULER_BIN",
             "psql -q -v ON_ERROR_STOP=1 '" + db.own.database().uri() + "' <<SQL\n"
             "INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, pid, instancia) VALUES "
             "('orvalis360', 'Q1.2026', 'running', $$, 6161616161), ('tarnel_360', 'Q1.2026', 'running', $$, 5151515151);\n"
             "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, detalhes) "
             "SELECT id_execucao, tarefa, '_mun', 'Mun', 'running', CASE WHEN tarefa = 'orvalis360' THEN "
             "'{\"cad_acomp\": {\"status\": \"running\"}}' ELSE '{\"fiscal\": {\"status\": \"running\"}}' END::jsonb "
             "FROM public.carga_quorvel_execucoes;\n"
             "SQL\nexit " + std::to_string(code) + "\n");
    r.set("QUORVEL_BUILD_AUTOSTART_PBF_SCHEDULER", "0");
    r.set("QUORVEL_BUILD_AUTOSTART_PRODUCAO_SCHEDULER", "0");
    const auto lines = r.cycle();
    const std::string pid = std::to_string(t::read_pid_file(r.tmp.file("saude.pid")));
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "[t] saude-fiscal: retorno " + std::to_string(code) + ".");
    EXPECT_EQ(lines[2], "Execucoes deixadas abertas pelo processo " + pid + " encerradas: 1.");
    std::string got;
    for (const auto& row : quorvel::db::fetch_all(
             "SELECT e.tarefa, e.status, e.message, c.status AS client, c.detalhes FROM public.carga_quorvel_execucoes e "
             "JOIN public.carga_quorvel_clientes c USING (id_execucao) ORDER BY e.tarefa")) {
      got += row["tarefa"].get<std::string>() + ":" + row["status"].get<std::string>() + "/" +
             row["client"].get<std::string>() + "/" + row["detalhes"].begin().value()["status"].get<std::string>() + " ";
      if (row["tarefa"] == "orvalis360") {
        EXPECT_EQ(row["message"], l::ENDED_PROCESS_MESSAGE);
      }
    }
    EXPECT_EQ(got, "orvalis360:error/error/error tarnel_360:running/running/running ");
    const auto control = [](const char* painel) {
      auto row = quorvel::db::fetch_one("SELECT status || ' ' || message AS s FROM public.orvalis_360_controle WHERE painel = $1",
                                        {std::string(painel)});
      return (*row)["s"].get<std::string>();
    };
    EXPECT_EQ(control("orvalis_360"), "error Carga interrompida antes do fim: o processo da carga terminou sem registrar "
                                      "o fim. Execute a carga novamente.");
    EXPECT_EQ(control("tarnel_360"), "running Atualizacao em andamento");
  }
}

// An own database that does not exist is a fault of the configuration, not
// a database that restarts: the close after a runner says so at once and
// the cycle goes on, instead of waiting for a database that never comes.
TEST(LoadWorker, AMissingOwnDatabaseIsNotWaitedFor) {
  t::OwnDatabase own("qmissing");
  Runners r;
  r.round_alone("20");
  // the configuration names a database of that server that is not there
  const std::string config = t::read_text(t::OwnDatabase::config_path().string());
  const std::string named = "\"dbname\": \"" + own.name() + "\"";
  std::string gone = config;
  gone.replace(gone.find(named), named.size(), "\"dbname\": \"" + own.name() + "_inexistente\"");
  t::write_text(t::OwnDatabase::config_path().string(), gone);
  const auto started = std::chrono::steady_clock::now();
  const auto lines = r.cycle();
  const auto took = std::chrono::steady_clock::now() - started;
  t::write_text(t::OwnDatabase::config_path().string(), config);
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "[t] saude-fiscal: retorno 0.");
  EXPECT_EQ(lines[2].rfind("Falha ao encerrar as execucoes deixadas abertas por um processo encerrado: ", 0), 0u)
      << lines[2];
  EXPECT_NE(lines[2].find("_inexistente\" does not exist"), std::string::npos) << lines[2];
  EXPECT_LT(took, std::chrono::seconds(10));
}

// The own database refusing the configuration's login (a role it does not
// know, as a password changed under the service): the close after a runner
// is put off and told by the process's outage notice alone, once, with no
// line of the worker's own; the next close once the login is accepted
// tells its end.
TEST(LoadWorker, ARefusedOwnLoginIsToldByTheOutageNoticeAlone) {
  t::OwnDatabase own("qrecusa");
  Runners r;
  r.round_alone("0");
  auto& notice = quorvel::db::own_database_outage();
  notice.opened(notice.asking());  // nothing told from before
  const std::string config = t::read_text(t::OwnDatabase::config_path().string());
  ordered_json refused = ordered_json::parse(config);
  refused["dbuser"] = "quorvel_sem_login";
  t::write_text(t::OwnDatabase::config_path().string(), refused.dump());
  t::LogCapture told(spdlog::default_logger());
  const auto during = r.cycle();
  t::write_text(t::OwnDatabase::config_path().string(), config);
  const auto told_during = told.entries();
  const auto back = r.cycle();
  told.stop();
  const auto entries = told.entries();
  for (const auto& lines : {during, back}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[t] saude-fiscal: retorno 0."), lines.end())
        << ::testing::PrintToString(lines);
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("execucoes deixadas abertas"), std::string::npos) << line;
      EXPECT_EQ(line.find("Banco de dados indisponivel"), std::string::npos) << line;
    }
  }
  ASSERT_EQ(told_during.size(), 1u) << ::testing::PrintToString(told_during);
  EXPECT_EQ(told_during[0].rfind(std::string("error|") + t::LOGIN_REFUSAL_BEGUN, 0), 0u) << told_during[0];
  EXPECT_NE(told_during[0].find("quorvel_sem_login"), std::string::npos) << told_during[0];
  ASSERT_EQ(entries.size(), 2u) << ::testing::PrintToString(entries);
  EXPECT_EQ(entries[1].rfind(std::string("info|") + t::LOGIN_REFUSAL_ENDED, 0), 0u) << entries[1];
  EXPECT_NE(entries[1].find(" s: 1 passo(s) de tarefas em segundo plano adiado(s)."), std::string::npos) << entries[1];
}

// A pass that meets the run table held by another session (a second
// installation's long statement) gives up within its own bound while that
// session still holds it, so that a stop which finds it under way is not
// held by it; the next pass, once the table is free, closes the run.
TEST(LoadWorker, ARecoveryPassOnAHeldTableEndsWithinItsBoundWhileTheTableStaysHeld) {
  t::LoadClients db;  // the run tables
  Runners r;
  db.own.exec("INSERT INTO public.carga_quorvel_execucoes (tarefa, status, pid) VALUES ('producao', 'running', 78)");
  auto holder = quorvel::db::connect();
  holder->exec("LOCK TABLE public.carga_quorvel_execucoes IN ACCESS EXCLUSIVE MODE");
  auto pass = std::async(std::launch::async, [] {
    ::testing::internal::CaptureStdout();
    const bool ran = l::recovery_pass(30);
    ::testing::internal::GetCapturedStdout();
    return ran;
  });
  const bool ended = pass.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
  holder->rollback();  // a pass with no bound ends now
  EXPECT_TRUE(ended);
  EXPECT_FALSE(pass.get());
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(l::recovery_pass(30));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(quorvel::db::fetch_one("SELECT status FROM public.carga_quorvel_execucoes")->at("status"), "error");
}

// A run is spared while the process that opened it lives: the advisory lock
// of the key it recorded is held (here by a session standing for a live load
// service, of this installation or another one). A pid tells nothing: the
// run a killed process left with this very process's pid (a pid given again
// after a crash, pid 1 in a container) is closed.
TEST(LoadWorker, RecoveryLeavesTheLiveServicesRunsAndWaitsForTheGlobalLock) {
  t::LoadClients db;  // the run tables
  Runners r;
  auto live = quorvel::db::connect();
  live->exec("SELECT pg_advisory_lock(4242424242)");  // above 32 bits: both halves of the key count
  live->commit();
  db.own.exec("INSERT INTO public.carga_quorvel_execucoes (tarefa, status, pid, instancia) VALUES "
              "('pbf_saude', 'running', 77, 4242424242), ('orvalis360', 'running', " + std::to_string(::getpid()) +
              ", 4242424243), ('producao', 'running', 78, NULL)");
  {
    auto held = l::acquire_single_instance_lock(r.tmp.file("carga_execution.lock"));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(l::recovery_pass(30));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Outra execucao ja esta em andamento: " + r.tmp.file("carga_execution.lock") +
                  ". Recuperacao aguardando a carga ativa terminar; nova checagem em 30s.\n");
  }
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(l::recovery_pass(30));
  ::testing::internal::GetCapturedStdout();
  auto status = [&] {
    std::string out;
    for (const auto& row : quorvel::db::fetch_all("SELECT tarefa, status FROM public.carga_quorvel_execucoes ORDER BY tarefa"))
      out += row["tarefa"].get<std::string>() + ":" + row["status"].get<std::string>() + " ";
    return out;
  };
  EXPECT_EQ(status(), "orvalis360:error pbf_saude:running producao:error ");
  // nothing left: nothing printed
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(l::recovery_pass(30));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // the live service ends: its run is one left open
  live.reset();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(l::recovery_pass(30));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status(), "orvalis360:error pbf_saude:error producao:error ");
}
