// The start recovery as the load processes run it, each dead run through the
// one close of a load's end.
#include "settings/run_recovery.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "loads/tracking/recovery.hpp"
#include "pbf/step.hpp"
#include "support/own_db.hpp"

namespace qr = quorvel::settings;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;

namespace {

const char* kRunsDdl =
    "CREATE TABLE public.carga_quorvel_execucoes (id_execucao BIGSERIAL PRIMARY KEY, tarefa TEXT NOT NULL, "
    "periodo TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'running', "
    "started_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), finished_at TIMESTAMPTZ, next_allowed_at TIMESTAMPTZ, "
    "pid INTEGER, message TEXT, created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
    "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW())";
const char* kClientsDdl =
    "CREATE TABLE public.carga_quorvel_clientes (id BIGSERIAL PRIMARY KEY, "
    "id_execucao BIGINT NOT NULL REFERENCES public.carga_quorvel_execucoes(id_execucao) ON DELETE CASCADE, "
    "tarefa TEXT NOT NULL, base TEXT NOT NULL, nome TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'running', "
    "message TEXT, detalhes JSONB NOT NULL DEFAULT '{}'::jsonb, started_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
    "finished_at TIMESTAMPTZ, created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
    "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), UNIQUE (id_execucao, base))";
const char* kPbfDdl =
    "CREATE TABLE public.pbf_saude_controle (id BIGSERIAL PRIMARY KEY, base TEXT NOT NULL, vigencia TEXT NOT NULL, "
    "etapa TEXT NOT NULL, last_id BIGINT NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'pending', "
    "started_at TIMESTAMPTZ, finished_at TIMESTAMPTZ, last_success_at TIMESTAMPTZ, "
    "rows_processed BIGINT NOT NULL DEFAULT 0, message TEXT, created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
    "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), UNIQUE (base, vigencia, etapa))";
std::string control_ddl(bool with_message) {
  return std::string(
             "CREATE TABLE public.orvalis_360_controle (id BIGSERIAL PRIMARY KEY, base TEXT NOT NULL, "
             "painel TEXT NOT NULL, report TEXT NOT NULL, quadrimestre TEXT NOT NULL, "
             "status TEXT NOT NULL DEFAULT 'pending', started_at TIMESTAMPTZ, finished_at TIMESTAMPTZ, "
             "last_success_at TIMESTAMPTZ, last_id BIGINT DEFAULT 0, state JSONB NOT NULL DEFAULT '{}'::jsonb, "
             "rows_processed BIGINT NOT NULL DEFAULT 0, ") +
         (with_message ? "message TEXT, " : "") +
         "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
         "UNIQUE (base, painel, report, quadrimestre))";
}

class QuorvelRecovery : public ::testing::Test {
protected:
  // A free key is looked at again after a short grace here.
  void SetUp() override { qr::detail::set_free_key_grace(std::chrono::milliseconds(100)); }
  void TearDown() override { qr::detail::set_free_key_grace(std::chrono::seconds(5)); }

  // Runs 1..3 and their clients: 1 "success" with a client still pending, 2
  // "error" with final clients, 3 "running" with a running client.
  void seed_runs() {
    db_.exec(kRunsDdl);
    db_.exec(kClientsDdl);
    db_.exec(
        "INSERT INTO public.carga_quorvel_execucoes (tarefa, status, message) VALUES "
        "('orvalis360', 'success', 'ok'), ('orvalis360', 'error', 'falhou'), ('pbf_saude', 'running', 'rodando')");
    db_.exec("UPDATE public.carga_quorvel_execucoes SET periodo = '202601' WHERE id_execucao = 3");
    db_.exec(
        "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, detalhes) VALUES "
        "(1, 'orvalis360', '_a', 'A', 'pending', '{}'), "
        "(2, 'orvalis360', '_a', 'A', 'error', '{\"c1\": {\"status\": \"running\"}}'), "
        "(2, 'orvalis360', '_b', 'B', 'success', '{}'), "
        "(3, 'pbf_saude', '_a', 'A', 'running', "
        "'{\"c1\": {\"status\": \"running\", \"phase\": \"raw\"}, \"c2\": {\"status\": \"success\"}, "
        "\"c3\": \"texto\", \"c4\": {\"status\": \"pending\", \"message\": \"na fila\"}}')");
  }

  Json row(const std::string& sql) { return *db::fetch_one(sql); }

  quorvel::testing::OwnDatabase db_;
};

const Json kZeros = {{"executions", 0}, {"clients", 0}, {"pbf_controls", 0}, {"orvalis_tarnel_controls", 0}, {"producao_controls", 0}};

// What the controls and PBF stages of a run the pass closed say.
const char* kCutWords = "Carga interrompida antes do fim: o serviço de cargas foi reiniciado. Execute a carga novamente.";

// The pass as the load processes run it: each dead run through the one close of a load's end.
Json finalize() { return quorvel::loads::finalize_interrupted_runs(); }

}  // namespace

TEST_F(QuorvelRecovery, EmptyDatabaseGivesZeros) {
  EXPECT_EQ(finalize(), kZeros);
  EXPECT_EQ(kZeros.begin().key(), "executions");
}

TEST_F(QuorvelRecovery, OnlyTheRunTable) {
  db_.exec(kRunsDdl);
  db_.exec(
      "INSERT INTO public.carga_quorvel_execucoes (tarefa, status) VALUES "
      "('a', 'running'), ('b', 'pending'), ('c', 'success'), ('d', 'partial')");
  Json expected = kZeros;
  expected["executions"] = 2;
  EXPECT_EQ(finalize(), expected);
  auto rows = db::fetch_all("SELECT tarefa, status, message FROM public.carga_quorvel_execucoes ORDER BY tarefa");
  EXPECT_EQ(rows[0]["status"], "error");
  EXPECT_EQ(rows[0]["message"], qr::INTERRUPTED_ERROR_MESSAGE);
  EXPECT_EQ(rows[1]["status"], "error");
  EXPECT_EQ(rows[2]["status"], "success");
  EXPECT_EQ(rows[3]["status"], "partial");
}

TEST_F(QuorvelRecovery, ClosesEveryOpenRowAtOneInstant) {
  seed_runs();
  db_.exec(kPbfDdl);
  db_.exec(control_ddl(true));
  db_.exec(
      "INSERT INTO public.pbf_saude_controle (base, vigencia, etapa, status) VALUES "
      "('_a', '202601', 'BENEFICIARIO', 'running'), ('_a', '202601', 'CIDADAO_PEC', 'pending')");
  db_.exec(
      "INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status) VALUES "
      "('_a', 'orvalis_360', 'c1', 'Q1.2026', 'running'), ('_a', 'tarnel_360', 'Resumo', 'Q1.2026', 'pending'), "
      "('_a', 'orvalis_360', 'c2', 'Q1.2026', 'success')");

  Json expected = {{"executions", 2}, {"clients", 2}, {"pbf_controls", 1}, {"orvalis_tarnel_controls", 1}, {"producao_controls", 0}};
  EXPECT_EQ(finalize(), expected);

  auto runs = db::fetch_all("SELECT id_execucao, status, message FROM public.carga_quorvel_execucoes ORDER BY 1");
  EXPECT_EQ(runs[0]["status"], "error");  // its client was still pending
  EXPECT_EQ(runs[1]["status"], "error");
  EXPECT_EQ(runs[1]["message"], "falhou");  // already final: untouched
  EXPECT_EQ(runs[2]["status"], "error");
  EXPECT_EQ(runs[2]["message"], qr::INTERRUPTED_ERROR_MESSAGE);

  auto client = row("SELECT status, message, detalhes FROM public.carga_quorvel_clientes WHERE id_execucao = 3");
  EXPECT_EQ(client["status"], "error");
  const Json& d = client["detalhes"];
  EXPECT_EQ(d["c1"]["status"], "error");
  EXPECT_EQ(d["c1"]["phase"], "raw");
  EXPECT_EQ(d["c1"]["message"], qr::INTERRUPTED_ERROR_MESSAGE);
  EXPECT_TRUE(d["c1"]["finished_at"].is_string());
  EXPECT_EQ(d["c1"]["finished_at"], d["c1"]["updated_at"]);
  EXPECT_EQ(d["c2"], (Json{{"status", "success"}}));
  EXPECT_EQ(d["c3"], "texto");
  EXPECT_EQ(d["c4"]["status"], "error");
  EXPECT_EQ(d["c4"]["message"], qr::INTERRUPTED_ERROR_MESSAGE);
  EXPECT_EQ(d["c4"]["finished_at"], d["c4"]["updated_at"]);
  auto final_client = row("SELECT detalhes FROM public.carga_quorvel_clientes WHERE id_execucao = 2 AND base = '_a'");
  EXPECT_EQ(final_client["detalhes"]["c1"]["status"], "running");  // a final row keeps its details

  EXPECT_EQ(row("SELECT status || ' ' || message AS s FROM public.pbf_saude_controle WHERE etapa = 'BENEFICIARIO'")["s"],
            std::string("error ") + kCutWords);  // run 3 was loading its period
  EXPECT_EQ(row("SELECT status FROM public.pbf_saude_controle WHERE etapa = 'CIDADAO_PEC'")["status"], "pending");
  EXPECT_EQ(row("SELECT status FROM public.orvalis_360_controle WHERE painel = 'tarnel_360'")["status"], "pending");

  // One instant for every closed row, also inside the JSON details.
  auto same = db::fetch_one(
      "SELECT COUNT(DISTINCT t) AS n FROM ("
      " SELECT finished_at AS t FROM public.carga_quorvel_execucoes WHERE message = $1"
      " UNION ALL SELECT updated_at FROM public.carga_quorvel_execucoes WHERE message = $1"
      " UNION ALL SELECT finished_at FROM public.carga_quorvel_clientes WHERE message = $1"
      " UNION ALL SELECT (detalhes -> 'c1' ->> 'finished_at')::timestamptz FROM public.carga_quorvel_clientes"
      "  WHERE id_execucao = 3"
      " UNION ALL SELECT (detalhes -> k ->> 'updated_at')::timestamptz FROM public.carga_quorvel_clientes,"
      "  unnest(ARRAY['c1', 'c4']) AS k WHERE id_execucao = 3"
      " UNION ALL SELECT finished_at FROM public.pbf_saude_controle WHERE message = $2"
      " UNION ALL SELECT finished_at FROM public.orvalis_360_controle WHERE message = $1) AS x",
      {qr::INTERRUPTED_ERROR_MESSAGE, kCutWords});
  EXPECT_EQ((*same)["n"], 1);

  EXPECT_EQ(finalize(), kZeros);  // nothing left open
}

TEST_F(QuorvelRecovery, FailureOfTheLastStatementUndoesTheEarlierOnes) {
  seed_runs();
  db_.exec(control_ddl(false));  // no message column: the last update fails
  db_.exec(
      "INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status) VALUES "
      "('_a', 'orvalis_360', 'c1', 'Q1.2026', 'running')");
  EXPECT_THROW(finalize(), db::DbError);
  EXPECT_EQ(row("SELECT status FROM public.carga_quorvel_execucoes WHERE id_execucao = 3")["status"], "running");
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM public.carga_quorvel_clientes WHERE status = 'error'")["n"], 1);
  EXPECT_EQ(row("SELECT status FROM public.orvalis_360_controle")["status"], "running");
}

// Runs that record their process's key: a run is spared while that key's
// session advisory lock is held (its process lives, in this installation or
// another one on the same database), with its client rows and the running
// controls of what it loads now; a run whose key nobody holds is closed
// whatever its pid (this very process's pid too), with the controls of its
// clients.
TEST_F(QuorvelRecovery, OnlyTheRunsOfALiveProcessAndWhatTheyLoadNowStay) {
  seed_runs();
  db_.exec(kPbfDdl);
  db_.exec(control_ddl(true));
  db_.exec("ALTER TABLE public.carga_quorvel_execucoes ADD COLUMN instancia BIGINT");
  auto live = db::connect();
  live->exec("SELECT pg_advisory_lock(8589934593)");  // 2^33 + 1: both halves of the key count
  live->commit();
  const std::string pid = std::to_string(::getpid());
  // 4: live, loading _v's c1 and PBF of 202601; 5: this process's pid, its process gone
  db_.exec("INSERT INTO public.carga_quorvel_execucoes (id_execucao, tarefa, periodo, status, pid, instancia) VALUES "
           "(4, 'orvalis360', 'Q1.2026', 'running', 9, 8589934593), "
           "(5, 'orvalis360', 'Q1.2026', 'running', " + pid + ", 8589934592), "
           "(6, 'pbf_saude', '202601', 'running', 9, 8589934593), "
           "(7, 'tarnel_360', 'Q1.2026', 'running', 9, 8589934593), "
           "(8, 'pbf_saude', '202601', 'running', " + pid + ", 8589934592)");
  db_.exec("INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, detalhes) VALUES "
           "(4, 'orvalis360', '_v', 'V', 'running', '{\"c1\": {\"status\": \"running\"}, \"c2\": {\"status\": \"pending\"}}'), "
           "(5, 'orvalis360', '_m', 'M', 'running', '{\"c1\": {\"status\": \"running\"}}'), "
           "(6, 'pbf_saude', 'v', 'V', 'running', '{}'), "
           "(7, 'tarnel_360', '_v', 'V', 'running', '{\"fiscal\": {\"status\": \"running\"}}'), "
           "(8, 'pbf_saude', 'm', 'M', 'running', '{}')");
  db_.exec("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status) VALUES "
           "('_v', 'orvalis_360', 'c1', 'Q1.2026', 'running'), ('_v', 'orvalis_360', 'c2', 'Q1.2026', 'running'), "
           "('v', 'orvalis_360', 'c1', 'Q3.2025', 'running'), ('_m', 'orvalis_360', 'c1', 'Q1.2026', 'running'), "
           "('_v', 'tarnel_360', 'Resumo', 'Q1.2026', 'running')");
  db_.exec("INSERT INTO public.pbf_saude_controle (base, vigencia, etapa, status) VALUES "
           "('_v', '202601', 'x', 'running'), ('_v', '202512', 'x', 'running'), ('_m', '202601', 'x', 'running')");

  // closed: runs 1, 3 (no key), 5 and 8; their clients (1, 3, 5, 8); controls: _v c2 (pending
  // in the live run), _v c1 of Q3.2025, _m c1; PBF _m (run 8 loaded it); _v 202512 was stopped
  // by no run this pass closed and stays as it was left
  Json expected = {{"executions", 4}, {"clients", 4}, {"pbf_controls", 1}, {"orvalis_tarnel_controls", 3}, {"producao_controls", 0}};
  EXPECT_EQ(finalize(), expected);
  auto statuses = [&](const std::string& sql) {
    std::string out;
    for (const auto& r : db::fetch_all(sql)) out += r["k"].get<std::string>() + ":" + r["status"].get<std::string>() + " ";
    return out;
  };
  EXPECT_EQ(statuses("SELECT id_execucao::TEXT AS k, status FROM public.carga_quorvel_execucoes WHERE id_execucao > 3 "
                     "ORDER BY 1"),
            "4:running 5:error 6:running 7:running 8:error ");
  EXPECT_EQ(statuses("SELECT base || report || quadrimestre AS k, status FROM public.orvalis_360_controle "
                     "ORDER BY (base || report || quadrimestre) COLLATE \"C\""),
            "_mc1Q1.2026:error _vResumoQ1.2026:running _vc1Q1.2026:running _vc2Q1.2026:error vc1Q3.2025:error ");
  EXPECT_EQ(statuses("SELECT base || vigencia AS k, status FROM public.pbf_saude_controle "
                     "ORDER BY (base || vigencia) COLLATE \"C\""),
            "_m202601:error _v202512:running _v202601:running ");

  // the live process ends: what it left is closed by the next pass
  live.reset();
  expected = {{"executions", 3}, {"clients", 3}, {"pbf_controls", 1}, {"orvalis_tarnel_controls", 2}, {"producao_controls", 0}};
  EXPECT_EQ(finalize(), expected);
}

// A running PBF stage is closed only when a PBF client row this very pass
// closed was loading its period (the process that ran that load is gone),
// and then only while no load of the period holds the client's PBF lock. A stage that no run of the pass was loading (a load
// driven by the PBF page, which opens no run; a run closed earlier) was not
// stopped by what the pass closes and keeps what it says; a stage already
// closed keeps its first words.
TEST_F(QuorvelRecovery, APbfStageClosesOnlyWhenARunThisPassClosedWasLoadingItAndNoLoadHoldsItsLock) {
  db_.exec(kRunsDdl);
  db_.exec(kClientsDdl);
  db_.exec(kPbfDdl);
  db_.exec("INSERT INTO public.carga_quorvel_execucoes (id_execucao, tarefa, periodo, status, message) VALUES "
           "(1, 'pbf_saude', '202601', 'running', 'rodando'), (2, 'pbf_saude', '202601', 'error', 'falhou antes'), "
           "(3, 'pbf_saude', '202507', 'running', 'rodando')");
  db_.exec("INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, message) VALUES "
           "(1, 'pbf_saude', 'a', 'A', 'running', NULL), (1, 'pbf_saude', '_b', 'B', 'running', NULL), "
           "(1, 'pbf_saude', '_d', 'D', 'running', NULL), (2, 'pbf_saude', '_e', 'E', 'error', 'falhou antes'), "
           "(3, 'pbf_saude', '_f', 'F', 'running', NULL)");
  const struct {
    const char* base;
    const char* status;
    const char* expected;  // status and message after the pass
  } stages[] = {
      {"_a", "running", "running FAI em execucao"},                            // its PBF lock held now
      {"_b", "running", "error Carga interrompida antes do fim: o serviço de cargas foi reiniciado. Execute a carga novamente."},  // its load's process gone
      {"_c", "running", "running FAI em execucao"},                            // driven by the page: no run
      {"_d", "error", "error FAI em execucao"},                                // closed already: its first words
      {"_e", "running", "running FAI em execucao"},                            // its run ended before
      {"_f", "running", "running FAI em execucao"},                            // the run loaded another period
  };
  for (const auto& st : stages)
    db_.exec(std::string("INSERT INTO public.pbf_saude_controle (base, vigencia, etapa, status, message) VALUES ('") +
             st.base + "', '202601', 'FAI', '" + st.status + "', 'FAI em execucao')");
  auto batch = quorvel::pbf::PbfClientLock::try_take("a");  // a load of _a under way
  ASSERT_TRUE(batch.has_value());
  Json expected = {{"executions", 2}, {"clients", 4}, {"pbf_controls", 1}, {"orvalis_tarnel_controls", 0}, {"producao_controls", 0}};
  EXPECT_EQ(finalize(), expected);
  for (const auto& st : stages)
    EXPECT_EQ(row(std::string("SELECT status || ' ' || message AS s FROM public.pbf_saude_controle WHERE base = '") +
                  st.base + "'")["s"],
              st.expected)
        << st.base;

  // the next pass closes nothing more: the lock's load is live, the rest was not its to close
  EXPECT_EQ(finalize(), kZeros);
  EXPECT_THROW(qr::finalize_interrupted_quorvel_runs(qr::RunClose()), std::invalid_argument);
}

// A full Orvalis 360 load whose process is gone leaves its client's team
// profiles frozen for the period ("equipes_perfil" running, its load part in
// the state): the pass gives them up as a failed load does, the load part
// gone and the applied profiles kept, in the cut's words.
TEST_F(QuorvelRecovery, ADeadFullLoadGivesItsFrozenTeamProfilesUpWithTheirLoadPart) {
  db_.exec(kRunsDdl);
  db_.exec(kClientsDdl);
  db_.exec(control_ddl(true));
  db_.exec("ALTER TABLE public.carga_quorvel_execucoes ADD COLUMN instancia BIGINT");
  db_.exec("INSERT INTO public.carga_quorvel_execucoes (id_execucao, tarefa, periodo, status, pid, instancia) VALUES "
           "(1, 'orvalis360', 'Q1.2026', 'running', 1, -1)");  // a key nobody holds
  db_.exec("INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, detalhes) VALUES "
           "(1, 'orvalis360', '_a', 'A', 'running', '{\"c1\": {\"status\": \"success\"}}')");
  db_.exec("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, message, state) "
           "VALUES ('_a', 'orvalis_360', 'equipes_perfil', 'Q1.2026', 'running', "
           "'Perfis de equipe congelados para a carga completa.', "
           "'{\"perfis\": {\"10\": \"A\"}, \"em_carga\": {\"10\": \"B\"}, \"equipes_em_carga\": [10]}')");

  const Json expected = {{"executions", 1}, {"clients", 1}, {"pbf_controls", 0}, {"orvalis_tarnel_controls", 1}, {"producao_controls", 0}};
  EXPECT_EQ(finalize(), expected);
  const Json freeze = row("SELECT status, message, state FROM public.orvalis_360_controle");
  EXPECT_EQ(freeze["status"], "error");
  EXPECT_EQ(freeze["message"], kCutWords);
  EXPECT_EQ(freeze["state"], Json::parse(R"({"perfis": {"10": "A"}})"));
  EXPECT_EQ(finalize(), kZeros);
}

// A dead production run whose form control it left "running": the pass
// closes the control in the cut's words and counts it apart from the update
// controls of both panels, the update-control table there and empty.
TEST_F(QuorvelRecovery, ADeadProductionRunsFormControlIsCountedApart) {
  db_.exec(kRunsDdl);
  db_.exec(kClientsDdl);
  db_.exec(control_ddl(true));
  db_.exec("CREATE TABLE public.producao_resumo_controle (base TEXT NOT NULL, ano INTEGER NOT NULL, "
           "ficha TEXT NOT NULL, status TEXT, message TEXT, started_at TIMESTAMPTZ, finished_at TIMESTAMPTZ, "
           "updated_at TIMESTAMPTZ)");
  db_.exec("ALTER TABLE public.carga_quorvel_execucoes ADD COLUMN instancia BIGINT");
  db_.exec("INSERT INTO public.carga_quorvel_execucoes (id_execucao, tarefa, periodo, status, pid, instancia, "
           "started_at) VALUES (1, 'producao', '2025', 'running', 1, -1, now() - interval '1 minute')");
  db_.exec("INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status) VALUES "
           "(1, 'producao', '_prodmun', 'P', 'running')");
  db_.exec("INSERT INTO public.producao_resumo_controle VALUES ('prodmun', 2025, 'FAI', 'running', NULL, now(), "
           "NULL, now()), ('prodmun', 2025, 'FP', 'success', 'ok', now(), now(), now())");

  const Json expected = {{"executions", 1}, {"clients", 1}, {"pbf_controls", 0}, {"orvalis_tarnel_controls", 0},
                         {"producao_controls", 1}};
  EXPECT_EQ(finalize(), expected);
  EXPECT_EQ(row("SELECT status, message FROM public.producao_resumo_controle WHERE ficha = 'FAI'"),
            (Json{{"status", "error"}, {"message", kCutWords}}));
  EXPECT_EQ(row("SELECT status FROM public.producao_resumo_controle WHERE ficha = 'FP'")["status"], "success");
  EXPECT_EQ(finalize(), kZeros);
}
