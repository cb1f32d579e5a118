// Each program as installed stopped by SIGTERM while its own database does
// not answer (the cluster paused: its pools look for the outage's end every
// second), the web program with two workers, clients that never read their
// answers and sign-ins held by the pause: every process of the stop (the
// leader and each worker or child) ends by its own exit, none by a fault
// signal, and the program's status is its stop's (0, or 1 for what the stop
// cut), whatever its pools' and passes' threads were doing when it began.
// None leaves by exit(): the exit trap would abort it once its statics were
// torn down under those threads.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/fault_judge.hpp"
#include "support/installed_database.hpp"
#include "support/loopback_request.hpp"
#include "support/outage_lines.hpp"
#include "support/own_cluster.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"
#include "support/unread_client.hpp"

namespace fs = std::filesystem;
namespace qt = quorvel::testing;
using namespace std::chrono_literals;

namespace {

struct StoppedProgram {
  const char* name;
  std::vector<std::string> args;
  std::size_t processes;      // at least: the leader and its workers
  const char* serving;        // the line that says it serves
  std::size_t serving_lines;  // once per worker
  bool tells_the_outage;      // its own threads meet the pause by themselves
};

class InstalledProgramsStop : public ::testing::TestWithParam<StoppedProgram> {
protected:
  void SetUp() override {
    qt::install_and_migrate_own_database();
    for (const char* shared : {"public", "templates"})
      fs::create_directory_symlink(fs::path(QUORVEL_SOURCE_DIR) / shared, base.path() / shared);
  }

  std::map<std::string, std::string> env() const {
    return {{"QUORVEL_V2_APP_BASE_DIR", base.path().string()},
            {"QUORVEL_V2_DB_CONFIG", qt::OwnDatabase::config_path().string()},
            {"QUORVEL_V2_SECRET_KEY", "segredo-de-teste-da-sessao"},
            {"QUORVEL_V2_SECRET_BOX_KEY", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
            {"QUORVEL_V2_BUILD_AUTOSTART_CARGA_SCHEDULERS", "0"},
            {"QUORVEL_WHATSAPP_GRAPH_BASE_URL", "http://127.0.0.1:9"},
            {"QUORVEL_WHATSAPP_SEND_WINDOW", "00:00-00:00"},
            {"QUORVEL_WHATSAPP_INITIAL_DELAY_SECONDS", "3600"},
            {"QUORVEL_BUILD_WHATSAPP_WORKER_HEARTBEAT", "1"},
            // the messaging worker's stop waits on the paused database to its bound
            {"QUORVEL_BUILD_WHATSAPP_STOP_SECONDS", "10"}};
  }

  qt::OwnCluster cluster;
  qt::ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
  qt::OwnDatabase own{"qparada"};
  qt::TempDir base;
  qt::TempDir traces;
};

TEST_P(InstalledProgramsStop, EveryProcessEndsByItsOwnExitNoneByAFaultSignal) {
  const StoppedProgram& p = GetParam();
  const int port = qt::free_port();
  std::vector<std::string> args;
  for (const std::string& a : p.args) args.push_back(a == "PORT" ? std::to_string(port) : a);
  const qt::FaultJudge judge(traces.path() / "fim.txt");
  // Every process of the program under the exit trap: an end by exit(),
  // which would tear its statics down under the pools' threads held in
  // their reads, aborts it.
  std::vector<std::string> command = judge.command((fs::path(QUORVEL_BIN_DIR) / p.name).string(), args);
  command.insert(command.begin() + 1, {"-E", std::string("LD_PRELOAD=") + QUORVEL_EXIT_TRAP});
  qt::Child program(qt::STRACE, command, env());
  const auto log = [&] { return program.out() + program.err(); };
  ASSERT_TRUE(program.read_until([&] { return qt::occurrences(log(), p.serving) >= p.serving_lines; },
                                 90s))
      << log();

  std::vector<std::unique_ptr<qt::UnreadClient>> idle;
  std::vector<std::future<qt::LoopbackReply>> held;
  if (std::string(p.name) == "quorvel-web")
    for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<qt::UnreadClient>(port));

  cluster.pause();
  if (std::string(p.name) == "quorvel-web") {
    for (int i = 0; i < 4; ++i)
      held.push_back(std::async(std::launch::async, [port] {
        const std::string form = "cliente=admin&login=admin&senha=segredo1";
        return qt::loopback_request(
            static_cast<std::uint16_t>(port),
            "POST /login/new_login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAccept: text/html\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(form.size()) + "\r\n\r\n" + form);
      }));
  }
  // Its pools know the database away: their threads look for its end now.
  if (p.tells_the_outage) {
    ASSERT_TRUE(program.read_until([&] { return log().find(qt::OUTAGE_BEGUN) != std::string::npos; }, 90s))
        << log();
  }

  const pid_t leader = qt::FaultJudge::program_of(program.pid());
  ASSERT_GT(leader, 0);
  ::kill(leader, SIGTERM);
  const int status = program.wait(120s);
  cluster.resume();
  EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << log() << judge.text();
  EXPECT_TRUE(judge.faults().empty()) << judge.text() << log();
  const auto ends = judge.ends();
  EXPECT_GE(ends.size(), p.processes) << judge.text();
  for (const auto& [pid, end] : ends) EXPECT_EQ(end.rfind("exited with ", 0), 0u) << pid << " " << end;
  EXPECT_EQ(ends.count(leader), 1u) << judge.text();
}

INSTANTIATE_TEST_SUITE_P(
    EachProgram, InstalledProgramsStop,
    ::testing::Values(
        StoppedProgram{"quorvel-web", {"--host", "127.0.0.1", "--port", "PORT", "--workers", "2"}, 3,
                       "Servidor HTTP em http://127.0.0.1:", 2, true},
        StoppedProgram{"quorvel-whatsapp", {}, 1, "Worker dedicado iniciado.", 1, true},
        StoppedProgram{"quorvel-carga", {"--port", "PORT"}, 1, "Servidor HTTP em http://", 1, false}),
    [](const ::testing::TestParamInfo<StoppedProgram>& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

}  // namespace
