// `quorvel-web --migrate-only` as an installer runs it: one JSON line on
// standard output and status 0, or the error on standard error, nothing on
// standard output and status 1.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config/installation.hpp"
#include "db/schema_gate.hpp"
#include "setup/install.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

using quorvel::testing::OwnDatabase;
using quorvel::testing::TempDir;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs the web program with `args`, its database configuration file at `config`.
Outcome run_web(const std::filesystem::path& config, const std::string& args) {
  TempDir dir;
  const auto out = dir.path() / "out", err = dir.path() / "err";
  const std::string cmd = "QUORVEL_V2_DB_CONFIG=" + quoted(config.string()) + " " +
                          quoted(std::string(QUORVEL_BIN_DIR) + "/quorvel-web") + " " + args + " >" +
                          quoted(out.string()) + " 2>" + quoted(err.string()) + " </dev/null";
  const int raw = std::system(cmd.c_str());
  Outcome o;
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = slurp(out);
  o.err = slurp(err);
  return o;
}

// The line a run prints: the build's schema version and the release number.
std::string record_line(bool changed) {
  return std::string("{\"changed\": ") + (changed ? "true" : "false") + ", \"reconciled\": true, \"version\": " +
         std::to_string(quorvel::db::CURRENT_SCHEMA_VERSION) + ", \"app_version\": \"7.1.0\"}\n";
}

TEST(MigrateOnly, PrintsTheRecordAsOneLineThenReconciles) {
  OwnDatabase own("qmigonly");
  quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                    quorvel::setup::Administrador{"Admin", "", "segredo1", "segredo1"});
  const auto first = run_web(OwnDatabase::config_path(), "--migrate-only --port 8123");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, record_line(true));
  const auto second = run_web(OwnDatabase::config_path(), "--migrate-only");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, record_line(false));
}

TEST(MigrateOnly, DatabaseWithoutTheCoreSchemaFailsWithNothingOnStandardOutput) {
  OwnDatabase own("qmigonly");
  const auto result = run_web(OwnDatabase::config_path(), "--migrate-only");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err, "");
}

TEST(MigrateOnly, MissingConfigurationFileFailsAtOnce) {
  TempDir dir;
  const auto result = run_web(dir.path() / "config" / "variaveis.json", "--migrate-only");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
}

}  // namespace
