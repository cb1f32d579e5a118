// The configuration file and the environment files of the setup wizard:
// their exact form, owner-only configuration, the packaged layout that writes
// no environment file, and a configuration file outside the config folder.
#include "setup/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "setup/status.hpp"
#include "setup_fixtures.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
namespace ss = quorvel::setup;

namespace quorvel::testing {
namespace {

// Cuts `text` at each `end` and drops the terminator, so "a\nb\n" gives two entries and no empty
// third one, and empty text gives an empty vector. A last line without its terminator is marked:
// "a\nb" gives "a" and "b<no line end>", which fails any comparison with the plain line.
std::vector<std::string> lines_of(const std::string& text, const std::string& end) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t next = text.find(end, at);
    if (next == std::string::npos) {
      out.push_back(text.substr(at) + "<no line end>");
      break;
    }
    out.push_back(text.substr(at, next - at));
    at = next + end.size();
  }
  return out;
}

TEST(SetupFiles, ConfigurationFileIsOwnerOnlyJsonInMemberOrder) {
  TempDir dir;
  const fs::path file = dir.path() / "nova" / "variaveis.json";
  // The record below goes to whatever path is in force, so the override has to stand before the
  // first write.
  ConfigAt at(file);
  write_text(dir.path() / "nova" / "lixo", "");  // the folder may exist already
  // The input order, the unknown key and the two blank values are deliberate: the expected text
  // has the fixed member order, no "extra", "localhost" and "prefer" for the blanks, and a
  // "dbcheck" that was not passed.
  ss::_write_config_files({{"dbname", "quorvel_aps"}, {"dbuser", "postgres"}, {"dbpass", "sênha \"x\""},
                           {"dbhost", ""}, {"dbport", "5433"}, {"sslmode", ""}, {"extra", "ignorado"}});
  EXPECT_EQ(read_text(file),
            "{\n"
            "  \"dbcheck\": \"postgres\",\n"
            "  \"dbname\": \"quorvel_aps\",\n"
            "  \"dbuser\": \"postgres\",\n"
            "  \"dbpass\": \"sênha \\\"x\\\"\",\n"
            "  \"dbhost\": \"localhost\",\n"
            "  \"dbport\": \"5433\",\n"
            "  \"sslmode\": \"prefer\"\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second run replaces the whole file; nothing else is left in the folder.
  ss::_write_config_files({{"dbname", "outra"}, {"dbuser", "u"}});
  // The second record has no password and no port, so "" and "5432" show that the first run's
  // values, 5433 among them, are not merged in.
  const json again = json::parse(read_text(file));
  EXPECT_EQ(again["dbname"], "outra");
  EXPECT_EQ(again["dbpass"], "");
  EXPECT_EQ(again["dbport"], "5432");
  int entries = 0;
  // Adds 1 for every name except the placeholder made above; a temporary file left behind would
  // make the count 2.
  for (const auto& e : fs::directory_iterator(file.parent_path())) entries += e.path().filename() != "lixo";
  EXPECT_EQ(entries, 1);
}

TEST(SetupFiles, EnvironmentFilesOfAnUnpackagedInstallation) {
  TempDir dir;
  // The apostrophe exercises the PowerShell quoting further down, and the accents show that the
  // path is written as UTF-8 bytes unchanged.
  const fs::path base = dir.path() / "inst'alação";
  fs::create_directories(base);
  const fs::path outside = dir.path() / "fora" / "variaveis.json";
  ConfigAt at(outside, base);
  ASSERT_FALSE(ss::_is_packaged_environment());
  // The configuration has to exist before the paths are compared below, because fs::canonical
  // throws for a path that does not exist.
  ss::_write_config_files({{"dbname", "q"}, {"dbuser", "u"}});
  ss::_write_environment_files();
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(ss::ENV_OUTPUT_DIR(), base / "config");

  const auto env = lines_of(read_text(base / "config" / "quorvel.env"), "\n");
  // An ASSERT, since the fixed indexes up to 19 would read past the end of a shorter vector.
  ASSERT_EQ(env.size(), 20u);
  EXPECT_EQ(env[0], "# Quorvel APS - ambiente local independente (selvan_app_build_v2)");
  EXPECT_EQ(env[2], "QUORVEL_V2_UNBUFFERED_OUTPUT=1");
  EXPECT_EQ(env[3], "QUORVEL_V2_APP_BASE_DIR=" + fs::canonical(base).string());
  EXPECT_EQ(env[4], "QUORVEL_V2_DB_CONFIG=" + fs::canonical(outside).string());
  EXPECT_EQ(env[13], "QUORVEL_V2_BUILD_AUTOSTART_CARGA_SCHEDULERS=0");
  EXPECT_EQ(env[19], "QUORVEL_V2_WHATSAPP_MAX_SEND_ATTEMPTS=5");

  const auto ps1 = lines_of(read_text(base / "config" / "install-quorvel-env.ps1"), "\n");
  ASSERT_EQ(ps1.size(), 19u);
  EXPECT_EQ(ps1[0], "$ErrorActionPreference = 'Stop'");
  const std::string quoted = fs::canonical(base).string();
  std::string doubled;
  // Builds the expected PowerShell literal independently of _ps_quote: inside single quotes an
  // apostrophe is written twice, so "inst'alação" becomes "inst''alação".
  for (char c : quoted) doubled += c == '\'' ? std::string("''") : std::string(1, c);
  EXPECT_EQ(ps1[1], "$env:QUORVEL_V2_APP_BASE_DIR = '" + doubled + "'");
  EXPECT_EQ(ps1[18], "Write-Host 'Ambiente local do Quorvel APS carregado neste processo.'");

  const std::string cmd_text = read_text(base / "config" / "install-quorvel-env.cmd");
  // Split at CRLF, so a line ended by a bare "\n" would run into the next one and change the count
  // of 19.
  const auto cmd = lines_of(cmd_text, "\r\n");
  ASSERT_EQ(cmd.size(), 19u);
  EXPECT_EQ(cmd[0], "@echo off");
  EXPECT_EQ(cmd[1], "set QUORVEL_V2_APP_BASE_DIR=" + quoted);  // no quoting in the batch script
  EXPECT_EQ(cmd[18], "echo Ambiente local do Quorvel APS carregado neste processo.");
  // Three apostrophes inside become six, and one more pair encloses the whole value.
  EXPECT_EQ(ss::_ps_quote("a'b''c"), "'a''b''''c'");
}

TEST(SetupFiles, PackagedLayoutWritesNoEnvironmentFile) {
  TempDir dir;
  const fs::path app = dir.path() / "App";
  fs::create_directories(app);
  // With "bin" beside "App" the layout is recognised as packaged, and ENV_OUTPUT_DIR() moves from
  // the base's config folder to the parent folder.
  fs::create_directories(dir.path() / "bin");
  ConfigAt at(app / "config" / "variaveis.json", app);
  ASSERT_TRUE(ss::_is_packaged_environment());
  EXPECT_EQ(ss::ENV_OUTPUT_DIR(), dir.path());
  ss::_write_config_files({{"dbname", "q"}, {"dbuser", "u"}});
  ss::_write_environment_files();
  EXPECT_TRUE(fs::exists(app / "config" / "variaveis.json"));
  // Both candidate folders are searched, so a file written to the unpackaged location would be
  // noticed as well.
  for (const char* name : {"quorvel.env", "install-quorvel-env.ps1", "install-quorvel-env.cmd"}) {
    EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
    EXPECT_FALSE(fs::exists(app / "config" / name)) << name;
  }
}

}  // namespace
}  // namespace quorvel::testing
