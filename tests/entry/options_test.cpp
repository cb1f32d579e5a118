// The options of the web and load-service roles: defaults from the
// environment, values and abbreviations, parser failures, help texts.
#include "entry/options.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "support/startup_env.hpp"

namespace {

namespace web = quorvel::entry;
using quorvel::testing::StartupEnv;

// --- options ------------------------------------------------------------------------

class Options : public ::testing::Test {
protected:
  // Constructed before SetUp and destroyed after the test body, so it spans every variable a test
  // sets.
  StartupEnv env;
  // The help and usage texts wrap at the terminal width taken from COLUMNS. Pinning it to 80 makes
  // the exact string comparisons below independent of the terminal that runs the tests.
  void SetUp() override { StartupEnv::set("COLUMNS", "80"); }
};

// Each option has its own rule for an empty variable. For host and port an empty QUORVEL_V2_ value
// falls through to the QUORVEL_ name, and two empty hosts end in 127.0.0.1. An empty log level is
// kept as "". An empty QUORVEL_V2_WEB_WORKERS gives 1 even with QUORVEL_WEB_WORKERS at 4. Blanks
// around a port are accepted, so " 9200 " reads as 9200.
TEST_F(Options, WebDefaultsFromTheEnvironmentAsReceived) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string host;
    int port;
    std::string log_level;
    int workers;
  } cases[] = {
      {{}, "127.0.0.1", 8000, "info", 1},
      {{{"QUORVEL_V2_WEB_HOST", "0.0.0.0"}, {"QUORVEL_WEB_HOST", "10.0.0.1"}}, "0.0.0.0", 8000, "info", 1},
      {{{"QUORVEL_V2_WEB_HOST", ""}, {"QUORVEL_WEB_HOST", "10.0.0.1"}}, "10.0.0.1", 8000, "info", 1},
      {{{"QUORVEL_V2_WEB_HOST", ""}, {"QUORVEL_WEB_HOST", ""}}, "127.0.0.1", 8000, "info", 1},
      {{{"QUORVEL_V2_WEB_PORT", "9100"}, {"QUORVEL_WEB_PORT", "9200"}}, "127.0.0.1", 9100, "info", 1},
      {{{"QUORVEL_V2_WEB_PORT", ""}, {"QUORVEL_WEB_PORT", " 9200 "}}, "127.0.0.1", 9200, "info", 1},
      {{{"QUORVEL_V2_WEB_LOG_LEVEL", ""}}, "127.0.0.1", 8000, "", 1},
      {{{"QUORVEL_V2_WEB_LOG_LEVEL", "debug"}, {"QUORVEL_WEB_LOG_LEVEL", "error"}}, "127.0.0.1", 8000, "debug", 1},
      {{{"QUORVEL_V2_WEB_WORKERS", ""}, {"QUORVEL_WEB_WORKERS", "4"}}, "127.0.0.1", 8000, "info", 1},
      {{{"QUORVEL_V2_WEB_WORKERS", "3"}}, "127.0.0.1", 8000, "info", 3},
  };
  for (const auto& c : cases) {
    StartupEnv inner;
    for (const auto& [k, v] : c.env) StartupEnv::set(k, v);
    // With no arguments, every value checked below comes from the environment or the built-in
    // default.
    auto parsed = web::parse_web_options("quorvel-web", {});
    // A fatal check, since std::get on the wrong alternative would throw and hide which
    // expectation failed.
    ASSERT_TRUE(std::holds_alternative<web::WebOptions>(parsed));
    const auto& o = std::get<web::WebOptions>(parsed);
    EXPECT_EQ(o.host, c.host);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.log_level, c.log_level);
    EXPECT_EQ(o.workers, c.workers);
    EXPECT_FALSE(o.migrate_only);
  }
}

// The load service falls back to ORVALIS_ names rather than QUORVEL_ ones: the empty
// QUORVEL_V2_CARGA_HOST yields to ORVALIS_CARGA_HOST, and the port comes from ORVALIS_CARGA_PORT
// alone.
TEST_F(Options, CargaDefaultsFromTheEnvironment) {
  StartupEnv::set("QUORVEL_V2_CARGA_HOST", "");
  StartupEnv::set("ORVALIS_CARGA_HOST", "10.2.2.2");
  StartupEnv::set("ORVALIS_CARGA_PORT", "8301");
  StartupEnv::set("QUORVEL_V2_CARGA_LOG_LEVEL", "warning");
  auto parsed = web::parse_carga_options("quorvel-carga", {});
  ASSERT_TRUE(std::holds_alternative<web::CargaOptions>(parsed));
  const auto& o = std::get<web::CargaOptions>(parsed);
  EXPECT_EQ(o.host, "10.2.2.2");
  EXPECT_EQ(o.port, 8301);
  EXPECT_EQ(o.log_level, "warning");

  auto given = web::parse_carga_options("quorvel-carga", {"--host=0.0.0.0", "--port", "8400", "--log-level", "debug"});
  ASSERT_TRUE(std::holds_alternative<web::CargaOptions>(given));
  EXPECT_EQ(std::get<web::CargaOptions>(given).host, "0.0.0.0");
  EXPECT_EQ(std::get<web::CargaOptions>(given).port, 8400);

  // --workers exists for the web role only; here it is an unknown option and ends parsing with
  // status 2.
  auto unknown = web::parse_carga_options("quorvel-carga", {"--workers", "2"});
  ASSERT_TRUE(std::holds_alternative<web::OptionExit>(unknown));
  EXPECT_EQ(std::get<web::OptionExit>(unknown).status, 2);
}

// A prefix is enough when it fits one option: --ho, --p, --l and --mig each do, while --h would
// also fit --help. The port is given twice, as 9001 and then " 9002 ", and the blanks are dropped
// from the second. "-3" is taken as a value because it reads as a negative number, unlike the "-x"
// in the failure cases.
TEST_F(Options, CommandLineValuesAndAbbreviations) {
  auto parsed = web::parse_web_options(
      "quorvel-web", {"--ho", "h1", "--p=9001", "--l", "a b", "--workers", "-3", "--mig", "--port", " 9002 "});
  ASSERT_TRUE(std::holds_alternative<web::WebOptions>(parsed));
  const auto& o = std::get<web::WebOptions>(parsed);
  EXPECT_EQ(o.host, "h1");
  EXPECT_EQ(o.port, 9002);  // the last one given wins
  EXPECT_EQ(o.log_level, "a b");
  EXPECT_EQ(o.workers, -3);  // clamped by the role, not the parser
  EXPECT_TRUE(o.migrate_only);
}

// The order of failures matters as well: with "--port abc --bogus" the bad integer is reported,
// not the unknown option, because leftovers are reported only after the known options have been
// converted. A flag given a value, as in --mig=1, is an error too.
TEST_F(Options, ParserFailuresEndWithStatusTwoAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--preflight", "--port", "9000"}, "unrecognized arguments: --preflight"},
      {{"--migrate-only", "--preflight"}, "unrecognized arguments: --preflight"},
      {{"--port", "abc"}, "argument --port: invalid int value: 'abc'"},
      {{"--port", "abc", "--bogus"}, "argument --port: invalid int value: 'abc'"},
      {{"--port"}, "expected one argument"},
      {{"--port", "--bogus"}, "argument --port: expected one argument"},
      {{"--log-level", "-x"}, "argument --log-level: expected one argument"},
      {{"--workers=-3.5"}, "argument --workers: invalid int value: '-3.5'"},
      {{"--port="}, "argument --port: invalid int value: ''"},
      {{"--h"}, "ambiguous option: --h could match --help, --host"},
      {{"--mig=1"}, "argument --migrate-only: ignored explicit argument '1'"},
      {{"-hx"}, "argument -h/--help: ignored explicit argument 'x'"},
      {{"x", "y"}, "unrecognized arguments: x y"},
      {{"--", "--port", "1"}, "unrecognized arguments: -- --port 1"},
  };
  // Broken into two lines as it wraps at the 80 columns set by the fixture; each error message
  // follows it on standard error.
  const std::string usage =
      "usage: quorvel-web [-h] [--host HOST] [--port PORT] [--log-level LOG_LEVEL]\n"
      "                   [--workers WORKERS] [--migrate-only]\n";
  for (const auto& c : cases) {
    auto parsed = web::parse_web_options("quorvel-web", c.args);
    ASSERT_TRUE(std::holds_alternative<web::OptionExit>(parsed)) << c.error;
    const auto& stop = std::get<web::OptionExit>(parsed);
    EXPECT_EQ(stop.status, 2);
    EXPECT_EQ(stop.out, "");
    // rfind(text, 0) == 0 is a starts-with test. Messages that begin with one of these words are
    // compared in full, usage included. The bare "expected one argument" of the lone --port case
    // goes to the other branch and is only searched for.
    if (c.error.rfind("argument", 0) == 0 || c.error.rfind("unrecognized", 0) == 0 || c.error.rfind("ambiguous", 0) == 0) {
      EXPECT_EQ(stop.err, usage + "quorvel-web: error: " + c.error + "\n");
    } else {
      EXPECT_NE(stop.err.find(c.error), std::string::npos) << stop.err;
    }
  }
}

TEST_F(Options, HelpTextOnStandardOutput) {
  const std::string web80 =
      "usage: quorvel-web [-h] [--host HOST] [--port PORT] [--log-level LOG_LEVEL]\n"
      "                   [--workers WORKERS] [--migrate-only]\n"
      "\n"
      "Quorvel APS V2 - serviço web independente\n"
      "\n"
      "options:\n"
      "  -h, --help            show this help message and exit\n"
      "  --host HOST\n"
      "  --port PORT\n"
      "  --log-level LOG_LEVEL\n"
      "  --workers WORKERS\n"
      "  --migrate-only        prepara a estrutura desta versao e encerra\n";
  // Help is acted on as soon as it is met. It therefore wins over an unknown option before it, and
  // "-h --port abc" never gets as far as converting abc. --he is unambiguous, since --host parts
  // from --help at the third character after the dashes' h.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"--bogus", "--he"}, {"-h", "--port", "abc"}}) {
    auto parsed = web::parse_web_options("quorvel-web", args);
    ASSERT_TRUE(std::holds_alternative<web::OptionExit>(parsed));
    EXPECT_EQ(std::get<web::OptionExit>(parsed).status, 0);
    EXPECT_EQ(std::get<web::OptionExit>(parsed).out, web80);
    EXPECT_EQ(std::get<web::OptionExit>(parsed).err, "");
  }

  // Without --workers and --migrate-only the usage fits on a single line at 80 columns.
  auto carga = web::parse_carga_options("quorvel-carga", {"--help"});
  EXPECT_EQ(std::get<web::OptionExit>(carga).out,
            "usage: quorvel-carga [-h] [--host HOST] [--port PORT] [--log-level LOG_LEVEL]\n"
            "\n"
            "Quorvel APS V2 - serviço de carga independente\n"
            "\n"
            "options:\n"
            "  -h, --help            show this help message and exit\n"
            "  --host HOST\n"
            "  --port PORT\n"
            "  --log-level LOG_LEVEL\n");

  // At 40 columns the usage puts one option on each line after the first, the description wraps,
  // and the help column moves from position 24 to 18.
  StartupEnv::set("COLUMNS", "40");
  auto narrow = web::parse_web_options("quorvel-web", {"-h"});
  EXPECT_EQ(std::get<web::OptionExit>(narrow).out,
            "usage: quorvel-web [-h] [--host HOST]\n"
            "                   [--port PORT]\n"
            "                   [--log-level LOG_LEVEL]\n"
            "                   [--workers WORKERS]\n"
            "                   [--migrate-only]\n"
            "\n"
            "Quorvel APS V2 - serviço web\n"
            "independente\n"
            "\n"
            "options:\n"
            "  -h, --help      show this help\n"
            "                  message and exit\n"
            "  --host HOST\n"
            "  --port PORT\n"
            "  --log-level LOG_LEVEL\n"
            "  --workers WORKERS\n"
            "  --migrate-only  prepara a estrutura\n"
            "                  desta versao e\n"
            "                  encerra\n");
}

// The environment default is converted even when --port 9000 makes it unnecessary. A bad one ends
// with status 1, which sets a broken environment apart from a wrong command line, status 2.
TEST_F(Options, BadIntegerDefaultEndsWithStatusOneEvenWhenTheOptionIsGiven) {
  struct Case {
    bool web;
    const char* var;
  } cases[] = {{true, "QUORVEL_V2_WEB_PORT"},
               {true, "QUORVEL_WEB_PORT"},
               {true, "QUORVEL_V2_WEB_WORKERS"},
               {false, "QUORVEL_V2_CARGA_PORT"},
               {false, "ORVALIS_CARGA_PORT"}};
  for (const auto& c : cases) {
    // Each case needs its own variable to be the only bad one, or the message could name another.
    StartupEnv inner;
    StartupEnv::set(c.var, "80x");
    const std::vector<std::string> args{"--port", "9000"};
    // Declared outside the branches because the two parsers return different variant types; both
    // share OptionExit.
    web::OptionExit stop;
    if (c.web) {
      auto parsed = web::parse_web_options("quorvel-web", args);
      ASSERT_TRUE(std::holds_alternative<web::OptionExit>(parsed)) << c.var;
      stop = std::get<web::OptionExit>(parsed);
    } else {
      auto parsed = web::parse_carga_options("quorvel-carga", args);
      ASSERT_TRUE(std::holds_alternative<web::OptionExit>(parsed)) << c.var;
      stop = std::get<web::OptionExit>(parsed);
    }
    EXPECT_EQ(stop.status, 1) << c.var;
    // The message has to carry both the variable's name and the rejected text, so that the setting
    // can be found.
    EXPECT_NE(stop.err.find(c.var), std::string::npos) << stop.err;
    EXPECT_NE(stop.err.find("80x"), std::string::npos) << stop.err;
  }
}

}  // namespace
