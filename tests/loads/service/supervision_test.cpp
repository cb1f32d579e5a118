// The load service supervising the load worker, as programs: the worker and
// its runner start with the service, the web side sees the worker through
// its lock, and a stop or a crash of the service leaves no process behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "db/db.hpp"
#include "loads/scheduler/locks.hpp"
#include "loads/service/process.hpp"
#include "loads/service/status.hpp"
#include "loads/tracking/schema.hpp"
#include "platform/json.hpp"
#include "platform/http_client.hpp"
#include "support/load_side.hpp"
#include "support/own_db.hpp"
#include "support/own_server.hpp"
#include "support/outage_lines.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
using nlohmann::ordered_json;

namespace {

using t::free_port;

// The environment of a program a test starts: the test's own without any
// setting of the installation (QUORVEL_*, ORVALIS_*: what the suite's runner
// or an earlier test left in this process), plus `settings`.
l::Environment known_environment(const l::Environment& settings) {
  l::Environment env;
  for (const auto& [k, v] : l::current_environment())
    if (k.rfind("QUORVEL_", 0) != 0 && k.rfind("ORVALIS_", 0) != 0) env[k] = v;
  for (const auto& [k, v] : settings) env[k] = v;
  return env;
}

// Whether each of `steps` is in `log`, each after the one before.
bool in_order(const std::string& log, const std::vector<std::string>& steps) {
  size_t at = 0;
  for (const auto& step : steps)
    if ((at = log.find(step, at)) == std::string::npos) return false;
  return true;
}

// The load service as a program, with a runner of the test's own. Whatever
// the test did, the service and what it started end with the object.
struct Service {
  t::TempFolder& tmp;
  int port = free_port();
  long worker = 0, runner = 0, grandchild = 0;
  long program = 0;  // the service itself when it runs under a wrapper (the wrapper's child)

  // `settings` are added to the service's environment (over the runner
  // written here); `wrapper` runs the service (strace, say).
  explicit Service(t::TempFolder& folder, const l::Environment& settings = {},
                   const std::vector<std::string>& wrapper = {})
      : tmp(folder) {
    t::write_script(tmp.file("runner.sh"), "echo $$ > " + tmp.file("runner.pid") + "\nsleep 300 &\necho $! > " +
                                               tmp.file("grandchild.pid") + "\nwait\n");
    std::filesystem::remove(tmp.file("runner.pid"));
    std::filesystem::remove(tmp.file("grandchild.pid"));
    l::SpawnOptions o;
    o.argv = wrapper;
    for (const std::string& a : {std::string(QUORVEL_BIN_DIR) + "/quorvel-carga", std::string("--port"), std::to_string(port)})
      o.argv.push_back(a);
    o.env = known_environment({{"QUORVEL_V2_APP_BASE_DIR", tmp.path().string()},
                               {"QUORVEL_V2_DB_CONFIG", t::OwnDatabase::config_path().string()},
                               {"QUORVEL_V2_SECRET_KEY", "segredo-de-teste"},
                               {"QUORVEL_V2_SAUDE_FISCAL_SCHEDULER_BIN", tmp.file("runner.sh")},
                               {"QUORVEL_V2_BUILD_SAUDE_QUAD", "Q1.2026"},
                               {"QUORVEL_V2_BUILD_CARGA_SCHEDULER_STARTUP_DELAY_SECONDS", "0"},
                               {"QUORVEL_V2_BUILD_AUTOSTART_PBF_SCHEDULER", "0"},
                               {"QUORVEL_V2_BUILD_AUTOSTART_PRODUCAO_SCHEDULER", "0"},
                               {"QUORVEL_V2_BUILD_AUTOSTART_LOTACOES_SCHEDULER", "0"}});
    for (const auto& [k, v] : settings) o.env[k] = v;
    o.output_fd = ::open(tmp.file("service.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    o.parent_death_signal = SIGKILL;
    pid = l::spawn_process(o);
    ::close(o.output_fd);
  }
  ~Service() {
    if (pid > 0) {
      wrapped();
      if (const long holder = l::read_lock_pid(lock()); holder != ::getpid() && l::lock_file_held(lock()))
        worker = holder;
      // The group of a child not yet reaped: the service's (and its wrapper's).
      ::kill(-pid, SIGTERM);
      if (!ended_within(std::chrono::seconds(40))) {
        ::kill(-pid, SIGKILL);
        ended_within(std::chrono::seconds(10));
      }
    }
    all_gone();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t process() const { return pid; }
  // A signal to the service while it is this test's child (not yet reaped).
  void signal(int sig) const {
    if (pid > 0) ::kill(pid, sig);
  }
  // Waits for the service's end and reaps it: false when it still runs.
  bool ended_within(std::chrono::seconds limit) {
    if (pid <= 0) return true;
    if (l::wait_for(pid, limit).timed_out) return false;
    pid = 0;
    return true;
  }
  // The service under its wrapper (the wrapper's child), 0 when none.
  long wrapped() {
    if (pid <= 0) return program;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    long p = 0;
    if (children >> p && p > 0) program = p;
    return program;
  }
  std::string lock() const { return tmp.file("runtime/scheduler/quorvel_build_carga_scheduler_worker.lock"); }
  // Waits until the worker holds its lock and its runner runs.
  bool started() {
    const bool up = t::eventually([&] {
      runner = t::read_pid_file(tmp.file("runner.pid"));
      grandchild = t::read_pid_file(tmp.file("grandchild.pid"));
      return runner > 0 && grandchild > 0 && l::lock_file_held(lock());
    }, std::chrono::seconds(60));
    worker = l::read_lock_pid(lock());
    return up && worker > 0;
  }
  std::string log() const { return t::read_text(tmp.file("service.log")) + t::read_text(tmp.file("logs/carga_scheduler_worker.log")); }
  std::string service_log() const { return t::read_text(tmp.file("service.log")); }
  // The worker's part of the service's /health (null while it does not answer).
  ordered_json scheduler() const {
    try {
      return quorvel::http_client::get_json("http://127.0.0.1:" + std::to_string(port) + "/health")
          .value("carga_scheduler", ordered_json());
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  // Waits until the worker's part of /health satisfies `ok`; `seen` holds the last one read.
  bool scheduler_until(const std::function<bool(const ordered_json&)>& ok, ordered_json& seen,
                       std::chrono::seconds limit) const {
    return t::eventually([&] { return ok(seen = scheduler()); }, limit);
  }
  bool all_gone() {
    return t::eventually([&] {
      return t::process_gone(worker) && t::process_gone(runner) && t::process_gone(grandchild) &&
             t::process_gone(program);
    }, std::chrono::seconds(30));
  }
  void stop() {
    signal(SIGTERM);
    EXPECT_TRUE(ended_within(std::chrono::seconds(40))) << log();
  }

private:
  pid_t pid = 0;  // the child started here, until it is reaped
};

// The run tables and the indicator controls.
void run_tables(t::OwnDatabase& own) {
  {
    quorvel::db::SchemaMigrationScope scope;
    l::_ensure_quorvel_tables();
  }
  own.set_schema_version();
  own.exec("CREATE TABLE public.orvalis_360_controle (base TEXT, painel TEXT, report TEXT, quadrimestre TEXT, "
           "status TEXT, message TEXT, finished_at TIMESTAMPTZ, updated_at TIMESTAMPTZ)");
}

std::string text_of(const std::string& sql) {
  auto row = quorvel::db::fetch_one(sql);
  return row && !row->empty() && row->begin().value().is_string() ? row->begin().value().get<std::string>() : "";
}

}  // namespace

TEST(LoadServiceSupervision, StopAndCrashOfTheServiceLeaveNoProcess) {
  t::OwnDatabase own("qsuper");
  t::TempFolder tmp;
  {
    Service service(tmp);
    ASSERT_TRUE(service.started()) << service.log();
    // the service's health shows its own child; the web side sees the worker through its lock
    auto health = quorvel::http_client::get_json("http://127.0.0.1:" + std::to_string(service.port) + "/health");
    EXPECT_EQ(health["carga_scheduler"]["running"], true) << health.dump();
    EXPECT_EQ(health["carga_scheduler"]["owned"], true);
    EXPECT_EQ(health["carga_scheduler"]["pid"], service.worker);
    {
      t::BaseDirAt base(tmp.path());
      auto seen = l::carga_scheduler_status();
      EXPECT_EQ(seen["running"], true);
      EXPECT_EQ(seen["owned"], false);
      EXPECT_EQ(seen["message"], "Agendador automatico de cargas ativo no servico de carga.");
    }
    // the worker is not in the service's group, the runner not in the worker's
    EXPECT_EQ(::getpgid(static_cast<pid_t>(service.worker)), service.worker);
    EXPECT_EQ(::getpgid(static_cast<pid_t>(service.runner)), service.runner);
    service.signal(SIGTERM);
    EXPECT_TRUE(service.ended_within(std::chrono::seconds(40)));
    EXPECT_TRUE(service.all_gone()) << service.log();
    EXPECT_FALSE(l::lock_file_held(service.lock()));
    t::BaseDirAt base(tmp.path());
    EXPECT_EQ(l::carga_scheduler_status()["running"], false);
  }
  {
    Service service(tmp);
    ASSERT_TRUE(service.started()) << service.log();
    service.signal(SIGKILL);
    EXPECT_TRUE(service.ended_within(std::chrono::seconds(10)));
    EXPECT_TRUE(service.all_gone()) << service.log();
  }
  const std::string log = t::read_text(tmp.file("logs/carga_scheduler_worker.log"));
  EXPECT_NE(log.find("Worker automatico de cargas iniciado (poll=60s, window=00:00-06:00)."), std::string::npos) << log;
  EXPECT_NE(log.find("saude-fiscal: verificando agenda."), std::string::npos) << log;
  EXPECT_EQ(std::filesystem::status(tmp.file("logs/carga_scheduler_worker.log")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A load service started without its worker (the worker runs apart) still
// closes, at its start, the runs that the service killed before it left
// running; the runs of the live service stay.
TEST(LoadServiceSupervision, AServiceWithoutItsWorkerClosesTheRunsAKilledOneLeftRunning) {
  t::OwnDatabase own("qrestart");
  {
    quorvel::db::SchemaMigrationScope scope;
    l::_ensure_quorvel_tables();
  }
  own.set_schema_version();
  t::TempFolder tmp;
  const l::Environment apart = {{"QUORVEL_V2_BUILD_AUTOSTART_CARGA_SCHEDULERS", "0"}};
  auto text = [](const std::string& sql) {
    auto row = quorvel::db::fetch_one(sql);
    return row ? quorvel::json::dumps(row->begin().value()) : std::string();
  };
  auto open_run = [&](pid_t pid) {
    own.exec("INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, started_at, updated_at, "
                      "pid, message) VALUES ('pbf_saude', '202601', 'running', now(), now(), " +
                      std::to_string(pid) + ", 'Disparo manual iniciado para o cliente _alfa')");
    return text("SELECT MAX(id_execucao) FROM public.carga_quorvel_execucoes");
  };
  auto run = [&](const std::string& id) {
    return text("SELECT status || ' ' || COALESCE(message, '') FROM public.carga_quorvel_execucoes "
                      "WHERE id_execucao = " + id);
  };
  std::string left;
  {
    Service killed(tmp, apart);
    ASSERT_TRUE(t::eventually([&] { return killed.service_log().find("desativado") != std::string::npos; },
                              std::chrono::seconds(60)))
        << killed.service_log();
    left = open_run(killed.process());  // its queued load, waiting for the lock
    killed.signal(SIGKILL);
    EXPECT_TRUE(killed.ended_within(std::chrono::seconds(10)));
  }
  EXPECT_EQ(run(left), "\"running Disparo manual iniciado para o cliente _alfa\"");

  Service again(tmp, apart);
  EXPECT_TRUE(t::eventually([&] { return run(left).rfind("\"error ", 0) == 0; }, std::chrono::seconds(60)))
      << again.service_log();
  EXPECT_EQ(run(left), "\"error Execucao interrompida pelo reinicio do servico de cargas.\"");
  again.stop();
}

// The worker killed while a round it runs has its run, its client row and
// its control "running": the service closes them in the words of a process
// that ended without recording its end, within seconds, and starts a new
// worker, saying each step in its log; /health tells it meanwhile.
TEST(LoadServiceSupervision, AKilledWorkerHasWhatItsTreeLeftClosedAndIsStartedAgain) {
  t::OwnDatabase own("qsupkill");
  run_tables(own);
  t::TempFolder tmp;
  // the round's runner opens its run under a process key it holds, starts
  // its client's cad_acomp, writes a page and works on (psql itself is the
  // runner process)
  t::write_script(tmp.file("round.sh"),
                  "echo $$ > " + tmp.file("round.pid") + "\nexec psql -q -v ON_ERROR_STOP=1 '" + own.database().uri() +
                      "' <<SQL\n"
                      "SET client_connection_check_interval = '100ms';\n"
                      "SELECT pg_advisory_lock(7171717171);\n"
                      "INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, pid, instancia, message) "
                      "VALUES ('orvalis360', 'Q1.2026', 'running', $$, 7171717171, "
                      "'Execucao iniciada para todos os clientes');\n"
                      "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, detalhes) "
                      "SELECT id_execucao, tarefa, '_mun', 'Mun', 'running', '{\"cad_acomp\": {\"status\": \"running\"}}' "
                      "FROM public.carga_quorvel_execucoes WHERE pid = $$;\n"
                      "DELETE FROM public.orvalis_360_controle;\n"
                      "INSERT INTO public.orvalis_360_controle VALUES ('_mun', 'orvalis_360', 'cad_acomp', 'Q1.2026', "
                      "'running', 'Atualizacao em andamento', NULL, now());\n"
                      "SELECT pg_sleep(300);\nSQL\n");
  Service service(tmp, {{"QUORVEL_V2_SAUDE_FISCAL_SCHEDULER_BIN", tmp.file("round.sh")}});
  long round = 0;
  auto left = [&] {
    return text_of("SELECT e.status || ' ' || e.message || ' | ' || c.status || ' ' || COALESCE(c.message, '') || ' | ' || "
                   "(c.detalhes -> 'cad_acomp' ->> 'status') FROM public.carga_quorvel_execucoes e JOIN "
                   "public.carga_quorvel_clientes c USING (id_execucao) WHERE e.pid = " + std::to_string(round));
  };
  ASSERT_TRUE(t::eventually([&] {
    round = t::read_pid_file(tmp.file("round.pid"));
    return round > 0 && left().rfind("running ", 0) == 0 &&
           text_of("SELECT status FROM public.orvalis_360_controle") == "running";
  }, std::chrono::seconds(60))) << service.log();
  const ordered_json before = service.scheduler();
  ASSERT_EQ(before["running"], true) << before.dump();
  const long worker = before["pid"].get<long>();
  EXPECT_EQ(worker, l::read_lock_pid(service.lock()));

  ::kill(static_cast<pid_t>(worker), SIGKILL);
  const std::string ended = "Execucao interrompida: o processo da carga terminou sem registrar o fim.";
  EXPECT_TRUE(t::eventually([&] { return left().rfind("error ", 0) == 0; })) << service.log();
  EXPECT_EQ(left(), "error " + ended + " | error " + ended + " | error");
  EXPECT_EQ(text_of("SELECT status || ' ' || message FROM public.orvalis_360_controle"),
            "error Carga interrompida antes do fim: o processo da carga terminou sem registrar o fim. Execute a carga "
            "novamente.")
      << service.log();
  // ended quickly after its start: the next start waits the first 5 s
  ordered_json waiting;
  EXPECT_TRUE(t::eventually([&] { return (waiting = service.scheduler()).value("state", "") == "restarting"; },
                            std::chrono::seconds(5)))
      << waiting.dump();
  EXPECT_EQ(waiting["running"], false);
  EXPECT_EQ(waiting["last_error"], "sinal 9 (SIGKILL)");

  ordered_json again;
  EXPECT_TRUE(t::eventually([&] {
    again = service.scheduler();
    return again.value("running", false) && again["pid"].is_number() && again["pid"].get<long>() != worker &&
           l::lock_file_held(service.lock()) && l::read_lock_pid(service.lock()) == again["pid"].get<long>();
  }, std::chrono::seconds(30))) << again.dump() << service.log();
  EXPECT_EQ(again["owned"], true);
  // each line waited for: the state seen above may come before its line
  EXPECT_TRUE(t::eventually([&] {
    return in_order(service.service_log(),
                    {"Agendador automatico de cargas (pid " + std::to_string(worker) +
                         ") terminou sem ser solicitado: sinal 9 (SIGKILL).",
                     "Execucoes deixadas abertas pelo processo " + std::to_string(round) + " encerradas: 1.",
                     "Reiniciando agendador automatico de cargas em 5 s (1 termino(s) rapido(s) seguido(s)).",
                     "Agendador automatico de cargas reiniciado (pid " + std::to_string(again["pid"].get<long>()) +
                         ")."});
  }))
      << service.service_log();
  service.stop();
}

// A worker that ends soon after each start is started again less and less
// often (1 s doubled each time, up to 4 s here), each end and each wait in
// the log, and at once after it ran longer than the steady time (3 s here),
// the next quick end waiting the first 1 s again; a worker that leaves
// because another process holds the worker's lock is not started in a loop
// either, and one is started once the lock is free.
TEST(LoadServiceSupervision, AWorkerThatEndsAtOnceIsStartedAgainLessAndLessOften) {
  t::OwnDatabase own("qsupback");
  t::TempFolder tmp;
  const l::Environment backoff = {{"QUORVEL_V2_BUILD_CARGA_WORKER_RESTART_SECONDS", "1"},
                                  {"QUORVEL_V2_BUILD_CARGA_WORKER_RESTART_MAX_SECONDS", "4"},
                                  {"QUORVEL_V2_BUILD_CARGA_WORKER_STEADY_SECONDS", "3"}};
  {
    // a worker program that fails at once, but on its sixth start after 5 s
    t::write_script(tmp.file("failing.sh"), "echo \"$$ $(date +%s.%N)\" >> " + tmp.file("starts.txt") +
                                                "\nif [ \"$(wc -l < " + tmp.file("starts.txt") +
                                                ")\" -eq 6 ]; then sleep 5; fi\nexit 3\n");
    l::Environment settings = backoff;
    settings["QUORVEL_V2_CARGA_SCHEDULER_BIN"] = tmp.file("failing.sh");
    Service service(tmp, settings);
    std::vector<double> at;
    ASSERT_TRUE(t::eventually([&] {
      at.clear();
      std::ifstream in(tmp.file("starts.txt"));
      long pid;
      double when;
      while (in >> pid >> when) at.push_back(when);
      return at.size() >= 7;
    }, std::chrono::seconds(90))) << service.log();
    const double waits[] = {1, 2, 4, 4};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_GE(at[i + 1] - at[i], waits[i] - 0.05) << i;
      EXPECT_LT(at[i + 1] - at[i], waits[i] + 2.0) << i;
    }
    // the seventh start's end is seen once the worker has ended, not at its line
    ordered_json seen;
    EXPECT_TRUE(service.scheduler_until(
        [](const ordered_json& s) { return s.is_object() && s.value("state", "") == "restarting"; }, seen,
        std::chrono::seconds(20)))
        << seen.dump() << service.log();
    EXPECT_EQ(seen["running"], false) << seen.dump();
    EXPECT_EQ(seen["last_error"], "retorno 3") << seen.dump();
    // five quick ends, the long life (started again at once), one quick end
    const std::string wait = "Reiniciando agendador automatico de cargas em ";
    EXPECT_TRUE(t::eventually([&] {
      return in_order(service.service_log(), {wait + "1 s (1 ", wait + "2 s (2 ", wait + "4 s (3 ", wait + "4 s (4 ",
                                              wait + "4 s (5 ", "Reiniciando agendador automatico de cargas.\n",
                                              wait + "1 s (1 "});
    })) << service.service_log();
    EXPECT_TRUE(t::eventually(
        [&] { return service.service_log().find(") terminou sem ser solicitado: retorno 3.") != std::string::npos; }))
        << service.service_log();
    service.stop();
  }
  {
    // another process holds the worker's lock
    std::filesystem::create_directories(tmp.file("runtime/scheduler"));
    auto held = std::make_unique<l::LockHandle>(
        l::acquire_single_instance_lock(tmp.file("runtime/scheduler/quorvel_build_carga_scheduler_worker.lock")));
    Service service(tmp, backoff);
    const std::string told = "encerrou: outro processo ja mantem o agendador ativo. Nova tentativa em ";
    EXPECT_TRUE(t::eventually([&] { return service.service_log().find(told + "4 s.") != std::string::npos; },
                              std::chrono::seconds(30)))
        << service.log();
    const std::string log = service.service_log();
    EXPECT_NE(log.find(told + "2 s."), std::string::npos) << log;
    EXPECT_LT(log.find(told + "2 s."), log.find(told + "4 s."));
    const ordered_json seen = service.scheduler();
    EXPECT_EQ(seen["running"], true) << seen.dump();
    EXPECT_EQ(seen["owned"], false);
    EXPECT_EQ(seen["pid"], ::getpid());
    EXPECT_EQ(seen["message"], "Agendador automatico de cargas ativo no servico de carga.");
    held.reset();
    ordered_json mine;
    EXPECT_TRUE(t::eventually([&] {
      mine = service.scheduler();
      return mine.value("owned", false) && mine.value("running", false) && l::lock_file_held(service.lock());
    }, std::chrono::seconds(20))) << mine.dump() << service.log();
    service.stop();
  }
}

// A worker program that cannot be started at all: /health tells the failed
// start, its cause and its next try (tried again less and less often), the
// service goes on serving, and the worker starts once its program is there.
TEST(LoadServiceSupervision, AWorkerThatCannotStartIsToldAsFailedUntilItCan) {
  t::OwnDatabase own("qsupfail");
  t::TempFolder tmp;
  const std::string program = tmp.file("bin/quorvel-carga-scheduler");
  Service service(tmp, {{"QUORVEL_V2_CARGA_SCHEDULER_BIN", program},
                        {"QUORVEL_V2_BUILD_CARGA_WORKER_RESTART_SECONDS", "1"},
                        {"QUORVEL_V2_BUILD_CARGA_WORKER_RESTART_MAX_SECONDS", "2"}});
  const std::string cause = "Falha ao iniciar " + program + " em " + tmp.path().string() + ": No such file or directory";
  const std::string failed = "Falha ao iniciar agendador automatico de cargas: " + cause;
  // the service's own try waits 1 s for the next, the supervisor's first 2 s (the longest)
  ordered_json seen;
  EXPECT_TRUE(service.scheduler_until(
      [&](const ordered_json& s) { return s.is_object() && s.value("message", "") == failed + ". Nova tentativa em 2 s."; },
      seen, std::chrono::seconds(30)))
      << seen.dump() << service.log();
  EXPECT_EQ(seen["state"], "failed") << seen.dump();
  EXPECT_EQ(seen["running"], false);
  EXPECT_EQ(seen["owned"], true);
  EXPECT_TRUE(seen["pid"].is_null());
  EXPECT_EQ(seen["last_error"], cause);
  EXPECT_TRUE(seen["next_attempt_at"].is_string()) << seen.dump();
  // each line waited for: the state seen above may come before its line
  EXPECT_TRUE(t::eventually([&] {
    return in_order(service.service_log(),
                    {failed, "Falha ao reiniciar agendador automatico de cargas: " + cause + ". Nova tentativa em 2 s."});
  }))
      << service.service_log();

  std::filesystem::create_directories(tmp.file("bin"));
  std::filesystem::create_symlink(std::string(QUORVEL_BIN_DIR) + "/quorvel-carga-scheduler", program);
  ASSERT_TRUE(service.started()) << service.log();
  EXPECT_TRUE(service.scheduler_until(
      [&](const ordered_json& s) { return s.is_object() && s.value("running", false) && s["pid"] == service.worker; },
      seen, std::chrono::seconds(10)))
      << seen.dump();
  EXPECT_EQ(seen["owned"], true);
  service.stop();
}

// The worker killed while the own database is away: the supervisor waits
// for the database, closes what the worker's runner left open in the words
// of a process that ended without recording its end once it is back, and
// only then starts the worker again.
TEST(LoadServiceSupervision, AWorkerKilledWhileTheDatabaseIsAwayHasItsRunsClosedOnceItIsBack) {
  t::OwnServer server("qsupaway");
  t::OwnDatabase& own = server.own;
  run_tables(own);
  t::TempFolder tmp;
  t::write_script(tmp.file("holds.sh"), "echo $$ > " + tmp.file("holds.pid") + "\nexec sleep 300\n");
  Service service(tmp, {{"QUORVEL_V2_SAUDE_FISCAL_SCHEDULER_BIN", tmp.file("holds.sh")},
                        {"QUORVEL_V2_BUILD_CARGA_WORKER_RESTART_SECONDS", "1"}});
  long runner = 0;
  ASSERT_TRUE(t::eventually([&] {
    runner = t::read_pid_file(tmp.file("holds.pid"));
    return runner > 0 && l::lock_file_held(service.lock());
  }, std::chrono::seconds(60))) << service.log();
  service.runner = runner;
  const long worker = l::read_lock_pid(service.lock());
  // the runner's round: its run under a key nobody holds, its client's cad_acomp under way
  own.exec("INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, pid, instancia, message) VALUES "
           "('orvalis360', 'Q1.2026', 'running', " + std::to_string(runner) + ", 7272727272, "
           "'Execucao iniciada para todos os clientes')");
  own.exec("INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, detalhes) "
           "SELECT id_execucao, tarefa, '_mun', 'Mun', 'running', '{\"cad_acomp\": {\"status\": \"running\"}}' "
           "FROM public.carga_quorvel_execucoes");
  auto left = [&] {
    return text_of("SELECT e.status || ' ' || e.message || ' | ' || c.status || ' ' || COALESCE(c.message, '') || "
                   "' | ' || (c.detalhes -> 'cad_acomp' ->> 'status') FROM public.carga_quorvel_execucoes e JOIN "
                   "public.carga_quorvel_clientes c USING (id_execucao)");
  };

  server.stop();
  ::kill(static_cast<pid_t>(worker), SIGKILL);
  // the close waits for it, told once by the process's outage notice
  const std::string waits = t::OUTAGE_BEGUN;
  EXPECT_TRUE(t::eventually([&] { return service.service_log().find(waits) != std::string::npos; },
                            std::chrono::seconds(30)))
      << service.log();
  server.start();

  const std::string ended = "Execucao interrompida: o processo da carga terminou sem registrar o fim.";
  EXPECT_TRUE(t::eventually([&] {
    try {
      return left().rfind("error ", 0) == 0;
    } catch (const std::exception&) {
      return false;  // the test's own connections meet the restart too
    }
  }, std::chrono::seconds(60))) << service.log();
  EXPECT_EQ(left(), "error " + ended + " | error " + ended + " | error");
  long again = 0;
  EXPECT_TRUE(t::eventually([&] {
    again = l::read_lock_pid(service.lock());
    return l::lock_file_held(service.lock()) && again > 0 && again != worker;
  }, std::chrono::seconds(30))) << service.log();
  // each line waited for: the state seen above may come before its line
  EXPECT_TRUE(t::eventually([&] {
    return in_order(service.service_log(),
                    {"Agendador automatico de cargas (pid " + std::to_string(worker) +
                         ") terminou sem ser solicitado: sinal 9 (SIGKILL).",
                     waits, t::OUTAGE_ENDED,
                     "Execucoes deixadas abertas pelo processo " + std::to_string(runner) + " encerradas: 1.",
                     "Reiniciando agendador automatico de cargas em 1 s (1 termino(s) rapido(s) seguido(s)).",
                     "Agendador automatico de cargas reiniciado (pid " + std::to_string(again) + ")."});
  }))
      << service.service_log();
  service.stop();
}

// Every signal to a child's process group is sent while the child is still
// unreaped (its pid, and so its group's id, not yet given back): the
// worker's SIGKILL to what its runner left, the supervisor's to what a
// killed worker left, the service's stop of its worker. Seen by strace.
TEST(LoadServiceSupervision, AGroupIsSignalledOnlyBeforeItsLeaderIsReaped) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/strace")) << "strace not installed (scripts/install-deps installs it)";
  t::OwnDatabase own("qsupreap");
  run_tables(own);
  t::TempFolder tmp;
  // a runner that leaves a process in its group and ends
  t::write_script(tmp.file("leaves.sh"), "echo $$ >> " + tmp.file("runners.txt") + "\nsleep 300 &\necho $! >> " +
                                             tmp.file("left.txt") + "\nexit 0\n");
  const std::string trace = tmp.file("trace.txt");
  Service service(tmp,
                  {{"QUORVEL_V2_SAUDE_FISCAL_SCHEDULER_BIN", tmp.file("leaves.sh")},
                   {"QUORVEL_V2_BUILD_CARGA_WORKER_RESTART_SECONDS", "1"}},
                  {"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e", "trace=kill,wait4,waitid"});
  auto pids_in = [&](const char* file) {
    std::vector<long> out;
    std::ifstream in(tmp.file(file));
    for (long p; in >> p;) out.push_back(p);
    return out;
  };
  auto worker_lines = [&](const std::string& what) {
    const std::string log = t::read_text(tmp.file("logs/carga_scheduler_worker.log"));
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(t::eventually([&] { return worker_lines("saude-fiscal: retorno 0.") >= 1; }, std::chrono::seconds(90)))
      << service.log();
  const ordered_json first = service.scheduler();
  ASSERT_TRUE(first["pid"].is_number()) << first.dump();
  const long worker = first["pid"].get<long>();
  ::kill(static_cast<pid_t>(worker), SIGKILL);
  ASSERT_TRUE(t::eventually([&] { return worker_lines("saude-fiscal: retorno 0.") >= 2; }, std::chrono::seconds(90)))
      << service.log();
  const long second = service.scheduler().value("pid", 0L);
  // the service's own pid: strace's child
  const long carga = service.wrapped();
  ASSERT_GT(carga, 0);
  ::kill(static_cast<pid_t>(carga), SIGTERM);
  EXPECT_TRUE(service.ended_within(std::chrono::seconds(60))) << service.log();
  for (const long p : pids_in("left.txt")) EXPECT_TRUE(t::process_gone(p)) << p;

  // where each pid's group was signalled and where the pid was reaped, in the trace's order
  std::map<long, std::vector<size_t>> signalled, reaped;
  std::ifstream in(trace);
  static const std::regex group_kill(R"(kill\(-(\d+), SIG)");
  static const std::regex reap_line(R"(wait4.*= (\d+)$)");
  size_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    std::smatch m;
    if (std::regex_search(line, m, group_kill)) signalled[std::stol(m[1])].push_back(n);
    if (std::regex_search(line, m, reap_line)) reaped[std::stol(m[1])].push_back(n);
  }
  for (const auto& [pid, at] : signalled) {
    auto r = reaped.find(pid);
    if (r == reaped.end()) continue;
    for (const size_t s : at) EXPECT_LT(s, r->second.front()) << "the group of " << pid << " signalled after its reap";
  }
  std::vector<long> leaders = pids_in("runners.txt");
  leaders.push_back(worker);
  leaders.push_back(second);
  for (const long p : leaders) {
    EXPECT_TRUE(reaped.count(p)) << p;
    EXPECT_TRUE(signalled.count(p)) << p;
  }
}

TEST(LoadServiceStatus, EndpointAndLogRotation) {
  struct Case {
    const char* bind;
    const char* host;
    const char* url;
  } cases[] = {{"0.0.0.0", "127.0.0.1", "http://127.0.0.1:8101/health"},
               {"::", "::1", "http://[::1]:8101/health"},
               {"[::1]", "::1", "http://[::1]:8101/health"},
               {"fe80::1", "fe80::1", "http://[fe80::1]:8101/health"},
               {"", "127.0.0.1", "http://127.0.0.1:8101/health"}};
  for (const auto& c : cases) {
    const auto e = l::carga_endpoint_for(c.bind, 8101);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.health_url, c.url);
  }
  {
    t::ScopedEnv host("QUORVEL_V2_CARGA_HOST", "");
    t::ScopedEnv legacy("ORVALIS_CARGA_HOST", "10.0.0.2");
    t::ScopedEnv port("QUORVEL_V2_CARGA_PORT", " 8300 ");
    EXPECT_EQ(l::carga_endpoint_from_env().health_url, "http://10.0.0.2:8300/health");
    t::ScopedEnv bad("QUORVEL_V2_CARGA_PORT", "abc");
    EXPECT_THROW(l::carga_endpoint_from_env(), std::invalid_argument);
  }
  t::TempFolder tmp;
  t::write_text(tmp.file("w.log"), std::string(2048, 'x'));
  l::rotate_log(tmp.file("w.log"), 4096);
  EXPECT_TRUE(std::filesystem::exists(tmp.file("w.log")));
  l::rotate_log(tmp.file("w.log"), 1024);
  EXPECT_FALSE(std::filesystem::exists(tmp.file("w.log")));
  EXPECT_TRUE(std::filesystem::exists(tmp.file("w.log.1")));
  // nothing listening: the service is reported down, never thrown
  t::ScopedEnv port("QUORVEL_V2_CARGA_PORT", std::to_string(free_port()).c_str());
  auto down = l::orvalis_carga_status();
  EXPECT_EQ(down["running"], false);
}
