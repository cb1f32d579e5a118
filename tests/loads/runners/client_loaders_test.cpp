// The per-client PBF and production loads against recording fakes of the
// PBF pipeline and the production store: the stages and forms in order,
// the client row's texts, the control rows written on failure, and the
// per-client lock that refuses a second load of the same client and keeps a
// frozen load's run live.
#include "loads/runners/client_loaders.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/user_error.hpp"
#include "db/error.hpp"
#include "db/identifiers.hpp"
#include "db/error_text.hpp"
#include "db/query.hpp"
#include "loads/runners/task_runner.hpp"
#include "loads/tracking/board_payload.hpp"
#include "runner_clients.hpp"
#include "settings/run_recovery.hpp"
#include "support/ended_load.hpp"
#include "support/soon.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
using nlohmann::ordered_json;

namespace {

// A point a load's thread waits at until the test releases it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool reached = false, released = false;
  void pass() {
    std::unique_lock<std::mutex> g(m);
    reached = true;
    cv.notify_all();
    cv.wait(g, [&] { return released; });
  }
  void wait_reached() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return reached; });
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    released = true;
    cv.notify_all();
  }
};

// Records every call; `hold` makes the first batch wait until released.
struct FakePipeline : l::PbfPipeline {
  std::mutex m;
  Gate gate;
  bool hold = false;
  std::vector<std::string> calls;
  std::string fail_stage, row_error_stage, fail_base;
  int batches_per_stage = 2;
  std::map<std::string, long long> last_id;

  void note(const std::string& c) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(c);
  }
  void ensure_schema(const std::string&) override { note("schema"); }
  quorvel::db::Row esus_config(const std::string&) override { return ordered_json{{"active", "t"}}; }
  long long reset_vigencia(long long, const std::string& base, const std::string& v) override {
    note("reset " + base + " " + v);
    return 0;
  }
  long long control_last_id(const std::string&, const std::string&, const std::string& stage) override {
    std::lock_guard<std::mutex> g(m);
    return last_id[stage];
  }
  void control_start(long long, const std::string&, const std::string&, const std::string&) override {}
  l::PbfBatch run_batch(long long, const quorvel::db::Row&, const std::string& base, const std::string&,
                        const std::string& stage, long long last, long long limit, const std::string& ibge) override {
    if (hold) gate.pass();
    note("batch " + stage + " " + std::to_string(last) + " " + std::to_string(limit) + " " + ibge);
    if (stage == fail_stage || base == fail_base)
      throw quorvel::db::DbError("server closed the connection unexpectedly", "08006", quorvel::db::Origin::pec);
    l::PbfBatch b;
    b.total = 10;
    b.next_last_id = last + 10;
    b.has_more = last + 10 < 10 * batches_per_stage;
    if (stage == row_error_stage) b.erros = {"linha 3"};
    return b;
  }
  void control_finish(long long, const std::string&, const std::string&, const std::string& stage, long long next,
                      long long, bool, const std::string&) override {
    std::lock_guard<std::mutex> g(m);
    last_id[stage] = next;
  }
  void control_error(long long, const std::string&, const std::string&, const std::string& stage,
                     const std::string& msg) override {
    note("control_error " + stage + " " + msg);
  }
  void warm_dashboard(const std::string&, const std::string&) override { note("dashboard"); }
  void release() { gate.release(); }
  void wait_in_batch() { gate.wait_reached(); }
};

struct FakeStore : l::ProducaoStore {
  Gate* gate = nullptr;  // each form waits at it when set
  std::vector<std::string> calls;
  std::map<std::string, int> full_batches;  // form -> batches answered full
  std::string fail_form;
  int fail_at = 0;
  struct Session : l::ProducaoSession {
    FakeStore& s;
    std::map<std::string, int> seen;
    explicit Session(FakeStore& store) : s(store) {}
    ~Session() override { s.calls.push_back("closed"); }
    l::ProducaoBatch process_form(const std::string& bare, long long year, const std::string& form, long long limit,
                                  const std::string&) override {
      if (s.gate) s.gate->pass();
      const int n = ++seen[form];
      s.calls.push_back(form + " " + bare + " " + std::to_string(year) + " " + std::to_string(limit));
      if (form == s.fail_form && n == s.fail_at)
        throw quorvel::db::DbError("column \"co_dim_tempo\" does not exist", "42703", quorvel::db::Origin::pec);
      return {3, n <= s.full_batches[form]};
    }
  };
  void ensure_tables() override {}
  quorvel::db::Row esus_config(const std::string&) override { return ordered_json{{"active", true}}; }
  std::unique_ptr<l::ProducaoSession> open_session(const quorvel::db::Row&, const std::string&) override {
    return std::make_unique<Session>(*this);
  }
  void control_error(const std::string& bare, long long, const std::string& form, const std::string& msg) override {
    calls.push_back("control_error " + bare + " " + form + " " + msg);
  }
  void reset_year(const std::string& base, long long year) override {
    calls.push_back("reset " + base + " " + std::to_string(year));
  }
};

struct LoaderWorld {
  t::RunnerClients db;
  LoaderWorld() { db.client("alfa", "Alfa"); }
  ~LoaderWorld() {
    l::set_pbf_pipeline(nullptr);
    l::set_producao_store(nullptr);
  }
  l::ManualClient alfa() const {
    return l::runner_client_from_row(db.rows("SELECT * FROM public.cd_clientes WHERE base = 'alfa'")[0]);
  }
  long long open(const std::string& task) { return l::manual_start_execution(task, "202601", false, ""); }
  ordered_json row(long long run) const {
    auto r = db.rows("SELECT status, message, detalhes FROM public.carga_quorvel_clientes WHERE id_execucao = " +
                     std::to_string(run));
    return r.empty() ? ordered_json() : r[0];
  }
  ordered_json run_row(long long run) const {
    return db.rows("SELECT status, message FROM public.carga_quorvel_execucoes WHERE id_execucao = " + std::to_string(run))[0];
  }
};

}  // namespace

TEST(PbfClientLoad, StagesInOrderThenTheDashboard) {
  LoaderWorld w;
  auto fake = std::make_shared<FakePipeline>();
  l::set_pbf_pipeline(fake);
  const long long run = w.open("pbf_saude");
  EXPECT_EQ(l::run_pbf_manual(run, w.alfa(), "202601", 500, true), std::optional<bool>(true));
  ASSERT_EQ(fake->calls.size(), 2u + 16u + 1u);
  EXPECT_EQ(fake->calls[1], "reset _alfa 202601");
  EXPECT_EQ(fake->calls[2], "batch BENEFICIARIO 0 500 3550308");
  EXPECT_EQ(fake->calls[3], "batch BENEFICIARIO 10 500 3550308");  // the second batch reads the advanced last id
  EXPECT_EQ(fake->calls[16], "batch ACOMP 0 500 3550308");
  EXPECT_EQ(fake->calls.back(), "dashboard");
  EXPECT_EQ(w.row(run)["status"], "success");
  EXPECT_EQ(w.row(run)["detalhes"]["pbf_saude"]["message"], "Carga PBF finalizada para a vigencia 202601.");
  EXPECT_EQ(w.run_row(run)["status"], "success");
}

TEST(PbfClientLoad, FailuresCarryTheStageAndMarkItsControlRow) {
  struct Case {
    const char* what;
    std::string fail_stage, row_error_stage;
    std::string message, control;
  } cases[] = {
      {"batch fails", "FAI", "", std::string("FAI: ") + quorvel::db::PEC_SESSAO_ENCERRADA,
       std::string("control_error FAI ") + quorvel::db::PEC_SESSAO_ENCERRADA},
      {"row errors", "", "FVDT", "FVDT: Ocorreram erros durante o processamento de FVDT.",
       "control_error FVDT Ocorreram erros durante o processamento de FVDT."},
  };
  for (const auto& c : cases) {
    LoaderWorld w;
    auto fake = std::make_shared<FakePipeline>();
    fake->fail_stage = c.fail_stage;
    fake->row_error_stage = c.row_error_stage;
    l::set_pbf_pipeline(fake);
    const long long run = w.open("pbf_saude");
    EXPECT_EQ(l::run_pbf_manual(run, w.alfa(), "202601", 500, false), std::optional<bool>(false)) << c.what;
    EXPECT_EQ(w.row(run)["status"], "error") << c.what;
    EXPECT_EQ(w.row(run)["message"], c.message) << c.what;
    EXPECT_EQ(fake->calls.back(), c.control) << c.what;
    EXPECT_EQ(w.run_row(run)["status"], "running") << c.what;  // the caller closes it
  }
  // no pipeline installed: the client fails with the unavailable text
  LoaderWorld w;
  const long long run = w.open("pbf_saude");
  EXPECT_EQ(l::run_pbf_manual(run, w.alfa(), "202601", 500, true), std::optional<bool>(false));
  EXPECT_EQ(w.row(run)["message"], "pbf_saude: Carga PBF indisponivel nesta versao.");
  EXPECT_EQ(w.run_row(run)["status"], "error");
}

TEST(PbfClientLoad, ClientWithoutActiveConnectionIsDeclinedWithoutARow) {
  LoaderWorld w;
  w.db.client("semesus", "Sem", false);
  l::set_pbf_pipeline(std::make_shared<FakePipeline>());
  const long long run = w.open("pbf_saude");
  auto c = w.alfa();
  c.base = "_semesus";
  EXPECT_EQ(l::run_pbf_manual(run, c, "202601", 500, true), std::nullopt);
  EXPECT_TRUE(w.row(run).is_null());
  EXPECT_EQ(w.run_row(run)["status"], "skipped");
  EXPECT_EQ(w.run_row(run)["message"], "Nenhum cliente elegivel para carga.");
}

TEST(PbfClientLoad, SecondLoadOfTheSameClientIsRefusedWhileTheFirstRuns) {
  LoaderWorld w;
  auto fake = std::make_shared<FakePipeline>();
  fake->hold = true;
  l::set_pbf_pipeline(fake);
  const long long first_run = w.open("pbf_saude");
  const long long second_run = w.open("pbf_saude");
  std::optional<bool> first;
  std::thread loader([&] { first = l::run_pbf_manual(first_run, w.alfa(), "202601", 500, true); });
  fake->wait_in_batch();
  EXPECT_EQ(l::run_pbf_manual(second_run, w.alfa(), "202601", 500, true), std::optional<bool>(false));
  fake->release();
  loader.join();
  EXPECT_EQ(first, std::optional<bool>(true));
  EXPECT_EQ(w.row(second_run)["status"], "error");
  EXPECT_EQ(w.row(second_run)["message"], "pbf_saude: Outra carga PBF deste cliente está em andamento.");
  EXPECT_EQ(w.row(first_run)["status"], "success");
  // the period was reset and loaded once
  int resets = 0, batches = 0;
  for (const auto& c : fake->calls) {
    resets += c.rfind("reset", 0) == 0;
    batches += c.rfind("batch", 0) == 0;
  }
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(batches, 16);
  // released with the load: a third load goes through
  fake->calls.clear();
  EXPECT_EQ(l::run_pbf_manual(w.open("pbf_saude"), w.alfa(), "202601", 500, true), std::optional<bool>(true));
}

TEST(PbfClientLoad, GroupLoadClosesTheRunWithTheGroupsOutcome) {
  struct Case {
    std::vector<std::string> bases;
    const char *status, *message;
  } cases[] = {
      {{}, "skipped", "Nenhum cliente elegivel para carga."},
      {{"semesus"}, "skipped", "Nenhum cliente elegivel para carga."},
      {{"alfa", "beta", "gama"}, "partial", "PBF finalizado com 2 sucesso(s) e 1 falha(s)."},
      {{"beta", "semesus"}, "error", "PBF finalizado com 0 sucesso(s) e 1 falha(s)."},
      {{"alfa", "semesus", "gama"}, "success", "PBF finalizado para 2 cliente(s)."},
  };
  for (const auto& c : cases) {
    LoaderWorld w;
    w.db.client("beta", "Beta");
    w.db.client("gama", "Gama");
    w.db.client("semesus", "Sem", false);
    auto fake = std::make_shared<FakePipeline>();
    fake->fail_base = "_beta";
    l::set_pbf_pipeline(fake);
    std::vector<l::ManualClient> clients;
    for (const auto& b : c.bases)
      clients.push_back(l::runner_client_from_row(
          w.db.rows("SELECT * FROM public.cd_clientes WHERE base = '" + b + "'")[0]));
    const long long run = w.open("pbf_saude");
    l::run_pbf_manual_group(run, clients, "202601", 500);
    EXPECT_EQ(w.run_row(run)["status"], c.status) << c.message;
    EXPECT_EQ(w.run_row(run)["message"], c.message);
  }
}

TEST(ProducaoClientLoad, FormsInOrderCappedAtTwentyBatchesAndFailureOfTheFourthForm) {
  LoaderWorld w;
  auto store = std::make_shared<FakeStore>();
  store->full_batches["FP"] = 25;  // more than one load reads
  l::set_producao_store(store);
  const long long run = w.open("producao");
  EXPECT_EQ(l::run_producao_manual(run, w.alfa(), 2025, 100, true), std::optional<bool>(true));
  int fp = 0;
  for (const auto& c : store->calls) fp += c.rfind("FP ", 0) == 0;
  EXPECT_EQ(fp, l::MAX_PRODUCAO_MANUAL_BATCHES);
  EXPECT_EQ(store->calls.front(), "FAI alfa 2025 100");  // production rows are keyed by the bare base
  EXPECT_EQ(store->calls.back(), "closed");
  EXPECT_EQ(w.row(run)["message"], std::to_string(3 * (6 + 20)) + " registro(s) processado(s) para 2025.");

  auto failing = std::make_shared<FakeStore>();
  failing->full_batches["FAC"] = 5;
  failing->fail_form = "FAC";
  failing->fail_at = 2;
  l::set_producao_store(failing);
  const long long run2 = w.open("producao");
  EXPECT_EQ(l::run_producao_manual(run2, w.alfa(), 2025, 100, false), std::optional<bool>(false));
  const std::string missing = "O e-SUS APS deste município não tem a coluna co_dim_tempo, usada por esta consulta.";
  EXPECT_EQ(w.row(run2)["message"], "FAC: " + missing);
  ASSERT_GE(failing->calls.size(), 2u);
  EXPECT_EQ(failing->calls[failing->calls.size() - 2], "closed");  // the PEC session closes before the failure is written
  EXPECT_EQ(failing->calls.back(), "control_error alfa FAC FAC: " + missing);
  for (const auto& c : failing->calls) EXPECT_NE(c.rfind("FAO", 0), 0u) << "forms after the failure are not loaded";
}

TEST(ProducaoClientLoad, BusyClientIsRefusedWithoutAPrefix) {
  LoaderWorld w;
  l::set_producao_store(std::make_shared<FakeStore>());
  auto other = l::ClientLoadLock::try_take(l::PRODUCAO_LOAD_LOCK_NAMESPACE, "alfa");  // another process's load
  ASSERT_TRUE(other);
  EXPECT_FALSE(l::ClientLoadLock::try_take(l::PRODUCAO_LOAD_LOCK_NAMESPACE, "__alfa"));  // the same bare base
  EXPECT_TRUE(l::ClientLoadLock::try_take(l::PBF_LOAD_LOCK_NAMESPACE, "alfa"));         // another task
  const long long run = w.open("producao");
  EXPECT_EQ(l::run_producao_manual(run, w.alfa(), 2025, 100, true), std::optional<bool>(false));
  EXPECT_EQ(w.row(run)["message"], l::PRODUCAO_BUSY_MESSAGE);
}

namespace {

// The server ends every session of this database that carries the run's
// mark (never another test's run of the same number in another database).
void end_sessions_marked_with(long long run) {
  quorvel::db::fetch_all_alone(
      "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1 "
      "AND ((classid::BIGINT << 32) | objid::BIGINT) = $1"
      " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
      {quorvel::settings::run_page_lock_key(run)});
}

}  // namespace

// A client's load of a run whose process is frozen in a batch past the bound
// of its sign of life while the server ends its key's session: the session
// of the client's load lock, open for the whole load, carries the run's mark,
// so the one judgement tells the run live and the board blocks a second load.
// Once that session too is ended the run is judged ended.
TEST(ClientLoadLife, AFrozenLoadLivesByItsLockSessionWhenTheServerEndsItsKeysSession) {
  for (const std::string task : {"pbf_saude", "producao"}) {
    SCOPED_TRACE(task);
    LoaderWorld w;
    ASSERT_TRUE(t::own_database_up_past(quorvel::settings::PROCESS_SILENT_SECONDS));
    t::RunOfAProcess run(task, "202601", "_alfa", task);
    auto pipeline = std::make_shared<FakePipeline>();
    auto store = std::make_shared<FakeStore>();
    pipeline->hold = true;
    store->gate = &pipeline->gate;
    l::set_pbf_pipeline(pipeline);
    l::set_producao_store(store);
    std::thread loader([&] {
      try {
        if (task == "pbf_saude")
          l::run_pbf_manual(run.id, w.alfa(), "202601", 500, false);
        else
          l::run_producao_manual(run.id, w.alfa(), 2025, 100, false);
      } catch (...) {
        // what the load does once judged ended is not this test's
      }
    });
    pipeline->gate.wait_reached();
    run.signed_seconds_ago(20);
    const bool key_ended = run.key_session_ended();
    const bool live = !t::run_judged_ended(run.id);
    const bool blocked = l::quorvel_manual_block_state().blocked;
    end_sessions_marked_with(run.id);
    const bool ended = t::comes_true([&] { return t::run_judged_ended(run.id); }, std::chrono::seconds(30),
                                     std::chrono::milliseconds(20));
    pipeline->gate.release();
    loader.join();
    ASSERT_TRUE(key_ended);
    EXPECT_TRUE(live);
    EXPECT_TRUE(blocked);
    EXPECT_TRUE(ended);
  }
}

namespace {

// The server ends the session that holds the client's lock of `lock_namespace`.
void end_lock_session(int lock_namespace) {
  quorvel::db::fetch_all_alone(
      "SELECT pg_terminate_backend(pid, 10000) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 2 "
      "AND classid = $1::integer::oid AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
      {lock_namespace});
}

bool session_gone(int pid) {
  return quorvel::db::fetch_all_alone("SELECT 1 FROM pg_stat_activity WHERE pid = $1", {pid}).empty();
}

}  // namespace

// A load whose lock's session the server ends mid-batch stops there: nothing
// of its stage or of its end is written after it (only the stage's failure,
// under the lock taken again), and its client row and run tell the loss in
// words. For both loads of a client.
TEST(ClientLoadLock, ALoadWhoseLockIsLostStopsWritesNothingMoreAndSaysWhy) {
  for (const std::string task : {"pbf_saude", "producao"}) {
    SCOPED_TRACE(task);
    LoaderWorld w;
    auto pipeline = std::make_shared<FakePipeline>();
    auto store = std::make_shared<FakeStore>();
    pipeline->hold = true;
    store->gate = &pipeline->gate;
    store->full_batches["FAI"] = 5;
    l::set_pbf_pipeline(pipeline);
    l::set_producao_store(store);
    const long long run = w.open(task);
    std::optional<bool> outcome;
    std::thread loader([&] {
      outcome = task == "pbf_saude" ? l::run_pbf_manual(run, w.alfa(), "202601", 500, true)
                                    : l::run_producao_manual(run, w.alfa(), 2025, 100, true);
    });
    pipeline->gate.wait_reached();
    end_lock_session(task == "pbf_saude" ? l::PBF_LOAD_LOCK_NAMESPACE : l::PRODUCAO_LOAD_LOCK_NAMESPACE);
    pipeline->gate.release();
    loader.join();
    EXPECT_EQ(outcome, std::optional<bool>(false));
    const std::string message = w.row(run)["message"].get<std::string>();
    EXPECT_EQ(w.row(run)["status"], "error");
    EXPECT_NE(message.find("o bloqueio da carga"), std::string::npos) << message;
    EXPECT_NE(message.find(l::LOCK_LOST_END), std::string::npos) << message;
    EXPECT_EQ(w.run_row(run)["status"], "error");
    EXPECT_EQ(w.run_row(run)["message"], message);
    if (task == "pbf_saude") {
      ASSERT_EQ(pipeline->calls.size(), 4u);  // schema, reset, the batch under way, and its stage's end
      EXPECT_EQ(pipeline->calls[2].rfind("batch BENEFICIARIO 0", 0), 0u);
      EXPECT_EQ(pipeline->calls[3], "control_error BENEFICIARIO " + message.substr(std::string("BENEFICIARIO: ").size()));
    } else {
      ASSERT_EQ(store->calls.size(), 2u);  // the batch under way, and its session closed
      EXPECT_EQ(store->calls[1], "closed");
    }
  }
}

// The own database's idle limit, shorter than a batch, ends the load's other
// idle sessions but not its lock's: a second load stays refused throughout.
TEST(ClientLoadLock, TheOwnDatabasesIdleLimitLeavesALoadsLock) {
  LoaderWorld w;
  auto pipeline = std::make_shared<FakePipeline>();
  pipeline->hold = true;
  l::set_pbf_pipeline(pipeline);
  w.db.own.exec("ALTER DATABASE " + quorvel::db::quote_ident(w.db.own.name()) + " SET idle_session_timeout = '1s'");
  const long long run = w.open("pbf_saude");
  std::optional<bool> outcome;
  std::thread loader([&] { outcome = l::run_pbf_manual(run, w.alfa(), "202601", 500, true); });
  pipeline->gate.wait_reached();
  auto idle = quorvel::db::connect();
  const int idle_pid = idle->exec("SELECT pg_backend_pid() AS pid").rows[0]["pid"].get<int>();
  idle->commit();
  // the point: an idle session opened after the load's lock has been ended by the limit
  const bool limit_passed = t::comes_true([&] { return session_gone(idle_pid); }, std::chrono::minutes(1),
                                          std::chrono::milliseconds(100));
  const bool second_refused = !l::ClientLoadLock::try_take(l::PBF_LOAD_LOCK_NAMESPACE, "alfa");
  pipeline->gate.release();
  loader.join();
  w.db.own.exec("ALTER DATABASE " + quorvel::db::quote_ident(w.db.own.name()) + " RESET idle_session_timeout");
  ASSERT_TRUE(limit_passed);
  EXPECT_TRUE(second_refused);
  EXPECT_EQ(outcome, std::optional<bool>(true));
  EXPECT_EQ(w.row(run)["status"], "success");
}

// A step of a stage that fails outside its batch (its start or its end
// refused, the run closed meanwhile) closes that stage in the load's words:
// no stage of a load that ended is left running.
TEST(PbfClientLoad, AStageWhoseStartOrEndFailsIsClosedInTheLoadsWords) {
  struct RefusingPipeline : FakePipeline {
    std::string refuse;  // "start" or "finish"
    void control_start(long long, const std::string&, const std::string&, const std::string& stage) override {
      if (refuse == "start" && stage == "FAI") throw quorvel::common::UserError("A carga foi encerrada.");
    }
    void control_finish(long long r, const std::string& b, const std::string& v, const std::string& stage, long long n,
                        long long t, bool m, const std::string& msg) override {
      if (refuse == "finish" && stage == "CIDADAO_PEC") throw quorvel::common::UserError("A carga foi encerrada.");
      FakePipeline::control_finish(r, b, v, stage, n, t, m, msg);
    }
  };
  for (const std::string refuse : {"start", "finish"}) {
    SCOPED_TRACE(refuse);
    LoaderWorld w;
    auto fake = std::make_shared<RefusingPipeline>();
    fake->refuse = refuse;
    l::set_pbf_pipeline(fake);
    const long long run = w.open("pbf_saude");
    EXPECT_EQ(l::run_pbf_manual(run, w.alfa(), "202601", 500, false), std::optional<bool>(false));
    const std::string stage = refuse == "start" ? "FAI" : "CIDADAO_PEC";
    EXPECT_EQ(w.row(run)["message"], stage + ": A carga foi encerrada.");
    EXPECT_EQ(fake->calls.back(), "control_error " + stage + " A carga foi encerrada.");
  }
}
