// A manual indicator load of several clients in one process: the clients
// one after another, each failure on the tracking, the page sizes and the
// time-out handed to the engine, and the run's summary.
#include <gtest/gtest.h>

#include <map>

#include "indicators/engine/catalogue.hpp"
#include "loads/runners/bookkeeping.hpp"
#include "loads/runners/orvalis_group.hpp"
#include "runner_clients.hpp"

namespace quorvel::loads {
namespace {

namespace t = quorvel::testing;
using json = nlohmann::ordered_json;

// Drives run_orvalis_manual_group with a stub in place of the indicator engine and reads the
// outcome back from the tracking tables. The fixture stores three clients, group() opens a run and
// describes the work, and the stub decides what each client's generation returns or throws.
// Clients are built by hand here with the leading underscore, while the database holds them
// without it. The stub is set for the whole process, so it must be installed before the group runs
// and is reset after each test.
ManualClient client(const std::string& base, const std::string& nome, long long populacao = 12000) {
  ManualClient c;
  c.base = base;
  c.nome = nome;
  c.populacao = populacao;
  c.ativo = true;
  return c;
}

class OrvalisGroup : public ::testing::Test {
protected:
  void SetUp() override {
    db.client("alfa", "Alfa");
    db.client("beta", "Beta");
    db.client("gama", "Gama", false);  // no active e-SUS APS connection
  }
  // The stubs capture locals of the test body by reference. Without this reset one would stay
  // installed for later tests with those references dangling.
  void TearDown() override { detail::reset_manual_generation(); }

  OrvalisGroupRun group(const std::string& task, std::vector<ManualClient> clients, std::vector<std::string> reports) {
    OrvalisGroupRun g;
    // The run has to be registered first, since its id ties the client rows and the final summary
    // together.
    g.run_id = manual_start_execution(task, "Q3.2026", false, "");
    g.task = task;
    g.clients = std::move(clients);
    g.quad = "Q3.2026";
    g.reports = std::move(reports);
    return g;
  }
  // ordered_json compares keys in order, so the expected objects in the tests name status before
  // message, as this query does.
  json run_row(long long id) const {
    return db.rows("SELECT status, message FROM public.carga_quorvel_execucoes WHERE id_execucao = " + std::to_string(id))[0];
  }
  json client_rows(long long id) const {
    return db.rows("SELECT base, status, message, detalhes FROM public.carga_quorvel_clientes WHERE id_execucao = " +
                   std::to_string(id) + " ORDER BY base");
  }

  t::RunnerClients db;
};

TEST_F(OrvalisGroup, ClientsRunInTurnAndTheRunEndsWithItsSummary) {
  std::vector<indicators::ManualRun> calls;
  detail::set_manual_generation([&](const indicators::ManualRun& run) {
    calls.push_back(run);
    // Only the success path records its own outcome. For this client the group has to catch the
    // exception and write its text on the tracking.
    if (run.base == "_beta") throw std::runtime_error("PEC fora do ar");
    // The engine records the client's outcome itself.
    manual_client_finish(*run.run_id, "orvalis360", run.base, run.client_name, "success", "Indicadores gerados.");
    return true;
  });
  auto g = group("orvalis360", {client("_alfa", "Alfa", 5000), client("_beta", ""), client("_gama", "Gama")}, {"c1", "c1"});
  run_orvalis_manual_group(g);
  ASSERT_EQ(calls.size(), 2u);  // the client without e-SUS APS is skipped
  EXPECT_EQ(calls[0].population, 5000);
  EXPECT_EQ(calls[0].quad, "Q3.2026");
  // The engine is told not to close the run, because the group does so with its summary after the
  // last client.
  EXPECT_FALSE(calls[0].finish_execution);
  EXPECT_EQ(calls[1].client_name, "_beta");  // a client without a name goes by its base
  // Three clients were given, but the skipped one counts neither as success nor as failure, and it
  // gets no client row either.
  EXPECT_EQ(run_row(g.run_id), (json{{"status", "partial"}, {"message", "Carga finalizada com 1 sucesso(s) e 1 falha(s)."}}));
  const json rows = client_rows(g.run_id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["base"], "_alfa");
  EXPECT_EQ(rows[0]["status"], "success");
  EXPECT_EQ(rows[1]["status"], "error");
  EXPECT_EQ(rows[1]["message"], "PEC fora do ar");
  const json details = rows[1]["detalhes"];
  EXPECT_EQ(details.size(), 2u);  // c1 once, and the overall dashboard
  EXPECT_EQ(details["c1"]["status"], "error");
  EXPECT_EQ(details["geral"]["message"], "PEC fora do ar");

  // Returning false without an exception is a failure as well. With no success at all the run ends
  // as "error" instead of "partial".
  detail::set_manual_generation([](const indicators::ManualRun&) { return false; });
  auto failed = group("tarnel_360", {client("_alfa", "Alfa"), client("_beta", "Beta")}, {"fiscal"});
  run_orvalis_manual_group(failed);
  EXPECT_EQ(run_row(failed.run_id), (json{{"status", "error"}, {"message", "Carga finalizada com 0 sucesso(s) e 2 falha(s)."}}));

  // With no eligible client the failing stub still installed has no effect: the run is "skipped".
  auto none = group("orvalis360", {client("_gama", "Gama")}, {"c1"});
  run_orvalis_manual_group(none);
  EXPECT_EQ(run_row(none.run_id), (json{{"status", "skipped"}, {"message", "Nenhum cliente elegivel para carga."}}));

  // This stub writes no client row, so the success in the summary comes from its return value.
  // Without failures the message also changes to the plain client count.
  detail::set_manual_generation([](const indicators::ManualRun&) { return true; });
  auto good = group("orvalis360", {client("_alfa", "Alfa"), client("_beta", "Beta")}, {"c1"});
  run_orvalis_manual_group(good);
  EXPECT_EQ(run_row(good.run_id), (json{{"status", "success"}, {"message", "Carga finalizada para 2 cliente(s)."}}));
}

TEST_F(OrvalisGroup, PageSizesAndTheTimeOutAreBounded) {
  // Taken from the catalogue, so the fallback cases follow the report's own default if it changes.
  const long long c1_default = indicators::manual_report_limit("c1");
  struct Case {
    json raw_limit, raw_timeout;
    long long limit, timeout;
  };
  // Null, empty and non-numeric values fall back to the defaults. Numbers are clamped: a limit of
  // 0 becomes 1 and 250000 becomes 100000, and a time-out of 10 becomes 30 while 45 stays. Numeric
  // strings are read as numbers, so "50" gives 50.
  const std::vector<Case> cases = {
      {nullptr, nullptr, c1_default, 1800}, {"", "", c1_default, 1800}, {"abc", "x", c1_default, 1800},
      {0, 10, 1, 30},                       {250000, 45, 100000, 45},   {"50", "600", 50, 600},
  };
  for (const Case& c : cases) {
    // A new `seen` for each case, which is why the stub that captures it is installed again inside
    // the loop.
    indicators::ManualRun seen;
    detail::set_manual_generation([&](const indicators::ManualRun& run) {
      seen = run;
      return true;
    });
    auto g = group("orvalis360", {client("_alfa", "Alfa")}, {"c1"});
    g.raw_limit = c.raw_limit;
    g.raw_timeout = c.raw_timeout;
    run_orvalis_manual_group(g);
    EXPECT_EQ(seen.limit_by_report.at("c1"), c.limit) << c.raw_limit.dump();
    EXPECT_EQ(seen.timeout, c.timeout) << c.raw_timeout.dump();
  }
}

TEST_F(OrvalisGroup, WithoutTheEngineEveryEligibleClientIsMarked) {
  detail::set_manual_generation(nullptr);
  auto g = group("orvalis360", {client("_alfa", "Alfa"), client("_beta", "Beta"), client("_gama", "Gama")}, {"c2"});
  run_orvalis_manual_group(g);
  const std::string message = "Geracao manual do Orvalis/Fiscal indisponivel.";
  EXPECT_EQ(run_row(g.run_id), (json{{"status", "error"}, {"message", message}}));
  const json rows = client_rows(g.run_id);
  // The client without a connection is left out before the missing engine is reported, so it gets
  // no error row.
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_EQ(r["status"], "error");
    const json details = r["detalhes"];
    EXPECT_EQ(details["c2"]["message"], message);
    EXPECT_EQ(details["geral"]["status"], "error");
  }
  // Eligibility decides first here too: the run is "skipped", not "error", though the engine is
  // missing.
  auto none = group("tarnel_360", {client("_gama", "Gama")}, {"fiscal"});
  run_orvalis_manual_group(none);
  EXPECT_EQ(run_row(none.run_id)["status"], "skipped");
}

}  // namespace
}  // namespace quorvel::loads
