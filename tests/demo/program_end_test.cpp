// The demo program as installed, each of its ends under the exit trap, on a
// cluster of the test's own: a step done, a step that fails and a step
// stopped by SIGTERM while it works. A step that ends by itself ends by the
// programs' one end, its status and last line its own; a step stopped ends
// by the stop's signal at once (what it was making is made again by its next
// run). None ends by exit(), which would tear its statics down under its
// pools' threads (the trap aborts such an end), none by a fault signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/fault_judge.hpp"
#include "support/own_cluster.hpp"
#include "support/pg_test.hpp"

namespace fs = std::filesystem;
namespace qt = quorvel::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* TRAPPED = "[armadilha de exit]";

struct DemoEnd {
  const char* name;
  std::vector<std::string> args;
  const char* stop_at;  // the line once said the step is stopped by SIGTERM (none: it ends by itself)
  int status;           // its status (-1: ended by a signal)
  const char* said;     // the start of the line of its end, when it ends by itself
};

void PrintTo(const DemoEnd& d, std::ostream* out) { *out << d.name; }

class DemoProgramEnd : public ::testing::TestWithParam<DemoEnd> {
protected:
  std::map<std::string, std::string> env() const {
    return {{"QUORVEL_TEST_PG_URI", cluster.uri()},
            {"QUORVEL_V2_APP_BASE_DIR", base.path().string()},
            {"QUORVEL_DEMO_PESSOAS", "300"}};
  }

  qt::OwnCluster cluster;
  qt::TempDir base;
  qt::TempDir traces;
};

TEST_P(DemoProgramEnd, EndsByItsOwnEndOrItsStopNeverByExit) {
  const DemoEnd& d = GetParam();
  const qt::FaultJudge judge(traces.path() / "fim.txt");
  std::vector<std::string> command = judge.command((fs::path(QUORVEL_BIN_DIR) / "quorvel-demo").string(), d.args);
  command.insert(command.begin() + 1, {"-E", std::string("LD_PRELOAD=") + QUORVEL_EXIT_TRAP});
  qt::Child program(qt::STRACE, command, env());
  const auto log = [&] { return program.out() + program.err(); };
  if (d.stop_at) {
    ASSERT_TRUE(program.read_until([&] { return log().find(d.stop_at) != std::string::npos; }, 120s)) << log();
    const pid_t demo = qt::FaultJudge::program_of(program.pid());
    ASSERT_GT(demo, 0);
    ::kill(demo, SIGTERM);
  }
  // the judge's own status is the demo's (-1: ended by a signal, the stop's)
  EXPECT_EQ(program.wait(180s), d.status) << log() << judge.text();
  EXPECT_EQ(log().find(TRAPPED), std::string::npos) << log();
  // No fault signal delivered to any of its threads (the trap's abort is one).
  EXPECT_TRUE(judge.faults().empty()) << judge.text() << log();
  if (d.said) {
    EXPECT_NE(("\n" + program.err()).find(std::string("\n") + d.said), std::string::npos) << program.err();
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachEnd, DemoProgramEnd,
    ::testing::Values(
        DemoEnd{"pec_made", {"pec"}, nullptr, 0,
                "quorvel-demo: PEC de demonstração quorvel_demo_pec pronto em "},
        DemoEnd{"loads_without_its_pec", {"loads"}, nullptr, 1,
                "quorvel-demo: falhou: o PEC de demonstração não existe: rode 'quorvel-demo pec' primeiro."},
        DemoEnd{"pec_stopped", {"pec"}, "gerando o PEC sintético", -1, nullptr}),
    [](const ::testing::TestParamInfo<DemoEnd>& info) { return std::string(info.param.name); });

}  // namespace
