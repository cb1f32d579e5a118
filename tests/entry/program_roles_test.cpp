// The built web program run as a child process under each of its names.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.hpp"
#include "support/child_process.hpp"
#include "support/pg_test.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::testing::Child;
using quorvel::testing::free_port;
using quorvel::testing::accepts_connections;
using namespace std::chrono_literals;
using quorvel::testing::TempDir;

const fs::path kBin = QUORVEL_BIN_DIR;

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run(const fs::path& file, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  Child c(file, argv, env);
  const int status = c.wait(30s);
  return {status, c.out(), c.err()};
}

// The program placed under another name, in a folder tree of the test.
fs::path place_program(const fs::path& target) {
  fs::create_directories(target.parent_path());
  std::error_code ec;
  fs::create_hard_link(kBin / "quorvel-web", target, ec);
  if (ec) fs::copy_file(kBin / "quorvel-web", target, fs::copy_options::overwrite_existing);
  return target;
}

using quorvel::testing::stat_of;
using quorvel::testing::ProcessStat;

TEST(ProgramRoles, PreflightUnderEachName) {
  struct Case {
    fs::path file;
    std::string argv0;
    int status;
    std::string out, err;
  } cases[] = {
      {kBin / "quorvel-web", (kBin / "quorvel-web").string(), 0, "quorvel-web ready\n", ""},
      {kBin / "quorvel-carga", (kBin / "quorvel-carga").string(), 0, "quorvel-carga ready\n", ""},
      {kBin / "quorvel-whatsapp", (kBin / "quorvel-whatsapp").string(), 0, "quorvel-whatsapp ready\n", ""},
      {kBin / "quorvel-web", "C/QUORVEL-WEB.EXE", 0, "quorvel-web ready\n", ""},
      {kBin / "quorvel-web", "quorvel_web.exe", 0, "quorvel-web ready\n", ""},
      {kBin / "quorvel-web", "quorvel_carga.exe", 1, "", "Executavel de servico desconhecido: quorvel_carga\n"},
      {kBin / "quorvel-web", "/x/quorvel-web.old.exe", 1, "", "Executavel de servico desconhecido: quorvel-web.old\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.file, {c.argv0, "--preflight"});
    EXPECT_EQ(r.status, c.status) << c.argv0;
    EXPECT_EQ(r.out, c.out) << c.argv0;
    EXPECT_EQ(r.err, c.err) << c.argv0;
  }
}

TEST(ProgramRoles, UnknownNameEndsWithStatusOneWithoutArguments) {
  TempDir dir;
  const fs::path renamed = place_program(dir.path() / "quorvel-servico");
  auto r = run(renamed, {renamed.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Executavel de servico desconhecido: quorvel-servico\n");
  EXPECT_EQ(r.out, "");
}

TEST(ProgramRoles, OptionErrorsAndHelp) {
  TempDir base;
  const std::map<std::string, std::string> env{{"QUORVEL_V2_APP_BASE_DIR", base.path().string()}, {"COLUMNS", "80"}};
  auto bad = run(kBin / "quorvel-web", {"quorvel-web", "--preflight", "--port", "9000"}, env);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("usage: quorvel-web [-h]"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("quorvel-web: error: unrecognized arguments: --preflight"), std::string::npos) << bad.err;

  auto help = run(kBin / "quorvel-carga", {"quorvel-carga", "--help"}, env);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Quorvel APS V2 - serviço de carga independente"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");

  auto default_port = run(kBin / "quorvel-web", {"quorvel-web", "--port", "9000"},
                          {{"QUORVEL_V2_APP_BASE_DIR", base.path().string()}, {"QUORVEL_V2_WEB_PORT", "x1"}});
  EXPECT_EQ(default_port.status, 1);
  EXPECT_NE(default_port.err.find("x1"), std::string::npos);
}

TEST(ProgramRoles, MessagingWorkerWithoutADatabaseEndsInAFatalError) {
  TempDir base;  // a development run with no configuration file: nobody waits
  const std::map<std::string, std::string> env{{"QUORVEL_V2_APP_BASE_DIR", base.path().string()}};
  auto whatsapp = run(kBin / "quorvel-whatsapp", {"quorvel-whatsapp", "--preflight", "x"}, env);
  EXPECT_EQ(whatsapp.status, 1);
  EXPECT_EQ(whatsapp.err.rfind("[whatsapp-worker] Erro fatal: ", 0), 0u) << whatsapp.err;
  EXPECT_EQ(whatsapp.err.find("indisponivel"), std::string::npos);
}

// Starts a serving role and stops it with SIGTERM; the status must be 0.
// `while_up` runs once the port accepts connections.
void expect_serves_and_stops(Child& child, int port, const std::function<void()>& while_up = {}) {
  bool up = false;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!up && std::chrono::steady_clock::now() < end) {
    child.read_until([] { return false; }, 100ms);
    up = accepts_connections(port);
  }
  ASSERT_TRUE(up) << child.out() << child.err();
  if (while_up) while_up();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(40s), 0) << child.out() << child.err();
  EXPECT_FALSE(accepts_connections(port));
}

TEST(ProgramRoles, LoadServiceServesTheEngineAndStopsOnSigterm) {
  TempDir base;  // a development run with no configuration file: the service starts at once
  const int port = free_port();
  // An empty window: the worker's automatic round never starts, whatever the hour.
  Child carga(kBin / "quorvel-carga", {"quorvel-carga", "--host", "127.0.0.1", "--port", std::to_string(port)},
              {{"QUORVEL_V2_APP_BASE_DIR", base.path().string()},
               {"QUORVEL_V2_BUILD_CARGA_SCHEDULER_WINDOW", "00:00-00:00"}});
  expect_serves_and_stops(carga, port, [&] {
    const auto health = quorvel::http_client::get_json("http://127.0.0.1:" + std::to_string(port) + "/health");
    EXPECT_EQ(health.value("mode", ""), "scheduler") << health.dump();
  });
}

TEST(ProgramRoles, PackagedMessagingWorkerWaitsForTheConfigurationFile) {
  TempDir root;
  const fs::path exe = place_program(root.path() / "bin" / "quorvel-whatsapp.dist" / "quorvel-whatsapp.exe");
  const fs::path app = root.path() / "app";
  fs::create_directories(app / "config" / "variaveis.json");  // a folder does not end the wait
  const fs::path config = app / "config" / "variaveis.json";

  // A base folder from outside is replaced by the packaged app folder.
  Child child(exe, {exe.string()}, {{"QUORVEL_V2_APP_BASE_DIR", "/elsewhere"}});
  const std::string waiting = "Aguardando configuracao inicial em " + config.string() + "...\n";
  ASSERT_TRUE(child.read_until([&] { return child.out() == waiting; }, 10s)) << child.out() << child.err();

  fs::remove(config);
  std::ofstream(config) << "{}";
  const int status = child.wait(15s);
  // The worker itself starts: without a usable database it ends in its fatal
  // path, stopping the runtime on the way out (which says so on every stop).
  EXPECT_EQ(child.out(), waiting + "Configuracao inicial encontrada; iniciando quorvel-whatsapp.\n"
                                   "[whatsapp] WhatsApp runtime parado.\n");
  EXPECT_EQ(child.err().rfind("[whatsapp-worker] Erro fatal: ", 0), 0u) << child.err();
  EXPECT_EQ(status, 1);
}

TEST(ProgramRoles, PackagedLayoutFoundThroughTheProgramFileWhenStartedByBareName) {
  TempDir root, elsewhere;
  const fs::path exe = place_program(root.path() / "Bin" / "quorvel-carga.dist" / "quorvel-carga.exe");
  fs::create_directories(root.path() / "app");

  Child waiting(exe, {"quorvel-carga"}, {}, elsewhere.path());
  ASSERT_TRUE(waiting.read_until([&] { return waiting.out().find("Aguardando configuracao inicial em ") == 0; }, 10s))
      << waiting.out() << waiting.err();
  EXPECT_NE(waiting.out().find((root.path() / "app" / "config" / "variaveis.json").string()), std::string::npos);
  waiting.signal(SIGTERM);
  waiting.wait(10s);

  // Switched off (between blanks, any case): no wait even without the file.
  const int port = free_port();
  Child off(exe, {"quorvel-carga", "--port", std::to_string(port)}, {{"QUORVEL_V2_WAIT_FOR_INITIAL_SETUP", " Off "}});
  expect_serves_and_stops(off, port);
  EXPECT_EQ(off.out().find("Aguardando"), std::string::npos) << off.out();
}

TEST(ProgramRoles, WebRoleServesAndStopsCleanlyOnSigterm) {
  TempDir base;
  const int port = free_port();
  Child web(kBin / "quorvel-web", {"quorvel-web", "--host", "127.0.0.1", "--port", std::to_string(port)},
            {{"QUORVEL_V2_APP_BASE_DIR", base.path().string()}});
  expect_serves_and_stops(web, port);
}

// The web program's workers end with it: its leader SIGKILLed (no time to
// stop them), each worker stops and the port is given up.
TEST(ProgramRoles, WebWorkersEndWithTheirLeader) {
  TempDir base;
  const int port = free_port();
  Child web(kBin / "quorvel-web",
            {"quorvel-web", "--host", "127.0.0.1", "--port", std::to_string(port), "--workers", "2"},
            {{"QUORVEL_V2_APP_BASE_DIR", base.path().string()}});
  // Each worker says its pid once it serves; a worker is known by its pid and its start.
  const std::regex serving("Servidor HTTP em http://127\\.0\\.0\\.1:" + std::to_string(port) + " \\(pid ([0-9]+)\\)");
  std::map<long, unsigned long long> workers;
  const auto both_serve = [&] {
    const std::string out = web.out() + web.err();
    for (std::sregex_iterator it(out.begin(), out.end(), serving), end; it != end; ++it) {
      const long pid = std::stol((*it)[1]);
      if (!workers.count(pid)) workers[pid] = stat_of(pid).start;
    }
    return workers.size() == 2;
  };
  ASSERT_TRUE(web.read_until(both_serve, 60s)) << web.out() << web.err();
  for (const auto& [pid, start] : workers) {
    ASSERT_NE(pid, web.pid());
    ASSERT_NE(start, 0u) << pid;
  }
  ASSERT_TRUE(accepts_connections(port));

  web.signal(SIGKILL);
  web.wait(60s);  // the workers hold its outputs: they close when the last one ends
  const auto ended = [&] {
    for (const auto& [pid, start] : workers) {
      const ProcessStat now = stat_of(pid);
      if (now.start == start && now.state != 'Z') return false;
    }
    return true;
  };
  const auto bound = std::chrono::steady_clock::now() + 60s;
  while (!ended() && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ended()) << web.out() << web.err();
  EXPECT_FALSE(accepts_connections(port));
  for (const auto& [pid, start] : workers)  // what outlived it, ended by the test
    if (stat_of(pid).start == start) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace
