/*
 * Checks the start-up step that carries QUORVEL_V2_ variables over to the older names, fills in
 * defaults and returns a JSON summary. The process environment is the state these checks share: a
 * test sets variables through StartupEnv, calls the bootstrap and reads the older names back, so
 * what one call wrote can change the outcome of the next. Rounds that must not influence each
 * other therefore open their own StartupEnv and set the base folder again. The closing tests take
 * the helpers (integer parsing, trimming, home expansion, development folder) and the version
 * texts directly, without running the bootstrap.
 */
#include "config/bootstrap.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/version.hpp"
#include "support/startup_env.hpp"
#include "support/pg_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = quorvel::config;
using quorvel::testing::StartupEnv;
using quorvel::testing::TempDir;

// What StartupEnv::get is expected to give for a variable that is not set. Removed names can thus
// stand in the same expectation maps as ordinary values, and unset stays distinct from set but
// empty.
constexpr const char* kAbsent = "<absent>";

// The environment guard is declared before the temporary folder, so it is built first and
// destroyed last. Tests that open an inner StartupEnv rely on that one to start again without the
// variables set here.
class Bootstrap : public ::testing::Test {
protected:
  StartupEnv env;
  TempDir dir;
  // Points the base folder at the temporary folder before each test of this fixture, so the
  // expected paths are known and no real installation is picked up. A round with its own
  // StartupEnv has to repeat this line.
  void SetUp() override { StartupEnv::set("QUORVEL_V2_APP_BASE_DIR", dir.path().string()); }
};

TEST_F(Bootstrap, EmptyEnvironmentDefaults) {
  // The compiled flag changes nothing but the two default ports. The carga port shows up twice, as
  // its own variable and inside the derived URL: 8101 when compiled, 8201 otherwise.
  struct Case {
    bool compiled;
    const char* web_port;
    const char* carga_port;
  } cases[] = {{true, "8000", "8101"}, {false, "8200", "8201"}};
  for (const auto& c : cases) {
    // The first round writes QUORVEL_WEB_PORT=8000, and an older web port survives when no V2
    // value is given. Without a fresh environment the second round would therefore see 8000
    // instead of its own default 8200.
    StartupEnv fresh;
    StartupEnv::set("QUORVEL_V2_APP_BASE_DIR", dir.path().string());
    auto summary = rt::bootstrap_v2_environment(std::nullopt, c.compiled);
    // Rows with kAbsent have no default: with nothing configured, the bootstrap must leave the
    // name unset rather than set it to an empty text.
    const std::map<std::string, std::string> expected{
        {"QUORVEL_APP_BASE_DIR", dir.path().string()},
        {"QUORVEL_SV_DB_CONFIG", (dir.path() / "config" / "variaveis.json").string()},
        {"QUORVEL_PRODUCT_ID", "quorvel-aps-v2"},
        {"QUORVEL_PRODUCT_GENERATION", "v2"},
        {"QUORVEL_WEB_HOST", "127.0.0.1"},
        {"QUORVEL_WEB_PORT", c.web_port},
        {"ORVALIS_CARGA_HOST", "127.0.0.1"},
        {"ORVALIS_CARGA_PORT", c.carga_port},
        {"ORVALIS_CARGA_API_URL", std::string("http://127.0.0.1:") + c.carga_port + "/orvalis360/carga-agendada"},
        {"QUORVEL_WAIT_FOR_INITIAL_SETUP", "1"},
        {"QUORVEL_WEB_WORKERS", "1"},
        {"QUORVEL_WEB_LOG_LEVEL", "info"},
        {"QUORVEL_SV_SECRET_KEY", kAbsent},
        {"QUORVEL_PUBLIC_BASE_URL", kAbsent},
        {"QUORVEL_CARGA_SCHEDULER_BIN", kAbsent},
        {"QUORVEL_SAUDE_FISCAL_SCHEDULER_BIN", kAbsent},
        {"QUORVEL_PBF_SCHEDULER_BIN", kAbsent},
        {"QUORVEL_PRODUCAO_SCHEDULER_BIN", kAbsent},
        {"QUORVEL_AGENDA_OPERADORA_EMAIL", kAbsent},
        {"QUORVEL_AGENDA_ENCARREGADO_NOME", kAbsent},
        {"QUORVEL_AGENDA_ENCARREGADO_EMAIL", kAbsent},
        {"QUORVEL_PBF_STRICT_IBGE_FILTERS", kAbsent},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(StartupEnv::get(name), value) << name;

    // The summary is compared as dumped text, so the order of the keys counts as well as the
    // values. The ports must be JSON numbers, hence the stoi, although the environment holds them
    // as text.
    nlohmann::ordered_json want;
    want["product_id"] = "quorvel-aps-v2";
    want["product_name"] = "Quorvel APS";
    want["base_dir"] = dir.path().string();
    want["database_config"] = (dir.path() / "config" / "variaveis.json").string();
    want["web"] = {{"host", "127.0.0.1"}, {"port", std::stoi(c.web_port)}};
    want["carga"] = {{"host", "127.0.0.1"},
                     {"port", std::stoi(c.carga_port)},
                     {"url", expected.at("ORVALIS_CARGA_API_URL")}};
    EXPECT_EQ(summary.dump(), want.dump());
  }
}

TEST_F(Bootstrap, MirroringRules) {
  // Only the names listed in expected are checked; other variables the call writes are ignored.
  // Whether an older value survives a missing V2 value depends on the row: the web host, both
  // ports and the strict filter switch keep it, while workers, log level, secret, public URL and
  // carga URL do not. So QUORVEL_WEB_WORKERS=7 alone ends as the default 1.
  struct Case {
    const char* name;
    std::map<std::string, std::string> given;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"the privacy notice's officer e-mail is mirrored trimmed",
       {{"QUORVEL_V2_AGENDA_ENCARREGADO_EMAIL", " dpo@cidade.gov.br "}},
       {{"QUORVEL_AGENDA_ENCARREGADO_EMAIL", "dpo@cidade.gov.br"}}},
      {"carga port set only in the older name survives and drives the URL",
       {{"ORVALIS_CARGA_PORT", "9301"}},
       {{"ORVALIS_CARGA_PORT", "9301"}, {"ORVALIS_CARGA_API_URL", "http://127.0.0.1:9301/orvalis360/carga-agendada"}}},
      {"the V2 carga port wins over the older one, URL follows",
       {{"ORVALIS_CARGA_PORT", "9301"}, {"QUORVEL_V2_CARGA_PORT", " 9400 "}},
       {{"ORVALIS_CARGA_PORT", "9400"}, {"ORVALIS_CARGA_API_URL", "http://127.0.0.1:9400/orvalis360/carga-agendada"}}},
      {"the URL uses loopback whatever the carga host",
       {{"QUORVEL_V2_CARGA_HOST", "10.0.0.5"}},
       {{"ORVALIS_CARGA_HOST", "10.0.0.5"}, {"ORVALIS_CARGA_API_URL", "http://127.0.0.1:8201/orvalis360/carga-agendada"}}},
      {"an explicit URL is used trimmed; an older URL alone does not survive",
       {{"QUORVEL_V2_CARGA_API_URL", "  http://h:1/x  "}, {"QUORVEL_WEB_WORKERS", "7"}},
       {{"ORVALIS_CARGA_API_URL", "http://h:1/x"}, {"QUORVEL_WEB_WORKERS", "1"}}},
      {"an older URL without the V2 name is replaced by the derived one",
       {{"ORVALIS_CARGA_API_URL", "http://old/"}},
       {{"ORVALIS_CARGA_API_URL", "http://127.0.0.1:8201/orvalis360/carga-agendada"}}},
      {"older values of rows that do not inherit are lost",
       {{"QUORVEL_SV_SECRET_KEY", "old"}, {"QUORVEL_PUBLIC_BASE_URL", "http://x"}, {"QUORVEL_WEB_LOG_LEVEL", "debug"}},
       {{"QUORVEL_SV_SECRET_KEY", kAbsent}, {"QUORVEL_PUBLIC_BASE_URL", kAbsent}, {"QUORVEL_WEB_LOG_LEVEL", "info"}}},
      {"the V2 web host is trimmed in the older name only",
       {{"QUORVEL_V2_WEB_HOST", "  0.0.0.0 "}},
       {{"QUORVEL_WEB_HOST", "0.0.0.0"}, {"QUORVEL_V2_WEB_HOST", "  0.0.0.0 "}}},
      {"an older web host survives an empty V2 value",
       {{"QUORVEL_V2_WEB_HOST", ""}, {"QUORVEL_WEB_HOST", "192.168.0.2"}, {"QUORVEL_WEB_PORT", "8500"}},
       {{"QUORVEL_WEB_HOST", "192.168.0.2"}, {"QUORVEL_WEB_PORT", "8500"}}},
      {"secret, public URL, wait flag and program files are copied",
       {{"QUORVEL_V2_SECRET_KEY", "s3"}, {"QUORVEL_V2_PUBLIC_BASE_URL", "https://aps.example"},
        {"QUORVEL_V2_WAIT_FOR_INITIAL_SETUP", "off"}, {"QUORVEL_V2_PBF_SCHEDULER_BIN", "/opt/pbf"}},
       {{"QUORVEL_SV_SECRET_KEY", "s3"}, {"QUORVEL_PUBLIC_BASE_URL", "https://aps.example"},
        {"QUORVEL_WAIT_FOR_INITIAL_SETUP", "off"}, {"QUORVEL_PBF_SCHEDULER_BIN", "/opt/pbf"}}},
      {"the strict PBF filters switch is mirrored trimmed",
       {{"QUORVEL_V2_PBF_STRICT_IBGE_FILTERS", " sim "}},
       {{"QUORVEL_PBF_STRICT_IBGE_FILTERS", "sim"}}},
      {"the older strict PBF filters switch alone is kept",
       {{"QUORVEL_PBF_STRICT_IBGE_FILTERS", "1"}},
       {{"QUORVEL_PBF_STRICT_IBGE_FILTERS", "1"}}},
      {"a blank-only V2 value removes a row without default",
       {{"QUORVEL_V2_PUBLIC_BASE_URL", "   "}, {"QUORVEL_PUBLIC_BASE_URL", "http://x"}},
       {{"QUORVEL_PUBLIC_BASE_URL", kAbsent}}},
      {"prefix families replace and keep blanks",
       {{"QUORVEL_V2_BUILD_AUTOSTART_CARGA_SCHEDULERS", "0"}, {"QUORVEL_BUILD_AUTOSTART_CARGA_SCHEDULERS", "1"},
        {"QUORVEL_V2_WHATSAPP_TOKEN", "  t  "}, {"QUORVEL_V2_WHATSAPP_EMPTY", ""}, {"QUORVEL_WHATSAPP_EMPTY", "x"}},
       {{"QUORVEL_BUILD_AUTOSTART_CARGA_SCHEDULERS", "0"}, {"QUORVEL_WHATSAPP_TOKEN", "  t  "},
        {"QUORVEL_WHATSAPP_EMPTY", ""}}},
      {"an explicit database configuration path is resolved",
       {{"QUORVEL_V2_DB_CONFIG", "/etc/../etc/quorvel/v.json"}},
       {{"QUORVEL_SV_DB_CONFIG", "/etc/quorvel/v.json"}}},
  };
  for (const auto& c : cases) {
    // One environment per case, because older names written by one case would count as inherited
    // input in the next.
    StartupEnv inner;
    StartupEnv::set("QUORVEL_V2_APP_BASE_DIR", dir.path().string());
    // The given values go in after the base folder, so a case could replace that too. An empty
    // text is set as such and is not the same as leaving the name out.
    for (const auto& [name, value] : c.given) StartupEnv::set(name, value);
    // Runs as not compiled, so a case that gives no carga port ends with 8201 in its URL. The
    // assertion stops the whole test at the first case that throws, since its variables would mean
    // nothing.
    ASSERT_NO_THROW(rt::bootstrap_v2_environment(std::nullopt, false)) << c.name;
    for (const auto& [name, value] : c.expected) EXPECT_EQ(StartupEnv::get(name), value) << c.name << ": " << name;
  }
}

// Values are written to the older names first and read back afterwards, so a failure leaves the
// environment already changed. Both blocks check the message and also what was left behind.
TEST_F(Bootstrap, FailuresWhenReadingBack) {
  {
    StartupEnv inner;
    StartupEnv::set("QUORVEL_V2_APP_BASE_DIR", dir.path().string());
    StartupEnv::set("QUORVEL_V2_WEB_HOST", "   ");
    StartupEnv::set("QUORVEL_WEB_HOST", "10.1.1.1");
    try {
      rt::bootstrap_v2_environment(std::nullopt, false);
      ADD_FAILURE() << "expected a failure";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("QUORVEL_WEB_HOST"), std::string::npos) << e.what();
    }
    EXPECT_EQ(StartupEnv::get("QUORVEL_WEB_HOST"), kAbsent);  // no fall back
  }
  {
    StartupEnv inner;
    StartupEnv::set("QUORVEL_V2_APP_BASE_DIR", dir.path().string());
    // Blanks around a port are harmless, but 80a is not an integer. The message has to quote the
    // offending text so that the wrong setting can be found.
    StartupEnv::set("QUORVEL_V2_WEB_PORT", " 80a ");
    try {
      rt::bootstrap_v2_environment(std::nullopt, false);
      ADD_FAILURE() << "expected a failure";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("80a"), std::string::npos) << e.what();
    }
    EXPECT_EQ(StartupEnv::get("QUORVEL_WEB_PORT"), "80a");  // written, trimmed, before the failure
  }
}

TEST_F(Bootstrap, BaseFolderChoiceAndRepeatedCalls) {
  TempDir other;
  // SetUp has already set the V2 variable to dir, so passing a different folder here shows which
  // of the two sources has priority.
  rt::bootstrap_v2_environment(other.path(), false);  // the V2 variable wins over the argument
  EXPECT_EQ(StartupEnv::get("QUORVEL_APP_BASE_DIR"), dir.path().string());

  StartupEnv::unset("QUORVEL_V2_APP_BASE_DIR");
  // With the V2 variable gone the argument decides. The older name is not consulted as a source;
  // its value is simply overwritten.
  StartupEnv::set("QUORVEL_APP_BASE_DIR", "/somewhere/else");
  // The folder sub is never created, so the ".." has to be folded away without the path existing.
  auto first = rt::bootstrap_v2_environment(other.path() / "sub" / "..", false);
  EXPECT_EQ(first["base_dir"], other.path().string());
  EXPECT_EQ(StartupEnv::get("QUORVEL_APP_BASE_DIR"), other.path().string());

  // Snapshot taken after the first call, whose own output is now the input of the second. Equal
  // snapshots and summaries show that repeating the call is harmless, even though some older names
  // are inherited.
  const auto env_after_first = quorvel::testing::environment_snapshot();
  auto second = rt::bootstrap_v2_environment(other.path(), false);
  EXPECT_EQ(second.dump(), first.dump());
  EXPECT_EQ(quorvel::testing::environment_snapshot(), env_after_first);

  // HOME is redirected so that "~/inst" has a known result. The folder inst does not exist and
  // need not.
  StartupEnv::set("HOME", dir.path().string());
  StartupEnv::set("QUORVEL_V2_APP_BASE_DIR", "~/inst");
  auto home = rt::bootstrap_v2_environment(std::nullopt, false);
  EXPECT_EQ(home["base_dir"], (dir.path() / "inst").string());
}

// The arguments are target, source, default and whether the target's present value may be kept.
// The result is the trimmed text the target ends up with, or an empty text when it was removed.
TEST_F(Bootstrap, SetLegacyEnvReturnsWhatTheTargetHolds) {
  StartupEnv::set("SRC_X", "  v  ");
  EXPECT_EQ(rt::set_legacy_env("DST_X", "SRC_X"), "v");
  EXPECT_EQ(StartupEnv::get("SRC_X"), "  v  ");
  // An empty source falls through to the target's old value if inheriting is allowed, then to the
  // default. Here " kept " is first returned as "kept"; with inheriting off the default "d"
  // replaces it; with an empty default as well, the target is removed.
  StartupEnv::set("SRC_X", "");
  StartupEnv::set("DST_X", " kept ");
  EXPECT_EQ(rt::set_legacy_env("DST_X", "SRC_X", "d", true), "kept");
  EXPECT_EQ(rt::set_legacy_env("DST_X", "SRC_X", "d", false), "d");
  EXPECT_EQ(rt::set_legacy_env("DST_X", "SRC_X", "", false), "");
  EXPECT_EQ(StartupEnv::get("DST_X"), kAbsent);
  ::unsetenv("SRC_X");
}

TEST(StartupHelpers, ParseInt) {
  // An absent value means the text is rejected. Surrounding blanks, a sign and single underscores
  // between digits are accepted, so 1_000 is 1000, while a leading, trailing or doubled underscore
  // is not. The last two rows sit on either side of the largest 64-bit signed value: overflow is
  // rejected, not wrapped or clamped.
  struct Case {
    const char* text;
    std::optional<long long> value;
  } cases[] = {{"8000", 8000},  {" 42 ", 42}, {"+7", 7},       {"-3", -3},          {"0", 0},
               {"1_000", 1000}, {"", {}},     {" ", {}},       {"12a", {}},         {"1.5", {}},
               {"_1", {}},      {"1__0", {}}, {"1_", {}},      {"0x10", {}},        {"-", {}},
               {"9223372036854775807", 9223372036854775807LL}, {"9223372036854775808", {}}};
  for (const auto& c : cases) EXPECT_EQ(rt::parse_int(c.text), c.value) << c.text;
}

TEST(StartupHelpers, TrimAndExpand) {
  // The vertical tab and form feed count as blanks too, and the space between x and y must stay.
  EXPECT_EQ(rt::trim(" \t\r\n x y \x0b\x0c"), "x y");
  EXPECT_EQ(rt::trim("   "), "");
  StartupEnv env;
  StartupEnv::set("HOME", "/home/qa");
  EXPECT_EQ(rt::expand_user("~"), fs::path("/home/qa"));
  EXPECT_EQ(rt::expand_user("~/a/b"), fs::path("/home/qa/a/b"));
  // A tilde is expanded only at the start of the path; further along it is an ordinary name.
  EXPECT_EQ(rt::expand_user("/x/~"), fs::path("/x/~"));
}

// The development default for the test program's own location.
fs::path expected_development_root() {
  // Links in the source path are resolved because /proc/self/exe gives the program's real path;
  // the comparison below is purely textual and would miss a match otherwise.
  const fs::path source = fs::canonical(QUORVEL_SOURCE_DIR);
  const fs::path program = fs::read_symlink("/proc/self/exe");
  // With source /w/src, a program at /w/src/build/t gives build/t, which lies inside. One at
  // /w/out/tests/t gives ../out/tests/t, so the leading ".." sends it to the last line, which
  // climbs from the file to /w.
  const auto rel = program.lexically_relative(source);
  if (!rel.empty() && *rel.begin() != "..") return source;     // built inside the source tree
  return program.parent_path().parent_path().parent_path();  // a build folder elsewhere
}

TEST(StartupHelpers, SourceTreeIsTheDevelopmentDefault) {
  EXPECT_EQ(rt::source_base_dir(), expected_development_root());
  EXPECT_FALSE(rt::compiled_runtime());  // the test program does not run from a packaged layout
}

TEST(VersionConstants, Texts) {
  using namespace quorvel::config;
  // The texts are pinned literally, so a new release has to change them here as well. The asset
  // path is built from ASSET_VERSION, which keeps the two in step.
  EXPECT_EQ(APP_VERSION, "7.1.0");
  EXPECT_EQ(APP_VERSION_LABEL, APP_VERSION);
  EXPECT_EQ(std::string(ASSET_BASE_PATH), "/home/assets-v/" + std::string(ASSET_VERSION));
  EXPECT_EQ(ASSET_VERSION, "quorvel-aps-v2-7.1.0-assets-20270104-nova-leitura");
  EXPECT_EQ(BRAND_TITLE_DEFAULT, "Quorvel APS");
  EXPECT_EQ(BRAND_SUBTITLE_DEFAULT, "Inteligência municipal");
}

}  // namespace
