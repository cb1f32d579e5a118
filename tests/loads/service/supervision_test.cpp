// The load service supervising the load worker, as programs: the worker and
// its runner start with the service, the web side sees the worker through
// its lock, and a stop or a crash of the service leaves no process behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "loads/scheduler/locks.hpp"
#include "loads/service/process.hpp"
#include "loads/service/status.hpp"
#include "loads/tracking/schema.hpp"
#include "platform/json.hpp"
#include "platform/http_client.hpp"
#include "support/load_side.hpp"
#include "support/own_db.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
using nlohmann::ordered_json;

namespace {

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Service {
  t::TempFolder& tmp;
  int port = free_port();
  pid_t pid = 0;
  long worker = 0, runner = 0, grandchild = 0;

  explicit Service(t::TempFolder& folder) : tmp(folder) {
    t::write_script(tmp.file("runner.sh"), "echo $$ > " + tmp.file("runner.pid") + "\nsleep 300 &\necho $! > " +
                                               tmp.file("grandchild.pid") + "\nwait\n");
    std::filesystem::remove(tmp.file("runner.pid"));
    std::filesystem::remove(tmp.file("grandchild.pid"));
    l::SpawnOptions o;
    o.argv = {std::string(QUORVEL_BIN_DIR) + "/quorvel-carga", "--port", std::to_string(port)};
    o.env = l::current_environment();
    o.env["QUORVEL_V2_APP_BASE_DIR"] = tmp.path().string();
    o.env["QUORVEL_V2_DB_CONFIG"] = t::OwnDatabase::config_path().string();
    o.env["QUORVEL_V2_SECRET_KEY"] = "segredo-de-teste";
    o.env["QUORVEL_V2_SAUDE_FISCAL_SCHEDULER_BIN"] = tmp.file("runner.sh");
    o.env["QUORVEL_V2_BUILD_SAUDE_QUAD"] = "Q1.2026";
    o.env["QUORVEL_V2_BUILD_CARGA_SCHEDULER_STARTUP_DELAY_SECONDS"] = "0";
    o.env["QUORVEL_V2_BUILD_AUTOSTART_PBF_SCHEDULER"] = "0";
    o.env["QUORVEL_V2_BUILD_AUTOSTART_PRODUCAO_SCHEDULER"] = "0";
    o.env["QUORVEL_V2_BUILD_AUTOSTART_LOTACOES_SCHEDULER"] = "0";
    o.env.erase("QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE");
    o.output_fd = ::open(tmp.file("service.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    o.parent_death_signal = SIGKILL;
    pid = l::spawn_process(o);
    ::close(o.output_fd);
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
  bool all_gone() {
    return t::eventually([&] {
      return t::process_gone(worker) && t::process_gone(runner) && t::process_gone(grandchild);
    }, std::chrono::seconds(30));
  }
};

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
    ::kill(service.pid, SIGTERM);
    EXPECT_FALSE(l::wait_for(service.pid, std::chrono::seconds(40)).timed_out);
    EXPECT_TRUE(service.all_gone()) << service.log();
    EXPECT_FALSE(l::lock_file_held(service.lock()));
    t::BaseDirAt base(tmp.path());
    EXPECT_EQ(l::carga_scheduler_status()["running"], false);
  }
  {
    Service service(tmp);
    ASSERT_TRUE(service.started()) << service.log();
    ::kill(service.pid, SIGKILL);
    l::wait_for(service.pid, std::chrono::seconds(10));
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
  auto start = [&] {
    l::SpawnOptions o;
    o.argv = {std::string(QUORVEL_BIN_DIR) + "/quorvel-carga", "--port", std::to_string(free_port())};
    o.env = l::current_environment();
    o.env["QUORVEL_V2_APP_BASE_DIR"] = tmp.path().string();
    o.env["QUORVEL_V2_DB_CONFIG"] = t::OwnDatabase::config_path().string();
    o.env["QUORVEL_V2_SECRET_KEY"] = "segredo-de-teste";
    o.env["QUORVEL_V2_BUILD_AUTOSTART_CARGA_SCHEDULERS"] = "0";
    o.env.erase("QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE");
    o.output_fd = ::open(tmp.file("service.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    o.parent_death_signal = SIGKILL;
    const pid_t pid = l::spawn_process(o);
    ::close(o.output_fd);
    return pid;
  };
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
  const pid_t killed = start();
  ASSERT_TRUE(t::eventually([&] { return t::read_text(tmp.file("service.log")).find("desativado") != std::string::npos; },
                            std::chrono::seconds(60)))
      << t::read_text(tmp.file("service.log"));
  const std::string left = open_run(killed);  // its queued load, waiting for the lock
  ::kill(killed, SIGKILL);
  l::wait_for(killed, std::chrono::seconds(10));
  EXPECT_EQ(run(left), "\"running Disparo manual iniciado para o cliente _alfa\"");

  const pid_t again = start();
  EXPECT_TRUE(t::eventually([&] { return run(left).rfind("\"error ", 0) == 0; }, std::chrono::seconds(60)))
      << t::read_text(tmp.file("service.log"));
  EXPECT_EQ(run(left), "\"error Execucao interrompida pelo reinicio do servico de cargas.\"");
  ::kill(again, SIGTERM);
  EXPECT_FALSE(l::wait_for(again, std::chrono::seconds(40)).timed_out);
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
