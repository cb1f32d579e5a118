#include "indicators/engine/load_cycle.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <utility>

#include "indicators/engine/batch_writer.hpp"
#include "indicators/engine/load_request.hpp"
#include "indicators/engine/update_control.hpp"
#include "support/engine_world.hpp"
#include "support/log_capture.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
namespace pec = quorvel::pec;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;

namespace {

[[gnu::noinline]] void recusa_gravacao() { throw std::runtime_error("gravacao recusada 529.982.247-25"); }

// A page source of five records on the PEC side and a small per-client table
// on the own side, run through the cycle as a family would.
class LoadCycleTest : public ::testing::Test {
protected:
  void SetUp() override {
    world.pec_exec("CREATE TABLE src (id BIGINT PRIMARY KEY, competencia TEXT)");
    world.pec_exec("INSERT INTO src VALUES (1, '2025-05'), (2, '2025-06'), (3, '2025-06'), (4, '2025-06'), "
                   "(5, '2025-07')");
    world.own_exec("CREATE TABLE cycle_rows (order_by BIGINT UNIQUE, quadrimestre TEXT, competencia TEXT)");
    world.own_exec("INSERT INTO cycle_rows VALUES (90, 'Q2.2025', '2025-05'), (91, 'Q2.2025', '2025-08')");
  }

  o::EngineRequest request(std::int64_t last_id, ordered_json uniq) {
    o::EngineRequest r;
    r.scheduler_route = true;
    r.minimal_incremental_response = true;
    r.base = world.base;
    r.quad = "Q2.2025";
    r.report = "teste_ciclo";
    r.painel = "orvalis_360";
    r.limit = 2;
    r.last_id = last_id;
    r.uniq_started = std::move(uniq);
    r.load = o::build_load_context("Q2.2025", 0, true);
    return r;
  }

  o::LoadCycle cycle(bool fail_store = false) {
    o::LoadCycle c;
    c.label = "Ciclo Teste";
    c.clear = [](db::Cursor& cur) {
      cur.execute("DELETE FROM cycle_rows WHERE quadrimestre = 'Q2.2025' AND competencia = ANY($1::TEXT[])",
                  {std::string("{2025-05,2025-06,2025-07}")});
    };
    c.read = [this](pec::Cursor& p) {
      if (during_read) std::exchange(during_read, nullptr)();
      p.execute("WITH ids AS (SELECT id FROM src WHERE id > $1 ORDER BY id LIMIT $2), "
                "info AS (SELECT COUNT(*) AS __page_total_rows, COALESCE(MAX(id), $1) AS __page_next_last_id FROM ids) "
                "SELECT info.*, s.id AS order_by, 'Q2.2025' AS quadrimestre, s.competencia FROM info "
                "LEFT JOIN ids ON TRUE LEFT JOIN src s ON s.id = ids.id ORDER BY s.id",
                {static_cast<long long>(current_last_id), 2});
      return p.fetchall();
    };
    c.store = [fail_store](db::Cursor& cur, const db::Rows& rows) -> std::int64_t {
      std::vector<o::BatchColumn> cols = {{"order_by", "bigint"}, {"quadrimestre", "text"}, {"competencia", "text"}};
      std::vector<o::BatchRow> values;
      for (const auto& r : rows) values.push_back(o::batch_row(r, cols));
      o::BatchWriter("cycle_rows", cols, 5000, o::OnConflict::do_nothing, {"order_by"}).write(cur, values);
      if (fail_store) throw std::runtime_error("falha simulada na gravacao");
      return static_cast<std::int64_t>(values.size());
    };
    if (store_override) c.store = store_override;
    c.dashboard = [](db::Cursor&, const o::Control& controle) {
      return ordered_json{{"status", true}, {"controle_atualizacao", controle ? *controle : ordered_json()}};
    };
    return c;
  }

  ordered_json page(std::int64_t last_id, ordered_json uniq, bool fail = false,
                    std::vector<std::string> open = {"2025-05", "2025-06", "2025-07", "2025-08"}, int* status = nullptr) {
    current_last_id = last_id;
    auto req = request(last_id, std::move(uniq));
    req.load.competencias_liberadas = open;
    o::Handles h;
    h.local = std::make_unique<o::LocalConnection>(0);
    auto params = quorvel::testing::pg_params();
    params["dbname"] = world.pec.name();
    h.pec = std::make_unique<pec::ConexaoPec>(db::Connection::open(db::Keywords(params.begin(), params.end())), true);
    auto res = o::run_load_page(req, h, cycle(fail));
    if (status) *status = res.status;
    return ordered_json::parse(res.body);
  }

  ordered_json control() {
    o::LocalConnection c(0);
    auto ctl = o::get_update_control(c.cur(), world.base, "orvalis_360", "teste_ciclo", "Q2.2025");
    return ctl ? *ctl : ordered_json();
  }
  std::string rows() { return world.own_scalar("SELECT string_agg(order_by::TEXT, ',' ORDER BY order_by) FROM cycle_rows"); }

  EngineWorld world;
  std::int64_t current_last_id = 0;
  std::function<std::int64_t(db::Cursor&, const db::Rows&)> store_override;
  std::function<void()> during_read;  // runs once, while the next page reads its PEC rows
};

}  // namespace

TEST_F(LoadCycleTest, StatusTransitionsAndProcessedRows) {
  auto p1 = page(0, 1);
  EXPECT_EQ(p1["page_rows"], 2);
  EXPECT_EQ(p1["last_id"], 2);
  EXPECT_EQ(p1["processed_rows"], 2);
  EXPECT_EQ(p1["controle_atualizacao"]["status"], "running");
  EXPECT_EQ(p1["controle_atualizacao"]["message"], "Atualizacao em andamento");
  // The first page cleared the open months: row 90 (2025-05) went, 91 (2025-08 not listed as cleared) stayed.
  EXPECT_EQ(rows(), "1,2,91");
  // A middle page whose rows all fall in closed months keeps nothing and adds nothing.
  auto p2 = page(2, 0, false, {"2025-05"});
  EXPECT_EQ(p2["page_rows"], 2);
  EXPECT_EQ(p2["processed_rows"], 0);
  EXPECT_EQ(control()["rows_processed"], 2);
  EXPECT_EQ(control()["status"], "running");
  auto p3 = page(4, 0);
  EXPECT_EQ(p3["page_rows"], 1);
  EXPECT_EQ(p3["last_id"], 5);
  EXPECT_EQ(control()["status"], "success");
  EXPECT_EQ(control()["message"], "Atualizacao concluida");
  EXPECT_EQ(control()["rows_processed"], 3);
  EXPECT_EQ(rows(), "1,2,5,91");
  // A page after the load's end belongs to no running load: refused, it
  // leaves the finished load as it ended.
  int status = 0;
  auto p4 = page(5, 0, false, {"2025-05", "2025-06", "2025-07", "2025-08"}, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(p4["carga_assumida"], true);
  EXPECT_EQ(control()["status"], "success");
  EXPECT_EQ(control()["rows_processed"], 3);
}

TEST_F(LoadCycleTest, FailureRollsBackAndRecordsError) {
  page(0, 1);
  int status = 0;
  auto failed = page(2, 0, true, {"2025-05", "2025-06", "2025-07"}, &status);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(failed["status"], false);
  // The failure's own text stays in the log: the answer and the control
  // record carry the same reference.
  const std::string message = failed["message"].get<std::string>();
  EXPECT_TRUE(std::regex_match(message, std::regex("Erro ao processar Ciclo Teste: erro interno \\(ref\\. [0-9a-f]{8}\\)")))
      << message;
  EXPECT_EQ(rows(), "1,2,91");  // the failed page's rows were rolled back
  auto c = control();
  EXPECT_EQ(c["status"], "error");
  EXPECT_EQ(c["last_id"], 2);  // the page can run again from the same key
  EXPECT_EQ("Erro ao processar Ciclo Teste: " + c["message"].get<std::string>(), message);
  EXPECT_EQ(c["rows_processed"], 2);
}

// A database error of a page reaches the log by its SQLSTATE and the
// constraint it broke; the server's text, which may hold the values of the
// row (a document here), does not, on the failure line nor in its trace,
// which names where the failure was thrown.
TEST_F(LoadCycleTest, ADatabaseErrorIsLoggedByItsStateNotByTheRowsValues) {
  page(0, 1);
  struct Case {
    const char* statement;
    const char* logged;
    const char* thrower;
  } cases[] = {
      {"INSERT INTO cycle_rows VALUES ('529.982.247-25'::BIGINT, 'Q2.2025', '2025-06')",
       "Erro ao processar Ciclo Teste: erro do banco de dados (SQLSTATE 22P02)", "db::Connection::"},
      {"INSERT INTO cycle_rows VALUES (91, 'Q2.2025', '52998224725')",
       "Erro ao processar Ciclo Teste: erro do banco de dados (SQLSTATE 23505, restricao cycle_rows_order_by_key)",
       "db::Connection::"},
      // A text of our own is written escaped, its document masked.
      {"SELECT 1", "Erro ao processar Ciclo Teste: gravacao recusada ***.982.247-**", "recusa_gravacao"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    store_override = [&c](db::Cursor& cur, const db::Rows&) -> std::int64_t {
      cur.execute(c.statement);
      if (std::string(c.thrower) == "recusa_gravacao") recusa_gravacao();
      return 0;
    };
    ::testing::internal::CaptureStderr();
    int status = 0;
    page(2, 0, false, {"2025-05", "2025-06", "2025-07"}, &status);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 500);
    const auto at = log.find(std::string("[ERROR] ") + c.logged + "\nTraceback (most recent call first):\n");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string entry = "error|" + log.substr(at + 8, log.find("\n20", at) - at - 8);
    EXPECT_TRUE(quorvel::testing::failure_line(entry, std::string("error|") + c.logged, c.thrower));
    EXPECT_EQ(log.find("529.982"), std::string::npos) << log;
    EXPECT_EQ(log.find("52998224725"), std::string::npos) << log;
  }
}

TEST_F(LoadCycleTest, FirstPageRefusedWhileAnotherRunIsLive) {
  page(0, 1);
  int status = 0;
  auto refused = page(0, 1, false, {"2025-05", "2025-06", "2025-07"}, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(refused["message"], "Carga deste indicador ja esta em andamento.");
  EXPECT_EQ(rows(), "1,2,91");  // nothing cleared
  // An abandoned run (not written for longer than the stale limit) no longer blocks.
  world.own_exec("UPDATE orvalis_360_controle SET updated_at = NOW() - INTERVAL '3 hours'");
  auto restarted = page(0, 1, false, {"2025-05", "2025-06", "2025-07"}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(restarted["controle_atualizacao"]["rows_processed"], 2);
}

// A page whose control stops being its load's while it reads the PEC (the
// load closed as a stop closes it, or another load holding the report)
// writes nothing: its rows are rolled back with its refused control write,
// and the control stays as the other writer left it.
TEST_F(LoadCycleTest, APageWhoseControlIsNoLongerItsLoadsWritesNothing) {
  const struct {
    const char* what;
    const char* change;
    const char* left;
  } cases[] = {{"closed", "status = 'error', message = 'encerrada'", "error encerrada"},
               {"taken", "carga_dona = 'outra', message = 'outra carga'", "running outra carga"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    page(0, 1);
    during_read = [&] { world.own_exec(std::string("UPDATE orvalis_360_controle SET ") + c.change); };
    int status = 0;
    auto refused = page(2, 0, false, {"2025-05", "2025-06", "2025-07", "2025-08"}, &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(refused["carga_assumida"], true);
    EXPECT_EQ(rows(), "1,2,91");
    EXPECT_EQ(control()["status"].get<std::string>() + " " + control()["message"].get<std::string>(), c.left);
    EXPECT_EQ(control()["rows_processed"], 2);
    world.own_exec("UPDATE orvalis_360_controle SET status = 'error'");
  }
}

TEST_F(LoadCycleTest, ClosedQuadrimestreTouchesNothing) {
  auto answer = page(0, 1, false, {});
  EXPECT_EQ(answer["message"], o::CLOSED_MONTHS_MESSAGE);
  EXPECT_EQ(answer["page_rows"], 0);
  EXPECT_TRUE(control().is_null());
  EXPECT_EQ(rows(), "90,91");
}

TEST_F(LoadCycleTest, ClientLoadLockHeldByAPage) {
  o::LocalConnection first(0);
  o::lock_client_loads(first.cur(), world.base);
  o::LocalConnection second(0);
  second.cur().execute("SELECT pg_try_advisory_xact_lock($1::INTEGER, $2::INTEGER) AS got",
                       {o::LOAD_LOCK_NAMESPACE, o::load_lock_key(world.base)});
  EXPECT_EQ((*second.cur().fetchone())["got"], false);
  first.commit();
  second.rollback();
  second.cur().execute("SELECT pg_try_advisory_xact_lock($1::INTEGER, $2::INTEGER) AS got",
                       {o::LOAD_LOCK_NAMESPACE, o::load_lock_key(world.base)});
  EXPECT_EQ((*second.cur().fetchone())["got"], true);
  // The key is the CRC-32 of the bare base as zlib computes it.
  EXPECT_EQ(o::load_lock_key("__mun"), o::load_lock_key("mun"));
  EXPECT_EQ(o::load_lock_key("_exemplo"), 2075776065);
  EXPECT_EQ(o::load_lock_key("_campinas"), -357373976);
}
