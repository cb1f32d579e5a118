// The demo PEC's swap, run as `scripts/run --demo` runs it (bin/quorvel-demo
// pec): a new PEC is made beside the one in use and takes its place only
// once no load of the demo client runs on it, since the swap ends every
// session of the old one; the demo's stop while it waits leaves the old PEC
// in use and drops the new one.
#include <gtest/gtest.h>

#include <signal.h>

#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "db/db.hpp"
#include "loads/tracking/runs.hpp"
#include "loads/tracking/schema.hpp"
#include "support/child_process.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace db = quorvel::db;
namespace l = quorvel::loads;
namespace t = quorvel::testing;

namespace {

constexpr const char* PEC = "quorvel_demo_pec";

// The demo's databases on the test server go with the test, whatever its end.
struct DemoDatabases {
  DemoDatabases() { drop(); }
  ~DemoDatabases() { drop(); }
  static void drop() {
    for (const char* suffix : {"", "_novo", "_antigo"})
      if (exists(PEC + std::string(suffix))) t::pg_exec("DROP DATABASE " + (PEC + std::string(suffix)) + " WITH (FORCE)");
  }
  static bool exists(const std::string& name) {
    return !db::fetch_all("SELECT 1 FROM pg_database WHERE datname = $1", {name}).empty();
  }
};

// A session on the PEC in use, as a load reading it holds one.
struct PecSession {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn{nullptr, &PQfinish};
  PecSession() {
    auto params = t::pg_params();
    params["dbname"] = PEC;
    std::string info;
    for (const auto& [k, v] : params) info += k + "='" + v + "' ";
    conn.reset(PQconnectdb(info.c_str()));
  }
  // Whether the session still answers, reading the table only the old PEC has.
  bool answers() {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), "SELECT COUNT(*) FROM marca_do_pec_antigo"),
                                                     &PQclear);
    return PQresultStatus(r.get()) == PGRES_TUPLES_OK;
  }
};

bool old_pec_in_place() {
  try {
    t::pg_exec("SELECT 1 FROM marca_do_pec_antigo", PEC);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

TEST(DemoPecSwap, WaitsForTheDemoClientsLoadAndEndsWithItsStop) {
  const struct {
    const char* what;
    bool stopped;  // the demo is stopped while it waits, else the load ends
  } cases[] = {{"the load ends", false}, {"the demo is stopped", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t::OwnDatabase own("qdemoswap");
    {
      db::SchemaMigrationScope scope;
      l::_ensure_quorvel_tables();
    }
    own.set_schema_version();
    db::execute("CREATE TABLE public.cd_clientes (alias TEXT, base TEXT, ativo BOOLEAN)");
    db::execute("INSERT INTO public.cd_clientes VALUES ('demo', '_demo', TRUE)");
    DemoDatabases databases;
    t::pg_exec(std::string("CREATE DATABASE ") + PEC);
    t::pg_exec("CREATE TABLE marca_do_pec_antigo (x INT)", PEC);
    PecSession load_session;
    ASSERT_TRUE(load_session.answers());

    // The night round's load of the demo client, live in this process.
    const auto run = l::quorvel_start_execution("orvalis360", 0, std::nullopt, true, "Q1.2026", "");
    ASSERT_TRUE(run);
    l::quorvel_client_start(run, "orvalis360", "_demo", "Demonstração");

    t::TempDir base;
    t::Child demo(std::string(QUORVEL_BIN_DIR) + "/quorvel-demo", {"quorvel-demo", "pec", "--force"},
                  {{"QUORVEL_TEST_PG_URI", t::pg_uri()},
                   {"QUORVEL_V2_DB_CONFIG", t::OwnDatabase::config_path().string()},
                   {"QUORVEL_V2_APP_BASE_DIR", base.path().string()},
                   {"QUORVEL_DEMO_PESSOAS", "200"}});
    const std::string waiting =
        "a troca espera a carga orvalis360 (execução " + std::to_string(*run) + ") do cliente demo";
    ASSERT_TRUE(demo.read_until([&] { return demo.err().find(waiting) != std::string::npos; },
                                std::chrono::minutes(4)))
        << demo.err();
    // The new PEC is whole beside the old one, which its load still reads.
    EXPECT_TRUE(DemoDatabases::exists(std::string(PEC) + "_novo"));
    EXPECT_TRUE(old_pec_in_place());
    EXPECT_TRUE(load_session.answers());

    if (c.stopped) {
      demo.signal(SIGTERM);
      EXPECT_EQ(demo.wait(std::chrono::seconds(60)), 128 + SIGTERM) << demo.err();
      EXPECT_NE(demo.err().find("parado enquanto a troca do PEC esperava a carga do cliente demo: o PEC novo foi "
                                "descartado e o atual segue em uso."),
                std::string::npos)
          << demo.err();
      EXPECT_TRUE(old_pec_in_place());
      EXPECT_TRUE(load_session.answers());
      EXPECT_FALSE(DemoDatabases::exists(std::string(PEC) + "_novo"));
    } else {
      l::quorvel_client_finish(run, "orvalis360", "_demo", "Demonstração", "success");
      l::quorvel_finish_execution(run, "success");
      EXPECT_EQ(demo.wait(std::chrono::minutes(2)), 0) << demo.err();
      EXPECT_FALSE(old_pec_in_place());
      EXPECT_TRUE(DemoDatabases::exists(PEC));
      EXPECT_FALSE(DemoDatabases::exists(std::string(PEC) + "_novo"));
    }
  }
}
