// `quorvel-web --migrate-only` as an installer runs it: one JSON line on
// standard output and status 0, or the migration's own line for its failure
// on standard error, nothing on standard output and status 1.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/installation.hpp"
#include "db/schema_gate.hpp"
#include "entry/program_failure.hpp"
#include "db/query.hpp"
#include "setup/install.hpp"
#include "support/child_process.hpp"
#include "support/loopback_relay.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

using quorvel::testing::OwnDatabase;
using quorvel::testing::TempDir;

namespace {

// Result of one finished run, filled by run_web and compared by the tests: the exit status with
// both output streams kept apart, so a test can require one to be empty while the other carries
// the failure.
struct Outcome {
  // Stays -1 for a run with no normal exit, so it can never pass for the 0 or 1 the tests expect.
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, the same as an empty one.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Single-quotes text for the shell; a quote inside closes the string, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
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
  // Holds the two redirected streams and has to outlive the slurp calls below.
  TempDir dir;
  const auto out = dir.path() / "out", err = dir.path() / "err";
  // Only the paths are quoted: args goes in raw, so the shell splits "--migrate-only --port 8123"
  // into three words.
  const std::string cmd = "QUORVEL_V2_DB_CONFIG=" + quoted(config.string()) + " " +
                          quoted(std::string(QUORVEL_BIN_DIR) + "/quorvel-web") + " " + args + " >" +
                          quoted(out.string()) + " 2>" + quoted(err.string()) + " </dev/null";
  const int raw = std::system(cmd.c_str());
  Outcome o;
  // system returns a wait status, not an exit code, hence the decoding.
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = slurp(out);
  o.err = slurp(err);
  return o;
}

// The line a run prints: the build's schema version and the release number.
std::string record_line(bool changed) {
  // Compared whole, so key order, spacing and the final newline all count.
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
  // Nothing is left to migrate the second time: changed turns false while reconciled stays true.
  EXPECT_EQ(second.out, record_line(false));
}

TEST(MigrateOnly, DatabaseWithoutTheCoreSchemaFailsWithNothingOnStandardOutput) {
  // No _install_schema call here, unlike the other tests that make a database.
  OwnDatabase own("qmigonly");
  const auto result = run_web(OwnDatabase::config_path(), "--migrate-only");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err, "");
}

TEST(MigrateOnly, MissingConfigurationFileFailsAtOnce) {
  TempDir dir;
  // Not even the config folder exists inside the temporary one.
  const auto result = run_web(dir.path() / "config" / "variaveis.json", "--migrate-only");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
}

// The run's connection cut by the network while its statement waits on a
// table another session holds: the run ends in the migration's own line for
// it, status 1, nothing on standard output.
TEST(MigrateOnly, AConnectionCutWhileItWaitsOnATableEndsInTheMigrationsOwnLine) {
  using namespace std::chrono_literals;
  OwnDatabase own("qmigonly");
  quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                    quorvel::setup::Administrador{"Admin", "", "segredo1", "segredo1"});
  // A complete run first, so the run under test starts from a migrated database and the LOCK TABLE
  // below finds its table.
  ASSERT_EQ(run_web(OwnDatabase::config_path(), "--migrate-only").status, 0);

  // The run reaches its database through a relay; the version table is held.
  TempDir folder;
  const auto config = folder.path() / "variaveis.json";
  // The port is a JSON string, so it is converted both when read and when replaced.
  nlohmann::json values = nlohmann::json::parse(slurp(OwnDatabase::config_path()));
  quorvel::testing::LoopbackRelay relay(std::stoi(values.at("dbport").get<std::string>()));
  values["dbport"] = std::to_string(relay.port());
  // The temporary stream closes at the end of this statement, so the child finds the file fully
  // written.
  std::ofstream(config, std::ios::trunc) << values.dump();
  std::filesystem::permissions(config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Connects directly, not through the relay, so the cut leaves this session and its lock in
  // place.
  const std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(own.database().uri().c_str()), PQfinish);
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK);
  // LOCK TABLE needs an open transaction, and the lock lasts until that ends, here when PQfinish
  // closes the connection.
  PQclear(PQexec(holder.get(), "BEGIN"));
  // This mode conflicts with every other, so even a plain SELECT on the table waits.
  PGresult* held = PQexec(holder.get(), "LOCK TABLE public.quorvel_schema_migrations IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(held), PGRES_COMMAND_OK) << PQerrorMessage(holder.get());
  PQclear(held);

  // Started as a child because run_web would block until the run ended, leaving no moment to cut
  // the connection.
  quorvel::testing::Child run(std::string(QUORVEL_BIN_DIR) + "/quorvel-web", {"quorvel-web", "--migrate-only"},
                              {{"QUORVEL_V2_DB_CONFIG", config.string()}});
  const auto waiting = [] {
    // pg_locks covers the whole server and relation ids are unique only within a database, hence
    // the filter on the current one.
    const auto row = quorvel::db::fetch_one(
        "SELECT count(*) AS n FROM pg_locks WHERE NOT granted AND relation = "
        "'public.quorvel_schema_migrations'::regclass"
        " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
    return row && row->at("n").get<long long>() > 0;
  };
  bool waits = false;
  // Up to 600 polls 50 ms apart, at least 30 s in all, ending as soon as a waiting lock is seen.
  for (int i = 0; i < 600 && !(waits = waiting()); ++i) {
    run.drain();
    std::this_thread::sleep_for(50ms);
  }
  // Without a waiting statement the cut would test something else, so the test stops here.
  ASSERT_TRUE(waits) << run.err();
  relay.cut();
  // The holder still has the table, so the run cannot end by getting its lock.
  const int status = run.wait(120s);
  EXPECT_EQ(status, 1) << run.err();
  EXPECT_EQ(run.out(), "");
  // rfind from position 0 matches only at the start: the line must come first, and more text may
  // follow it.
  EXPECT_EQ(run.err().rfind(std::string("Migração interrompida: ") + quorvel::entry::CONEXAO_PROPRIA_CAIU + "\n", 0),
            0u)
      << run.err();
}

}  // namespace
