// Load run records and report details on a real own database.
#include "loads/tracking/runs.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "platform/log.hpp"
#include "common/user_error.hpp"
#include "loads/runners/bookkeeping.hpp"
#include "loads/service/manual_queue.hpp"
#include "loads/tracking/instance.hpp"
#include "loads/tracking/recovery.hpp"
#include "loads/tracking/schema.hpp"
#include "loads/tracking/stale.hpp"
#include "pbf/control.hpp"
#include "pbf/schema.hpp"
#include "pbf/step.hpp"
#include "settings/run_recovery.hpp"
#include "support/ended_load.hpp"
#include "support/own_cluster.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_relay.hpp"
#include "support/named_threads.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"
#include "support/soon.hpp"

namespace l = quorvel::loads;
using nlohmann::ordered_json;

namespace {

struct RunsDb {
  quorvel::testing::OwnDatabase own{"qruns"};
  RunsDb() {
    {
      quorvel::db::SchemaMigrationScope scope;
      l::_ensure_quorvel_tables();
    }
    own.set_schema_version();
  }
  ordered_json one(const std::string& sql) {
    auto rows = quorvel::db::fetch_all(sql);
    return rows.empty() ? ordered_json() : rows.front();
  }
};

l::Instant at(long long epoch_seconds) { return l::Instant(std::chrono::seconds(epoch_seconds)); }

// The recovery's grace and the keeping thread's pause for one test.
struct KeyTimes {
  KeyTimes(std::chrono::milliseconds grace, std::chrono::milliseconds pause) {
    quorvel::settings::detail::set_free_key_grace(grace);
    l::detail::set_process_instance_check_pause(pause);
  }
  ~KeyTimes() {
    quorvel::settings::detail::set_free_key_grace(std::chrono::seconds(5));
    l::detail::set_process_instance_check_pause(std::chrono::seconds(1));
  }
};

// How many sessions hold this process's key now.
long long key_holders(RunsDb& db) {
  return db.one("SELECT count(*) AS n FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1 "
                "AND ((classid::BIGINT << 32) | objid::BIGINT) = " + std::to_string(l::process_instance_key()) +
                " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())")["n"]
      .get<long long>();
}

// The ends kept while the database is away are written by the test, not by
// the retry thread, while it lives.
struct KeptEndsWrittenByTheTest {
  KeptEndsWrittenByTheTest() { l::detail::set_unrecorded_end_pause(std::chrono::hours(1)); }
  ~KeptEndsWrittenByTheTest() { l::detail::set_unrecorded_end_pause(std::chrono::seconds(3)); }
};

}  // namespace

TEST(LoadRunRecords, StartCleanUpFinishAndAttempts) {
  RunsDb db;
  // a finished run, a running run, a finished run still holding a pending client, another task
  const auto done = l::quorvel_start_execution("orvalis360");
  l::quorvel_client_finish(done, "orvalis360", "_a", "A", "success");
  l::quorvel_finish_execution(done, "success");
  const auto live = l::quorvel_start_execution("orvalis360", 0, std::nullopt, false);
  const auto pending = l::quorvel_start_execution("orvalis360", 0, std::nullopt, false);
  l::quorvel_client_report(pending, "orvalis360", "_b", "B", "c1_mais_acesso", "pending", "fila", std::nullopt, "queued");
  quorvel::db::execute("UPDATE public.carga_quorvel_clientes SET status = 'pending' WHERE base = '_b'");
  // (ended by an earlier version, whose end left its client open)
  quorvel::db::execute("UPDATE public.carga_quorvel_execucoes SET status = 'error', finished_at = now() "
                       "WHERE id_execucao = " + std::to_string(*pending));
  const auto other = l::quorvel_start_execution("tarnel_360");
  l::quorvel_finish_execution(other, "success");

  const auto fresh = l::quorvel_start_execution("orvalis360", 1.5, std::nullopt, true, "Q1.2026");
  ASSERT_TRUE(fresh && live && pending && done);
  EXPECT_EQ(db.one("SELECT count(*) AS n FROM public.carga_quorvel_execucoes WHERE id_execucao = " +
                   std::to_string(*done))["n"], 0);
  EXPECT_EQ(db.one("SELECT count(*) AS n FROM public.carga_quorvel_execucoes")["n"], 4);
  auto row = db.one("SELECT status, periodo, pid, message, EXTRACT(EPOCH FROM next_allowed_at - started_at) AS gap "
                    "FROM public.carga_quorvel_execucoes WHERE id_execucao = " + std::to_string(*fresh));
  EXPECT_EQ(row["status"], "running");
  EXPECT_EQ(row["periodo"], "Q1.2026");
  EXPECT_EQ(row["pid"], ::getpid());
  EXPECT_EQ(row["message"], "Execucao iniciada para todos os clientes");
  EXPECT_DOUBLE_EQ(row["gap"].get<double>(), 5400.0);
  // a failed run does not hold the next automatic attempt back, unless asked
  l::quorvel_finish_execution(fresh, "error", "falhou");
  row = db.one("SELECT finished_at = next_allowed_at AS same FROM public.carga_quorvel_execucoes WHERE id_execucao = " +
               std::to_string(*fresh));
  EXPECT_EQ(row["same"], true);
  const auto kept = l::quorvel_start_execution("m", 6);
  l::quorvel_finish_execution(kept, "error", "x", true);
  row = db.one("SELECT finished_at = next_allowed_at AS same FROM public.carga_quorvel_execucoes WHERE id_execucao = " +
               std::to_string(*kept));
  EXPECT_EQ(row["same"], false);
  // one client's clean-up, underscores ignored
  const auto one = l::quorvel_start_execution("orvalis360", 0, std::nullopt, true, "", "_b");
  row = db.one("SELECT message FROM public.carga_quorvel_execucoes WHERE id_execucao = " + std::to_string(*one));
  EXPECT_EQ(row["message"], "Execucao iniciada para o cliente _b");
  // attempts in a window: start inclusive, end exclusive
  const auto t = l::quorvel_start_execution("pbf_saude");
  l::quorvel_client_start(t, "pbf_saude", "_w", "W");
  quorvel::db::execute("UPDATE public.carga_quorvel_clientes SET started_at = to_timestamp(1000) WHERE base = '_w'");
  EXPECT_EQ(l::quorvel_attempted_bases_in_window({"pbf_saude"}, at(1000), at(2000)), std::set<std::string>{"_w"});
  EXPECT_TRUE(l::quorvel_attempted_bases_in_window({"pbf_saude"}, at(0), at(1000)).empty());
  EXPECT_TRUE(l::quorvel_attempted_bases_in_window({"", ""}, at(0), at(5000)).empty());
  // no id: nothing written, nothing said
  ::testing::internal::CaptureStdout();
  l::quorvel_finish_execution(std::nullopt, "error");
  l::quorvel_client_report(0LL, "x", "_z", "Z", "r", "running");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(LoadRunRecords, OutdatedSchemaIsReportedNotThrown) {
  RunsDb db;
  db.own.exec("TRUNCATE public.quorvel_schema_migrations");
  db.own.set_schema_version(1);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(l::quorvel_start_execution("orvalis360").has_value());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Nao foi possivel registrar inicio no Quorvel de Cargas (orvalis360): Estrutura do banco"),
            std::string::npos)
      << out;
  // the client bookkeeping lines name the client (and the report), so an
  // operator knows which one failed
  ::testing::internal::CaptureStdout();
  l::quorvel_client_start(7LL, "orvalis360", "_vila", "Vila", "inicio");
  l::quorvel_client_report(7LL, "orvalis360", "_vila", "Vila", "m1_media_atendimentos", "running");
  l::quorvel_client_finish(7LL, "orvalis360", "_vila", "Vila", "success", "ok");
  const std::string lines = ::testing::internal::GetCapturedStdout();
  for (const char* expected : {"Nao foi possivel registrar cliente no Quorvel de Cargas (_vila): Estrutura do banco",
                               "Nao foi possivel registrar etapa no Quorvel de Cargas (_vila/m1_media_atendimentos): "
                               "Estrutura do banco",
                               "Nao foi possivel atualizar cliente no Quorvel de Cargas (_vila): Estrutura do banco"})
    EXPECT_NE(lines.find(expected), std::string::npos) << expected << "\n" << lines;
}

TEST(LoadRunRecords, ClientRowsAndReportDetails) {
  RunsDb db;
  const auto id = l::quorvel_start_execution("orvalis360");
  l::quorvel_client_report(id, "orvalis360", "_a", "A", "c1_mais_acesso", "running", "C1 em execucao.", std::nullopt,
                           "raw");
  auto row = db.one("SELECT status, message, detalhes FROM public.carga_quorvel_clientes WHERE base = '_a'");
  EXPECT_EQ(row["status"], "running");
  EXPECT_EQ(row["detalhes"]["c1_mais_acesso"]["phase"], "raw");
  EXPECT_TRUE(row["detalhes"]["c1_mais_acesso"].contains("started_at_epoch"));
  l::quorvel_client_report(id, "orvalis360", "_a", "A", "c1_mais_acesso", "pending", "aguardando", 125.4,
                           "awaiting_summary");
  l::quorvel_client_report(id, "orvalis360", "_a", "A", "cad_acomp", "pending", "fila", std::nullopt, "queued");
  row = db.one("SELECT status, message, detalhes FROM public.carga_quorvel_clientes WHERE base = '_a'");
  EXPECT_EQ(row["message"], "fila");
  EXPECT_EQ(row["detalhes"]["c1_mais_acesso"]["duration_seconds"], 125);
  EXPECT_FALSE(row["detalhes"]["cad_acomp"].contains("started_at"));
  l::quorvel_client_finish(id, "orvalis360", "_a", "A", "success", "ok", 30.0);
  row = db.one("SELECT status, EXTRACT(EPOCH FROM finished_at - started_at) AS d FROM public.carga_quorvel_clientes "
               "WHERE base = '_a'");
  EXPECT_EQ(row["status"], "success");
  EXPECT_DOUBLE_EQ(row["d"].get<double>(), 30.0);
  l::quorvel_client_start(id, "orvalis360", "_a", "A", "de novo");
  row = db.one("SELECT status, finished_at, detalhes FROM public.carga_quorvel_clientes WHERE base = '_a'");
  EXPECT_EQ(row["status"], "running");
  EXPECT_TRUE(row["finished_at"].is_null());
  EXPECT_TRUE(row["detalhes"].contains("c1_mais_acesso"));
  // an interrupted run closes its open rows
  l::quorvel_close_open_runs({*id}, "error", "parou");
  row = db.one("SELECT c.status AS cs, e.status AS es, e.message FROM public.carga_quorvel_clientes c "
               "JOIN public.carga_quorvel_execucoes e USING (id_execucao) WHERE c.base = '_a'");
  EXPECT_EQ(row["cs"], "error");
  EXPECT_EQ(row["es"], "error");
  EXPECT_EQ(row["message"], "parou");
}

// The sessions of the record operations: one serves the operations that
// follow each other, none outlives the idle limit, a failed operation
// closes its own and leaves nothing of itself written, and a kept session
// the server has ended is replaced without losing the record.
TEST(LoadRunRecords, NoSessionOutlivesTheRecords) {
  RunsDb db;
  quorvel::testing::ScopedEnv name("PGAPPNAME", "qruns-registros");
  const std::string mine = "FROM pg_stat_activity WHERE datname = current_database() "
                           "AND application_name LIKE 'qruns-registros%'";
  auto sessions = [&] { return db.one("SELECT count(*) AS n " + mine)["n"].get<long long>(); };
  auto settled = [&](long long expected) {
    quorvel::testing::comes_true([&] { return sessions() == expected; }, std::chrono::minutes(1),
                                 std::chrono::milliseconds(50));
    return sessions();
  };
  l::detail::set_record_connection_idle_limit(std::chrono::minutes(1));

  const auto id = l::quorvel_start_execution("orvalis360", 0, std::nullopt, true, "Q1.2026");
  ASSERT_TRUE(id);
  l::quorvel_client_start(id, "orvalis360", "_a", "A");
  l::quorvel_client_report(id, "orvalis360", "_a", "A", "c1_mais_acesso", "running");
  EXPECT_EQ(sessions(), 1);

  // the server ends the kept session: the next records reach a new one
  db.one("SELECT count(pg_terminate_backend(pid)) AS n " + mine);
  EXPECT_EQ(settled(0), 0);
  l::quorvel_client_finish(id, "orvalis360", "_a", "A", "success", "ok");
  l::quorvel_finish_execution(id, "success", "fim");
  auto row = db.one("SELECT c.status AS cs, e.status AS es, e.message FROM public.carga_quorvel_clientes c "
                    "JOIN public.carga_quorvel_execucoes e USING (id_execucao) WHERE c.base = '_a'");
  EXPECT_EQ(row, (ordered_json{{"cs", "success"}, {"es", "success"}, {"message", "fim"}}));
  EXPECT_EQ(sessions(), 1);

  // a start whose insert fails keeps the finished run its clean-up deleted,
  // and its session is gone
  db.own.exec("ALTER TABLE public.carga_quorvel_execucoes ADD CONSTRAINT periodo_aceito CHECK (periodo <> 'Q9.9999')");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(l::quorvel_start_execution("orvalis360", 0, std::nullopt, true, "Q9.9999"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Nao foi possivel registrar inicio no Quorvel de Cargas (orvalis360): "), std::string::npos) << out;
  EXPECT_EQ(db.one("SELECT count(*) AS n FROM public.carga_quorvel_execucoes")["n"], 1);
  EXPECT_EQ(db.one("SELECT count(*) AS n FROM public.carga_quorvel_clientes")["n"], 1);
  EXPECT_EQ(settled(0), 0);

  // once the records stop, the idle limit closes the session they used
  const auto next = l::quorvel_start_execution("orvalis360", 0, std::nullopt, false, "Q2.2026");
  l::quorvel_finish_execution(next, "success");
  EXPECT_EQ(sessions(), 1);
  l::detail::set_record_connection_idle_limit(std::chrono::milliseconds(50));
  EXPECT_EQ(settled(0), 0);
  l::detail::set_record_connection_idle_limit(std::chrono::seconds(2));
}

// A run's end the database did not take, once written: the run as its worker
// closed it, its open client rows and reports as "error", and the
// update-control records of exactly those reports (the client's, with or
// without the underscore, of the run's quadrimestre, still running).
TEST(LoadRunRecords, AKeptEndClosesWhatTheRunLeftOpen) {
  RunsDb db;
  l::detail::set_unrecorded_end_pause(std::chrono::hours(1));  // written below, not by the retry thread
  db.own.exec("CREATE TABLE public.orvalis_360_controle (base TEXT, painel TEXT, report TEXT, quadrimestre TEXT, "
              "status TEXT, message TEXT, finished_at TIMESTAMPTZ, updated_at TIMESTAMPTZ)");
  const struct {
    const char* base;
    const char* report;
    const char* quad;
    const char* expected;
  } controls[] = {
      {"_mun", "c1_mais_acesso", "Q2.2025", "error"},        // running in the run
      {"mun", "geral", "Q2.2025", "error"},                  // pending in the run, base without underscore
      {"_mun", "c4_diabetes", "Q2.2025", "running"},         // finished in the run
      {"_mun", "c1_mais_acesso", "Q1.2025", "running"},      // another quadrimestre
      {"_vila", "c1_mais_acesso", "Q2.2025", "running"},     // another client
  };
  for (const auto& c : controls)
    db.own.exec(std::string("INSERT INTO public.orvalis_360_controle VALUES ('") + c.base + "', 'orvalis_360', '" +
                c.report + "', '" + c.quad + "', 'running', 'Atualizacao em andamento', NULL, now())");
  // the Tarnel 360 step "fiscal" loads the production panel's "Resumo"
  db.own.exec("INSERT INTO public.orvalis_360_controle VALUES ('_mun', 'tarnel_360', 'Resumo', 'Q2.2025', 'running', "
              "'Atualizacao em andamento', NULL, now())");
  const auto tarnel = l::quorvel_start_execution("tarnel_360", 0, std::nullopt, false, "Q2.2025");
  ASSERT_TRUE(tarnel);
  l::quorvel_client_report(tarnel, "tarnel_360", "_mun", "Mun", "fiscal", "running", "Fiscal em execucao.");
  l::remember_unrecorded_end(*tarnel, "error", "conexao perdida");
  const auto run = l::quorvel_start_execution("orvalis360", 0, std::nullopt, false, "Q2.2025");
  ASSERT_TRUE(run);
  l::quorvel_client_report(run, "orvalis360", "_mun", "Mun", "c4_diabetes", "success", "C4 processado.");
  l::quorvel_client_report(run, "orvalis360", "_mun", "Mun", "c1_mais_acesso", "running", "C1 em execucao.");
  l::quorvel_client_report(run, "orvalis360", "_mun", "Mun", "geral", "pending", "aguardando");
  l::quorvel_client_finish(run, "orvalis360", "_pronta", "Pronta", "success", "ok");

  l::remember_unrecorded_end(*run, "error", "conexao perdida");
  EXPECT_EQ(l::detail::unrecorded_end_count(), 2u);
  EXPECT_TRUE(l::settle_unrecorded_ends());
  EXPECT_EQ(l::detail::unrecorded_end_count(), 0u);
  const std::string cut = l::cut_off_control_message(l::UNRECORDED_END_CAUSE);
  EXPECT_EQ(cut, "Carga interrompida antes do fim: o banco de dados ficou indisponivel. Execute a carga novamente.");
  EXPECT_EQ(db.one("SELECT status || ' ' || message AS s FROM public.orvalis_360_controle WHERE painel = 'tarnel_360'")["s"],
            "error " + cut);
  const std::string id = std::to_string(*run);
  auto row = db.one("SELECT status, message, finished_at IS NOT NULL AS ended, next_allowed_at = finished_at AS next "
                    "FROM public.carga_quorvel_execucoes WHERE id_execucao = " + id);
  EXPECT_EQ(row, (ordered_json{{"status", "error"}, {"message", "conexao perdida"}, {"ended", true}, {"next", true}}));
  row = db.one("SELECT status, message, detalhes FROM public.carga_quorvel_clientes WHERE base = '_mun' AND id_execucao = " +
               id);
  EXPECT_EQ(row["status"], "error");
  EXPECT_EQ(row["message"], l::UNRECORDED_END_MESSAGE);
  for (const char* report : {"c1_mais_acesso", "geral"}) {
    EXPECT_EQ(row["detalhes"][report]["status"], "error") << report;
    EXPECT_EQ(row["detalhes"][report]["message"], l::UNRECORDED_END_MESSAGE) << report;
  }
  EXPECT_EQ(row["detalhes"]["c4_diabetes"]["status"], "success");
  EXPECT_EQ(db.one("SELECT status FROM public.carga_quorvel_clientes WHERE base = '_pronta'")["status"], "success");
  for (const auto& c : controls) {
    const auto got = db.one(std::string("SELECT status, message FROM public.orvalis_360_controle WHERE painel = "
                                        "'orvalis_360' AND base = '") +
                            c.base + "' AND report = '" + c.report + "' AND quadrimestre = '" + c.quad + "'");
    EXPECT_EQ(got["status"], c.expected) << c.base << " " << c.report << " " << c.quad;
    EXPECT_EQ(got["message"] == cut, std::string(c.expected) == "error") << c.base;
  }

  // An end that is written after all is not written again later.
  const auto later = l::quorvel_start_execution("orvalis360", 0, std::nullopt, false, "Q2.2025");
  l::remember_unrecorded_end(*later, "error", "conexao perdida");
  l::quorvel_finish_execution(later, "success", "Disparo manual finalizado.");
  EXPECT_EQ(l::detail::unrecorded_end_count(), 0u);
  EXPECT_EQ(db.one("SELECT status FROM public.carga_quorvel_execucoes WHERE id_execucao = " + std::to_string(*later))["status"],
            "success");
}

// A PBF load's end the database did not take closes the stages its clients
// left running in the period it loaded, in the cut's words; a stage of
// another period, or of a client whose PBF lock is held now (a load of it is
// live), stays as it is.
TEST(LoadRunRecords, AKeptEndOfAPbfLoadClosesItsRunningStages) {
  RunsDb db;
  l::detail::set_unrecorded_end_pause(std::chrono::hours(1));  // written below, not by the retry thread
  db.own.exec("CREATE TABLE public.pbf_saude_controle (base TEXT, vigencia TEXT, etapa TEXT, status TEXT, "
              "message TEXT, finished_at TIMESTAMPTZ, updated_at TIMESTAMPTZ)");
  const struct {
    const char* base;
    const char* vigencia;
    const char* etapa;
    const char* status;
    const char* expected;
  } stages[] = {
      {"_mun", "202601", "FAI", "running", "error"},         // the stage the load was in
      {"_mun", "202601", "BENEFICIARIO", "success", "success"},
      {"_mun", "202601", "ACOMP", "pending", "pending"},     // not begun
      {"_mun", "202509", "FAI", "running", "running"},       // another period
      {"_vila", "202601", "FAI", "running", "running"},      // its PBF lock held now
  };
  for (const auto& st : stages)
    db.own.exec(std::string("INSERT INTO public.pbf_saude_controle VALUES ('") + st.base + "', '" + st.vigencia +
                "', '" + st.etapa + "', '" + st.status + "', 'FAI em execucao', NULL, now())");
  auto holder = quorvel::db::connect();
  holder->exec("SELECT pg_advisory_lock($1::INTEGER, $2::INTEGER)",
               {quorvel::pbf::PBF_LOCK_NAMESPACE, quorvel::pbf::pbf_client_lock_key("_vila")});
  holder->commit();
  const auto run = l::quorvel_start_execution("pbf_saude", 0, std::nullopt, false, "202601");
  ASSERT_TRUE(run);
  for (const char* base : {"mun", "_vila"})
    l::quorvel_client_report(run, "pbf_saude", base, "Cliente", "pbf_saude", "running", "FAI em execucao.");
  l::remember_unrecorded_end(*run, "error", "conexao perdida");
  EXPECT_TRUE(l::settle_unrecorded_ends());
  const std::string cut = l::cut_off_control_message(l::UNRECORDED_END_CAUSE);
  for (const auto& st : stages) {
    const auto got = db.one(std::string("SELECT status, message FROM public.pbf_saude_controle WHERE base = '") +
                            st.base + "' AND vigencia = '" + st.vigencia + "' AND etapa = '" + st.etapa + "'");
    EXPECT_EQ(got["status"], st.expected) << st.base << " " << st.vigencia << " " << st.etapa;
    EXPECT_EQ(got["message"] == cut, std::string(st.expected) == "error") << st.base << " " << st.etapa;
  }
}

// A PBF load cut between two stages (the own database gone after one stage
// ended and before the next began) leaves no stage running: its kept end
// closes, in the cut's words, the first stage the run put back to pending
// and never began, and the period tells that cut at once instead of the next
// stage under way. A period whose stages the run did not write (the load cut
// before the period reset) or whose stage is closed already stays as it is.
TEST(LoadRunRecords, AKeptEndOfAPbfLoadCutBetweenTwoStagesClosesTheStageItWasToBegin) {
  RunsDb db;
  l::detail::set_unrecorded_end_pause(std::chrono::hours(1));  // written below, not by the retry thread
  db.own.exec("CREATE TABLE public.pbf_saude_controle (base TEXT, vigencia TEXT, etapa TEXT, status TEXT, "
              "message TEXT, finished_at TIMESTAMPTZ, updated_at TIMESTAMPTZ)");
  auto put = [&](const std::string& base, const std::string& etapa, const std::string& status,
                 const std::string& message) {
    db.own.exec("INSERT INTO public.pbf_saude_controle VALUES ('" + base + "', '202601', '" + etapa + "', '" + status +
                "', " + (message.empty() ? std::string("NULL") : "'" + message + "'") + ", NULL, now())");
  };
  // before the run: a period the run never reset (the load was cut before it)
  for (const auto& etapa : quorvel::pbf::PBF_MANUAL_STAGE_ORDER()) put("_antes", etapa, "pending", "");
  const auto run = l::quorvel_start_execution("pbf_saude", 0, std::nullopt, false, "202601");
  ASSERT_TRUE(run);
  // written by the run: reset, then BENEFICIARIO and CIDADAO_PEC ended (the stages in another order
  // than the load's, as rows come)
  for (const auto& [etapa, status] : std::vector<std::pair<std::string, std::string>>{
           {"ACOMP", "pending"}, {"FVDT", "pending"}, {"FAI", "pending"}, {"CIDADAO_PEC", "success"},
           {"BENEFICIARIO", "success"}, {"FAC", "pending"}, {"FP", "pending"}, {"VINCULO", "pending"}})
    put("_mun", etapa, status, status == "success" ? etapa + " processados com sucesso" : "");
  // right after the reset: every stage pending
  for (const auto& etapa : quorvel::pbf::PBF_MANUAL_STAGE_ORDER()) put("_reset", etapa, "pending", "");
  // a stage that failed in its own words before the cut
  put("_falha", "BENEFICIARIO", "error", "BENEFICIARIO falhou");
  put("_falha", "CIDADAO_PEC", "pending", "");
  for (const char* base : {"mun", "_antes", "_reset", "_falha"})
    l::quorvel_client_report(run, "pbf_saude", base, "Cliente", "pbf_saude", "running", "Preparando carga PBF.");
  l::remember_unrecorded_end(*run, "error", "FAI: Nao foi possivel conectar ao banco de dados.");
  EXPECT_TRUE(l::settle_unrecorded_ends());

  const std::string cut = l::cut_off_control_message(l::UNRECORDED_END_CAUSE);
  auto stages = [&](const std::string& base) {
    std::string out;
    for (const auto& r : quorvel::db::fetch_all(
             "SELECT etapa, status, COALESCE(message, '') AS message FROM public.pbf_saude_controle WHERE base = $1 "
             "ORDER BY etapa COLLATE \"C\"",
             {base}))
      out += r["etapa"].get<std::string>() + ":" + r["status"].get<std::string>() +
             (r["message"] == cut ? "(corte)" : "") + " ";
    return out;
  };
  EXPECT_EQ(stages("_mun"), "ACOMP:pending BENEFICIARIO:success CIDADAO_PEC:success FAC:pending FAI:error(corte) "
                            "FP:pending FVDT:pending VINCULO:pending ");
  EXPECT_EQ(stages("_reset"), "ACOMP:pending BENEFICIARIO:error(corte) CIDADAO_PEC:pending FAC:pending FAI:pending "
                              "FP:pending FVDT:pending VINCULO:pending ");
  EXPECT_EQ(stages("_antes"), "ACOMP:pending BENEFICIARIO:pending CIDADAO_PEC:pending FAC:pending FAI:pending "
                              "FP:pending FVDT:pending VINCULO:pending ");
  EXPECT_EQ(stages("_falha"), "BENEFICIARIO:error CIDADAO_PEC:pending ");
  EXPECT_EQ(db.one("SELECT message FROM public.pbf_saude_controle WHERE base = '_falha' AND etapa = 'BENEFICIARIO'")
                ["message"],
            "BENEFICIARIO falhou");

  // what the PBF list and its export say of the period
  const auto state = quorvel::pbf::pbf_last_load_state("_mun", "202601");
  EXPECT_EQ(state["status"], "error") << state.dump();
  EXPECT_EQ(state["etapa"], "FAI");
  EXPECT_EQ(state["aviso"], "Erro na última carga: " + cut);
}

// A run records the key of the process that opened it, and the process
// holds that key's lock (on a session of its own, apart from the record
// sessions): the recovery leaves the run alone while the process lives,
// and closes it once the process is gone.
TEST(LoadRunRecords, ARunRecordsItsLiveProcessUntilThatProcessIsGone) {
  RunsDb db;
  const auto run = l::quorvel_start_execution("orvalis360", 0, std::nullopt, false, "Q2.2025");
  ASSERT_TRUE(run);
  const std::string id = std::to_string(*run);
  EXPECT_EQ(db.one("SELECT instancia FROM public.carga_quorvel_execucoes WHERE id_execucao = " + id)["instancia"],
            l::process_instance_key());
  EXPECT_EQ(l::finalize_interrupted_runs()["executions"], 0);
  KeyTimes times(std::chrono::milliseconds(200), std::chrono::seconds(1));
  l::detail::release_process_instance();  // as the process's end
  EXPECT_EQ(l::finalize_interrupted_runs()["executions"], 1);
  EXPECT_EQ(db.one("SELECT status FROM public.carga_quorvel_execucoes WHERE id_execucao = " + id)["status"], "error");
}

// A restart of the own database ends the session that holds the process's
// key. The process takes it again by itself as soon as the database answers
// (no run opened, no record written), and the recovery of another process
// that comes while the key is free leaves the live run alone: the process's
// other sessions still stand on the server.
TEST(LoadRunRecords, ALiveProcessHoldsItsKeyAgainOnceTheDatabaseIsBackAndKeepsItsRun) {
  RunsDb db;
  // the thread's first look comes well after the recovery's first one
  KeyTimes times(std::chrono::seconds(3), std::chrono::milliseconds(1500));
  const auto run = l::quorvel_start_execution("orvalis360", 0, std::nullopt, false, "Q2.2025");
  ASSERT_TRUE(run);
  ASSERT_EQ(key_holders(db), 1);
  db.one("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
         "'quorvel-cargas-instancia' AND datname = current_database()");
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return key_holders(db) == 0; }, std::chrono::seconds(5)));
  EXPECT_EQ(l::finalize_interrupted_runs()["executions"], 0);
  EXPECT_EQ(db.one("SELECT status FROM public.carga_quorvel_execucoes WHERE id_execucao = " + std::to_string(*run))["status"],
            "running");
  EXPECT_TRUE(quorvel::testing::comes_true([&] { return key_holders(db) == 1; }, std::chrono::seconds(10)));
}

// The server ends the session that holds this process's key while a PBF
// load of it waits silent on the PEC (an operator, a pooler, an
// idle_session_timeout): until the process holds its key again the key is
// free, and still neither the board's judgement nor the PBF page takes the
// load for ended; nor past the bound of its silence, while its other
// sessions stand on the server. Once the process is gone (its key free, no
// sign of life for a minute, none of its sessions left) both tell it ended
// at once.
TEST(LoadRunRecords, AKeySessionTheServerEndsIsNoEndedLoadOnAnyPage) {
  RunsDb db;
  ASSERT_TRUE(quorvel::testing::own_database_up_past(quorvel::settings::PROCESS_SILENT_SECONDS));
  {
    quorvel::db::SchemaMigrationScope scope;
    quorvel::db::cursor(true, [](quorvel::db::Cursor& cur) { quorvel::pbf::_pbf_control_ensure(cur); });
  }
  const auto run = l::quorvel_start_execution("pbf_saude", 0, std::nullopt, false, "202601");
  ASSERT_TRUE(run);
  const std::string id = std::to_string(*run);
  l::quorvel_client_report(run, "pbf_saude", "_mun", "Mun", "pbf_saude", "running", "BENEFICIARIO em execucao.");
  for (const auto& stage : quorvel::pbf::PBF_MANUAL_STAGE_ORDER()) quorvel::pbf::_pbf_control_reset("_mun", "202601", stage);
  quorvel::pbf::_pbf_control_start("_mun", "202601", quorvel::pbf::PBF_MANUAL_STAGE_ORDER().front());
  // silent for a minute, its stage last written after its client row began
  quorvel::db::execute("UPDATE public.carga_quorvel_execucoes SET started_at = now() - interval '2 minutes', "
                       "updated_at = now() - interval '1 minute' WHERE id_execucao = " + id);
  quorvel::db::execute("UPDATE public.carga_quorvel_clientes SET started_at = now() - interval '2 minutes', "
                       "updated_at = now() - interval '1 minute' WHERE id_execucao = " + id);
  quorvel::db::execute("UPDATE public.pbf_saude_controle SET updated_at = now() - interval '1 minute'");
  auto board_ended = [&] {
    return db.one("SELECT " + quorvel::settings::ended_run_sql("e") +
                  " AS ended FROM public.carga_quorvel_execucoes AS e WHERE id_execucao = " + id)["ended"];
  };
  auto page = [] { return quorvel::pbf::pbf_last_load_state("_mun", "202601")["status"]; };
  ASSERT_EQ(page(), "running");

  // the keeping thread waits from its next look on (the sign it writes then): the key stays free after the cut
  const auto before = db.one("SELECT clock_timestamp()::text AS at")["at"];
  KeyTimes times(std::chrono::milliseconds(200), std::chrono::hours(1));
  ASSERT_TRUE(quorvel::testing::comes_true(
      [&] { return db.one("SELECT count(*) AS n FROM public.carga_quorvel_processos WHERE visto_em > '" +
                          before.get<std::string>() + "'::timestamptz")["n"] == 1; },
      std::chrono::seconds(30)));
  db.one("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
         "'quorvel-cargas-instancia' AND datname = current_database()");
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return key_holders(db) == 0; }, std::chrono::seconds(5)));
  EXPECT_EQ(board_ended(), false);
  EXPECT_EQ(page(), "running");

  quorvel::db::execute("UPDATE public.carga_quorvel_processos SET visto_em = now() - interval '1 minute'");
  EXPECT_EQ(board_ended(), false);
  EXPECT_EQ(page(), "running");
  l::detail::release_process_instance();  // as the process's end: its sessions go with it
  // the sessions are gone once their server processes have left
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return board_ended() == true; }, std::chrono::seconds(30)));
  EXPECT_EQ(page(), "interrompida");
}

// The network cuts the session that holds this process's key while the own
// database answers (a relay stops carrying the connections it carries, new
// ones pass): the process says that its key is free, holds it again on a
// new session within seconds and says that too. The cut session is never
// replaced by one that lacks the lock.
TEST(LoadRunRecords, AKeySessionTheNetworkCutsIsToldAndTheKeyHeldAgainOnANewSession) {
  quorvel::testing::OwnCluster cluster;
  quorvel::testing::LoopbackRelay relay{cluster.port()};
  const std::string relayed = "postgresql://postgres@127.0.0.1:" + std::to_string(relay.port()) + "/postgres";
  quorvel::testing::ScopedEnv uri{"QUORVEL_TEST_PG_URI", relayed.c_str()};
  RunsDb db;
  auto direct = quorvel::db::Connection::open({{"host", "127.0.0.1"}, {"port", std::to_string(cluster.port())},
                                               {"dbname", db.own.name()}, {"user", "postgres"}});
  direct->set_autocommit(true);
  l::detail::release_process_instance();  // a key of its own on this database
  ::testing::internal::CaptureStdout();
  const auto key = l::hold_process_instance();
  // The session that holds the key, when one does.
  const auto holder = [&]() -> std::optional<long long> {
    const auto rows = direct->exec("SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1 "
                                   "AND ((classid::BIGINT << 32) | objid::BIGINT) = $1::BIGINT"
                                   " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
                                   {key.value_or(0)}).rows;
    if (rows.size() != 1) return std::nullopt;
    return rows[0]["pid"].get<long long>();
  };
  const auto first = holder();
  std::optional<long long> now;
  if (first) {
    relay.stall();
    quorvel::testing::comes_true([&] { return (now = holder()) && *now != *first; }, std::chrono::seconds(60));
  }
  l::detail::release_process_instance();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first) << out;
  EXPECT_TRUE(now && *now != *first) << out;
  EXPECT_NE(out.find("A sessao que guarda a chave desta instancia do servico de cargas terminou (a conexao com o "
                     "banco de dados deixou de trazer respostas"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("A chave desta instancia do servico de cargas voltou a ser guardada numa nova sessao, "),
            std::string::npos)
      << out;
}

// Each hold of the key on a new session writes this process's sign of life
// and lets the signs of processes silent for a week go (a run of theirs still
// open is judged by its free key alone); a process's end by its own hand
// takes its sign with it.
TEST(LoadRunRecords, AProcessSignsWhereItHoldsItsKeyAndTheSignsOfAWeekOfSilenceGo) {
  RunsDb db;
  quorvel::db::execute("INSERT INTO public.carga_quorvel_processos (instancia, visto_em) VALUES "
                       "(-8, now() - interval '8 days'), (-6, now() - interval '6 days')");
  l::detail::release_process_instance();
  ASSERT_TRUE(l::hold_process_instance());
  auto signs = [&] {
    return db.one("SELECT string_agg(CASE WHEN instancia < 0 THEN instancia::text ELSE 'this' END, ',' "
                  "ORDER BY instancia) AS s FROM public.carga_quorvel_processos")["s"];
  };
  EXPECT_EQ(signs(), "-6,this");
  EXPECT_EQ(db.one("SELECT instancia FROM public.carga_quorvel_processos WHERE instancia > 0")["instancia"],
            l::process_instance_key());
  l::detail::release_process_instance();
  EXPECT_EQ(signs(), "-6");
  ASSERT_TRUE(l::hold_process_instance());
}

// A run a recovery closed as interrupted while its process went on loading
// it: that process's next page record lands nowhere (the close is final) and
// says so; a later dispatch of the task does not remove the run while its
// process lives, and once the process is gone it removes it as any finished
// run.
TEST(LoadRunRecords, APageRecordOfARunClosedUnderItsLiveProcessChangesNothing) {
  RunsDb db;
  const auto run = l::quorvel_start_execution("orvalis360", 0, std::nullopt, false, "Q2.2025");
  ASSERT_TRUE(run);
  const std::string id = std::to_string(*run);
  l::quorvel_client_report(run, "orvalis360", "_a", "A", "c1", "running", "pagina 1", std::nullopt, "raw");
  const std::string interrupted = quorvel::settings::INTERRUPTED_ERROR_MESSAGE;
  quorvel::db::execute("UPDATE public.carga_quorvel_execucoes SET status = 'error', finished_at = now(), message = $1 "
                       "WHERE id_execucao = " + id, {interrupted});
  quorvel::db::execute("UPDATE public.carga_quorvel_clientes SET status = 'error', finished_at = now(), message = $1 "
                       "WHERE id_execucao = " + id, {interrupted});
  const auto next = l::quorvel_start_execution("orvalis360", 0, std::nullopt, true, "Q2.2025");
  ASSERT_TRUE(next);
  quorvel::testing::LogCapture lines(quorvel::log::channel("cargas"));
  l::quorvel_client_report(run, "orvalis360", "_a", "A", "c1", "running", "pagina 2", std::nullopt, "raw");
  EXPECT_EQ(lines.entries(), std::vector<std::string>{"warning|Registro recusado: a execucao " + id +
                                                      " ja foi encerrada; a etapa c1 (running) do cliente _a fica "
                                                      "sem efeito."});
  const auto row = db.one("SELECT status, message, finished_at IS NOT NULL AS ended FROM public.carga_quorvel_execucoes "
                          "WHERE id_execucao = " + id);
  EXPECT_EQ(row, (ordered_json{{"status", "error"}, {"message", interrupted}, {"ended", true}}));
  const auto client = db.one("SELECT status, message, detalhes -> 'c1' ->> 'message' AS page "
                             "FROM public.carga_quorvel_clientes WHERE id_execucao = " + id);
  EXPECT_EQ(client, (ordered_json{{"status", "error"}, {"message", interrupted}, {"page", "pagina 1"}}));

  l::quorvel_finish_execution(next, "success", "ok");
  // its process gone: a key nobody holds (none is negative), its last sign of life a minute old
  ASSERT_TRUE(quorvel::testing::own_database_up_past(quorvel::settings::PROCESS_SILENT_SECONDS));
  quorvel::db::execute("UPDATE public.carga_quorvel_execucoes SET instancia = -1 WHERE id_execucao = " + id);
  quorvel::db::execute("INSERT INTO public.carga_quorvel_processos (instancia, visto_em) "
                       "VALUES (-1, now() - interval '1 minute')");
  ASSERT_TRUE(l::quorvel_start_execution("orvalis360", 0, std::nullopt, true, "Q2.2025"));
  EXPECT_EQ(db.one("SELECT count(*) AS n FROM public.carga_quorvel_execucoes WHERE id_execucao = " + id)["n"], 0);
}

namespace {

// Every row a PBF load's run wrote: the run, its client row with its report
// details, the period's stage controls, each with its last write.
std::string pbf_run_picture(RunsDb& db, long long run) {
  const std::string id = std::to_string(run);
  std::string out = db.one("SELECT row_to_json(e)::text AS r FROM public.carga_quorvel_execucoes e "
                           "WHERE id_execucao = " + id)["r"].get<std::string>();
  for (const auto& r : quorvel::db::fetch_all("SELECT row_to_json(c)::text AS r FROM public.carga_quorvel_clientes c "
                                              "WHERE id_execucao = " + id + " ORDER BY base"))
    out += "\n" + r["r"].get<std::string>();
  for (const auto& r : quorvel::db::fetch_all("SELECT row_to_json(s)::text AS r FROM public.pbf_saude_controle s "
                                              "ORDER BY etapa COLLATE \"C\""))
    out += "\n" + r["r"].get<std::string>();
  return out;
}

}  // namespace

// Whatever of a load still writes after its run's close (a job past the load
// service's stop, a page held past the drain, an end kept from before the
// close) changes nothing of the run, its client rows and report details or
// the PBF stages it loaded, and each refused write says so in one line. The
// close itself (here the service's stop) wrote what the run left.
TEST(LoadRunRecords, AWriteAfterItsRunsCloseChangesNothingAndSaysSo) {
  namespace pbf = quorvel::pbf;
  RunsDb db;
  l::detail::set_unrecorded_end_pause(std::chrono::hours(1));  // written below, not by the retry thread
  {
    quorvel::db::SchemaMigrationScope scope;
    quorvel::db::cursor(true, [](quorvel::db::Cursor& cur) { pbf::_pbf_control_ensure(cur); });
  }
  const auto run = l::quorvel_start_execution("pbf_saude", 0, std::nullopt, false, "202501");
  ASSERT_TRUE(run);
  const std::string id = std::to_string(*run);
  l::quorvel_client_start(run, "pbf_saude", "_mun", "Mun", "Carga manual PBF | Vigencia 202501");
  l::manual_client_report(*run, "pbf_saude", "_mun", "Mun", "pbf_saude", "running", "CIDADAO_PEC em execução.");
  pbf::_pbf_reset_vigencia_data("_mun", "202501", run);
  pbf::_pbf_control_start("_mun", "202501", "BENEFICIARIO", run);
  pbf::_pbf_control_finish("_mun", "202501", "BENEFICIARIO", 40, 40, false, "BENEFICIARIO processados com sucesso",
                           run);
  pbf::_pbf_control_start("_mun", "202501", "CIDADAO_PEC", run);
  l::quorvel_close_open_runs({*run}, "error", l::service_stopped_message(), l::SERVICE_STOPPED_CAUSE, true);

  ASSERT_EQ(l::service_stopped_message(), "Carga interrompida antes do fim: o serviço de cargas foi parado. "
                                          "Execute a carga novamente.");
  EXPECT_EQ(db.one("SELECT status || ' ' || message AS s FROM public.carga_quorvel_execucoes WHERE id_execucao = " +
                   id)["s"],
            "error " + l::service_stopped_message());
  EXPECT_EQ(db.one("SELECT status || ' ' || (detalhes -> 'pbf_saude' ->> 'status') AS s "
                   "FROM public.carga_quorvel_clientes WHERE id_execucao = " + id)["s"],
            "error error");
  std::string stages;
  for (const auto& r : quorvel::db::fetch_all("SELECT etapa, status FROM public.pbf_saude_controle "
                                              "ORDER BY etapa COLLATE \"C\""))
    stages += r["etapa"].get<std::string>() + ":" + r["status"].get<std::string>() + " ";
  EXPECT_EQ(stages, "ACOMP:pending BENEFICIARIO:success CIDADAO_PEC:error FAC:pending FAI:pending FP:pending "
                    "FVDT:pending VINCULO:pending ");
  const std::string closed = pbf_run_picture(db, *run);

  const auto refused = [&](const std::string& what) {
    return "warning|Registro recusado: a execucao " + id + " ja foi encerrada; " + what + " fica sem efeito.";
  };
  const auto pbf_refused = [&](const std::string& what) {
    return "warning|PBF: " + what + " de _mun (202501) recusada: a execução " + id + " da carga já foi encerrada.";
  };
  const auto stops_the_load = [](const std::function<void()>& write) {
    try {
      write();
      ADD_FAILURE() << "the load went on";
    } catch (const quorvel::common::UserError& e) {
      EXPECT_STREQ(e.what(), pbf::PBF_LOAD_CLOSED_TEXT);
    }
  };
  const struct {
    const char* name;
    std::function<void()> write;
    std::string line;
  } late[] = {
      {"a client's start", [&] { l::quorvel_client_start(run, "pbf_saude", "_mun", "Mun", "de novo"); },
       refused("o inicio do cliente _mun")},
      {"a page's report",
       [&] { l::quorvel_client_report(run, "pbf_saude", "_mun", "Mun", "pbf_saude", "running", "CIDADAO_PEC: 300"); },
       refused("a etapa pbf_saude (running) do cliente _mun")},
      {"a client's end", [&] { l::quorvel_client_finish(run, "pbf_saude", "_mun", "Mun", "success", "ok", 5.0); },
       refused("o fim (success) do cliente _mun")},
      {"a job's progress",
       [&] {
         l::manual_client_report(*run, "pbf_saude", "_mun", "Mun", "pbf_saude", "running",
                                 "CIDADAO_PEC: 300 registro(s) em 3 lote(s).");
       },
       refused("a etapa pbf_saude (running) do cliente _mun")},
      {"a job's client end", [&] { l::manual_client_finish(*run, "pbf_saude", "_mun", "Mun", "error", "falhou"); },
       refused("o fim (error) do cliente _mun")},
      {"the run's end by its worker", [&] { l::quorvel_finish_execution(run, "success", "Carga PBF finalizada."); },
       refused("o fim (success)")},
      {"the job's end", [&] { l::manual_finish_execution(*run, "error", "CIDADAO_PEC: falhou"); },
       refused("o fim (error)")},
      {"an end kept from before the close",
       [&] {
         l::remember_unrecorded_end(*run, "error", "conexao perdida");
         EXPECT_TRUE(l::settle_unrecorded_ends());
         EXPECT_EQ(l::detail::unrecorded_end_count(), 0u);
       },
       refused("o fim guardado (error)")},
      {"a stage's start", [&] { stops_the_load([&] { pbf::_pbf_control_start("_mun", "202501", "CIDADAO_PEC", run); }); },
       pbf_refused("o início da etapa CIDADAO_PEC")},
      {"a batch's end",
       [&] {
         stops_the_load(
             [&] { pbf::_pbf_control_finish("_mun", "202501", "CIDADAO_PEC", 90, 50, true, "CIDADAO_PEC ok", run); });
       },
       pbf_refused("o lote da etapa CIDADAO_PEC")},
      {"a stage's failure", [&] { pbf::_pbf_control_error("_mun", "202501", "CIDADAO_PEC", "falhou", run); },
       pbf_refused("a falha da etapa CIDADAO_PEC")},
      {"the period reset", [&] { stops_the_load([&] { pbf::_pbf_reset_vigencia_data("_mun", "202501", run); }); },
       pbf_refused("a limpeza da vigência")},
  };
  for (const auto& w : late) {
    SCOPED_TRACE(w.name);
    quorvel::testing::LogCapture cargas(quorvel::log::channel("cargas"));
    quorvel::testing::LogCapture pbf_lines(quorvel::log::channel("pbf"));
    w.write();
    auto said = cargas.entries();
    for (const auto& e : pbf_lines.entries()) said.push_back(e);
    EXPECT_EQ(said, std::vector<std::string>{w.line});
    EXPECT_EQ(pbf_run_picture(db, *run), closed);
  }
}

// A write of the run's progress under way when a close comes (the run held
// by the write's first statement) ends first, and the close then judges what
// it wrote: every close takes the run before its rows, as the writes do, so
// the two never cross (crossed, the server would end one of them). The stop's
// close then closes the page the write left running; the stale check finds
// the client written just now and leaves it.
TEST(LoadRunRecords, AWriteUnderWayWhenACloseComesEndsFirstAndTheCloseJudgesWhatItWrote) {
  const struct {
    const char* name;
    std::function<void(long long)> close;
    bool silent_before;  // the run and its client last written long ago
    const char* run;     // what the run and the client row then say
    const char* client;
  } closes[] = {
      {"the stop's close", [](long long run) { l::quorvel_close_open_runs({run}, "error", "parou"); }, false,
       "error parou", "error parou error parou"},
      {"the stale check", [](long long) { l::quorvel_mark_stale_running(300, true); }, true,
       "running Execucao iniciada para todos os clientes", "running pagina 2 running pagina 2"},
  };
  for (const auto& c : closes) {
    SCOPED_TRACE(c.name);
    RunsDb db;
    l::detail::set_unrecorded_end_pause(std::chrono::hours(1));  // a failed close stays kept
    const auto run = l::quorvel_start_execution("orvalis360", 0, std::nullopt, false, "Q1.2026");
    ASSERT_TRUE(run);
    const std::string id = std::to_string(*run);
    l::quorvel_client_report(run, "orvalis360", "_mun", "Mun", "c1", "running", "pagina 1", std::nullopt, "raw");
    if (c.silent_before) {
      quorvel::db::execute("UPDATE public.carga_quorvel_execucoes SET started_at = now() - interval '10 minutes', "
                           "updated_at = now() - interval '10 minutes'");
      quorvel::db::execute("UPDATE public.carga_quorvel_clientes SET updated_at = now() - interval '10 minutes'");
    }
    quorvel::testing::LogCapture failures(quorvel::log::channel("app.routes"));
    auto writer = quorvel::db::connect();
    ASSERT_TRUE(l::touch_run(*writer, *run, "a pagina 2"));
    std::thread close([&] { c.close(*run); });
    const bool waits = quorvel::testing::comes_true(
        [&] {
          return db.one("SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database() "
                        "AND wait_event_type = 'Lock'")["n"] == 1;
        },
        std::chrono::seconds(10));
    writer->exec("UPDATE public.carga_quorvel_clientes SET message = 'pagina 2', updated_at = now(), "
                 "detalhes = jsonb_set(detalhes, '{c1,message}', '\"pagina 2\"') WHERE id_execucao = $1",
                 {*run});
    writer->commit();
    close.join();
    ASSERT_TRUE(waits);
    EXPECT_EQ(db.one("SELECT status || ' ' || message AS s FROM public.carga_quorvel_execucoes WHERE id_execucao = " +
                     id)["s"],
              c.run);
    EXPECT_EQ(db.one("SELECT status || ' ' || message || ' ' || (detalhes -> 'c1' ->> 'status') || ' ' || "
                     "(detalhes -> 'c1' ->> 'message') AS s FROM public.carga_quorvel_clientes WHERE id_execucao = " +
                     id)["s"],
              c.client);
    EXPECT_EQ(l::detail::unrecorded_end_count(), 0u);
    EXPECT_TRUE(failures.entries().empty()) << failures.entries().front();
  }
}

TEST(LoadRunRecords, ReportDetailMerge) {
  const l::Instant t0(std::chrono::seconds(1000));
  const l::Instant t1(std::chrono::seconds(1010));
  auto d = l::report_detail(ordered_json(), "running", "a", "raw", t0);
  EXPECT_EQ(d["started_at_epoch"], 1000.0);
  d = l::report_detail(d, "running", "b", "", t1);  // same span
  EXPECT_EQ(d["started_at_epoch"], 1000.0);
  d = l::report_detail(d, "pending", "c", "awaiting_summary", t1);
  EXPECT_EQ(d["duration_seconds"], 10);
  d = l::report_detail(d, "success", "d", "summary", l::Instant(std::chrono::seconds(1030)));
  EXPECT_EQ(d["duration_seconds"], 30);  // covers the wait for the summary
  d = l::report_detail(d, "running", "e", "raw2", t1);  // a new phase restarts the span
  EXPECT_EQ(d["started_at_epoch"], 1010.0);
  EXPECT_FALSE(d.contains("finished_at"));
  d = l::report_detail(ordered_json("{\"x\": 1}"), "skipped", "f", "", t1);
  EXPECT_EQ(d["x"], 1);
  EXPECT_FALSE(d.contains("started_at"));
  d = l::report_detail(ordered_json::array(), "error", "g", "", t1);
  EXPECT_EQ(d["duration_seconds"], 0);
  EXPECT_EQ(d["started_at"], "1970-01-01T00:16:50+00:00");
  EXPECT_EQ(l::epoch_from_value(ordered_json("12.5")), 12.5);
  EXPECT_EQ(l::epoch_from_value(ordered_json(0)), 0.0);
  EXPECT_FALSE(l::epoch_from_value(ordered_json("")).has_value());
  EXPECT_TRUE(l::json_dict(ordered_json("[1]")).empty());
}

// The team profiles a person's full Orvalis 360 load froze for its client and
// period ("equipes_perfil" running, the load part in its state) end with the
// run that froze them, whoever writes that end: the run's own finish (the
// load gave up after a failure but could not release them), or its kept end
// once the own database is back after a stop. The freeze closes in the cut's
// words, its load part goes and the applied profiles stay. A freeze of a
// client the run did not load, of another period, or made before the run
// began stays as it is.
TEST(LoadRunRecords, AFullLoadsTeamProfileFreezeEndsWithItsRunAlsoOnceTheDatabaseIsBack) {
  quorvel::testing::OwnCluster cluster;
  quorvel::testing::ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
  const KeptEndsWrittenByTheTest pause;
  const struct {
    bool database_stopped;
    const char* cause;  // the cut's words the freeze ends in
  } ends[] = {{false, "Falha ao processar cad_acomp"}, {true, "o banco de dados ficou indisponivel"}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.database_stopped ? "kept end" : "the run's own finish");
    RunsDb db;
    db.own.exec("CREATE TABLE public.orvalis_360_controle (base TEXT, painel TEXT, report TEXT, quadrimestre TEXT, "
                "status TEXT, message TEXT, state JSONB NOT NULL DEFAULT '{}'::JSONB, finished_at TIMESTAMPTZ, "
                "updated_at TIMESTAMPTZ)");
    const std::string frozen =
        "'{\"generation_id\": \"g-1\", \"aplicados\": {\"0001\": \"esf_40\"}, \"em_carga\": {\"0001\": "
        "\"eap_30\"}, \"confirmados_em_carga\": {}, \"enquadramentos_em_carga\": {}, \"equipes_em_carga\": [], "
        "\"resumos_em_carga\": {}, \"integrais_em_carga\": {}}'";
    const auto freeze = [&](const std::string& base, const std::string& quad, const std::string& when) {
      db.own.exec("INSERT INTO public.orvalis_360_controle VALUES ('" + base + "', 'orvalis_360', 'equipes_perfil', '" +
                  quad + "', 'running', 'Perfis de equipe congelados para a carga completa.', " + frozen + ", NULL, " +
                  when + ")");
    };
    freeze("_vila", "Q2.2025", "now()");                               // a client the run did not load
    freeze("_mun", "Q1.2025", "now()");                                // another period
    freeze("_serra", "Q2.2025", "now() - make_interval(hours => 1)");  // before the run began
    const auto run = l::quorvel_start_execution("orvalis360", 0, std::nullopt, false, "Q2.2025");
    ASSERT_TRUE(run);
    freeze("_mun", "Q2.2025", "now()");  // the full load's first page
    for (const char* base : {"_mun", "_serra"}) {
      l::quorvel_client_start(run, "orvalis360", base, "Cliente", "Disparo manual | Q2.2025");
      l::quorvel_client_finish(run, "orvalis360", base, "Cliente", "error", "Falha ao processar cad_acomp");
    }
    if (end.database_stopped) cluster.stop();
    l::quorvel_finish_execution(run, "error", "Falha ao processar cad_acomp");
    if (end.database_stopped) {
      EXPECT_EQ(l::detail::unrecorded_end_count(), 1u);
      cluster.start();
      quorvel::db::fechar_pool();  // the test's own sessions ended with the server
      EXPECT_TRUE(l::settle_unrecorded_ends());
    }
    EXPECT_EQ(l::detail::unrecorded_end_count(), 0u);
    const std::string cut = std::string("Carga interrompida antes do fim: ") + end.cause + ". Execute a carga novamente.";
    auto row = db.one("SELECT status, message, state FROM public.orvalis_360_controle WHERE base = '_mun' "
                      "AND quadrimestre = 'Q2.2025'");
    EXPECT_EQ(row["status"], "error");
    EXPECT_EQ(row["message"], cut);
    EXPECT_EQ(row["state"], (ordered_json{{"aplicados", {{"0001", "esf_40"}}}, {"generation_id", "g-1"}}));
    for (const char* other : {"base = '_vila'", "base = '_mun' AND quadrimestre = 'Q1.2025'", "base = '_serra'"}) {
      row = db.one(std::string("SELECT status, state ? 'em_carga' AS held FROM public.orvalis_360_controle WHERE ") + other);
      EXPECT_EQ(row, (ordered_json{{"status", "running"}, {"held", true}})) << other;
    }
    EXPECT_EQ(db.one("SELECT status || ' ' || message AS s FROM public.carga_quorvel_execucoes")["s"],
              "error Falha ao processar cad_acomp");
  }
}

// A run's close ends every report control its loads hold under its key (a
// first page that began its control and was never answered, the report's
// detail closed before it), whoever closes it and whatever ended it: its
// worker after an error, its manual job, the stop of its service, its end
// kept while the database was away and written once it is back. A control
// under another run's key or under no run's key, or one that has ended, stays
// as it is.
TEST(LoadRunRecords, EveryCloseOfARunEndsTheControlsItsLoadsHoldUnderItsKey) {
  quorvel::testing::OwnCluster cluster;
  quorvel::testing::ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
  const KeptEndsWrittenByTheTest pause;
  const std::string fatal = "Erro fatal: falha ao gravar a pagina";
  const struct {
    const char* name;
    std::function<void(long long)> close;
    std::string control_message;
    bool database_stopped = false;
  } closes[] = {
      {"its worker's end after an error", [&](long long id) { l::quorvel_finish_execution(id, "error", fatal); },
       "Carga interrompida antes do fim: Erro fatal: falha ao gravar a pagina. Execute a carga novamente."},
      {"its manual job's end", [&](long long id) { l::manual_finish_execution(id, "error", fatal); },
       "Carga interrompida antes do fim: Erro fatal: falha ao gravar a pagina. Execute a carga novamente."},
      {"the stop of its service",
       [](long long id) {
         l::quorvel_close_open_runs({id}, "error", l::service_stopped_message(), l::SERVICE_STOPPED_CAUSE, true);
       },
       "Carga interrompida antes do fim: o serviço de cargas foi parado. Execute a carga novamente."},
      {"its end kept while the database was away",
       [&](long long id) { l::quorvel_finish_execution(id, "error", fatal); },
       "Carga interrompida antes do fim: o banco de dados ficou indisponivel. Execute a carga novamente.", true},
  };
  for (const auto& close : closes) {
    SCOPED_TRACE(close.name);
    RunsDb db;
    db.own.exec("CREATE TABLE public.orvalis_360_controle (base TEXT, painel TEXT, report TEXT, quadrimestre TEXT, "
                "status TEXT, message TEXT, started_at TIMESTAMPTZ, finished_at TIMESTAMPTZ, updated_at TIMESTAMPTZ, "
                "carga_dona TEXT)");
    const auto run = l::quorvel_start_execution("orvalis360", 0, std::nullopt, false, "Q2.2025");
    const auto other = l::quorvel_start_execution("orvalis360", 0, std::nullopt, false, "Q2.2025");
    ASSERT_TRUE(run && other);
    l::quorvel_client_start(run, "orvalis360", "_mun", "Mun", "Disparo manual | Q2.2025");
    // its page failed and its worker closed the report's detail, the control left "running"
    l::quorvel_client_report(run, "orvalis360", "_mun", "Mun", "cad_acomp", "error", fatal);
    const struct {
      const char* report;
      const char* quad;
      const char* status;
      std::string owner;
      bool ends;
    } controls[] = {
        {"cad_acomp", "Q2.2025", "running", quorvel::indicators::new_load_key(*run), true},
        {"c1_mais_acesso", "Q1.2025", "running", quorvel::indicators::new_load_key(*run), true},
        {"c4_diabetes", "Q2.2025", "success", quorvel::indicators::new_load_key(*run), false},
        {"c2_cuidado_infantil", "Q2.2025", "running", quorvel::indicators::new_load_key(*other), false},
        {"c3_gestacao_puerperio", "Q2.2025", "running", quorvel::indicators::new_load_key(), false},
    };
    for (const auto& c : controls)
      db.own.exec(std::string("INSERT INTO public.orvalis_360_controle VALUES ('_mun', 'orvalis_360', '") + c.report +
                  "', '" + c.quad + "', '" + c.status + "', 'Atualizacao iniciada', now(), NULL, now(), '" + c.owner +
                  "')");
    if (close.database_stopped) {
      cluster.stop();
      close.close(*run);
      EXPECT_EQ(l::detail::unrecorded_end_count(), 1u);
      cluster.start();
      quorvel::db::fechar_pool();  // the test's own sessions ended with the server
      EXPECT_TRUE(l::settle_unrecorded_ends());
    } else {
      close.close(*run);
    }
    EXPECT_EQ(l::detail::unrecorded_end_count(), 0u);
    for (const auto& c : controls) {
      const auto got = db.one(std::string("SELECT status, message, finished_at IS NOT NULL AS finished FROM "
                                          "public.orvalis_360_controle WHERE report = '") + c.report + "'");
      const ordered_json expected = c.ends ? ordered_json{{"status", "error"}, {"message", close.control_message},
                                                          {"finished", true}}
                                           : ordered_json{{"status", c.status}, {"message", "Atualizacao iniciada"},
                                                          {"finished", false}};
      EXPECT_EQ(got, expected) << c.report;
    }
    EXPECT_EQ(db.one("SELECT status FROM public.carga_quorvel_execucoes WHERE id_execucao = " +
                     std::to_string(*other))["status"],
              "running");
    l::quorvel_finish_execution(other, "success", "fim");
  }
}

// Another run's close ends what its loads held of a client and period (a
// report control whose detail its page closed in error, the full load's
// team-profile freeze) only when no other live load of that client and
// period is loading them now. The server cutting the session of the key of
// that other load's process (an operator, a pooler) frees the key for a
// moment: the load still lives (its process signed just before) and keeps
// them. Once its process has given no sign of life past the bound, the close
// ends them. The other load itself is no close's to end here.
TEST(LoadRunRecords, AnotherRunsCloseLeavesWhatALiveLoadWhoseKeySessionWasCutHolds) {
  const struct {
    const char* name;
    std::function<void(quorvel::testing::RunOfAProcess&)> close;
  } closes[] = {
      {"a stop's close", [](quorvel::testing::RunOfAProcess& run) { l::quorvel_close_open_runs({run.id}, "error", "parou"); }},
      {"the close of a reaped child's runs",
       [](quorvel::testing::RunOfAProcess& run) {
         run.end_process();
         EXPECT_EQ(l::close_runs_of_ended_process(999999).closed, std::vector<long long>{run.id});
       }},
  };
  const struct {
    const char* name;
    bool process_gone;
  } others[] = {{"its key's session just cut", false}, {"its process gone", true}};
  for (const auto& close : closes) {
    for (const auto& other : others) {
      SCOPED_TRACE(std::string(close.name) + ", the other load: " + other.name);
      RunsDb db;
      ASSERT_TRUE(quorvel::testing::own_database_up_past(quorvel::settings::PROCESS_SILENT_SECONDS));
      db.own.exec("CREATE TABLE public.orvalis_360_controle (base TEXT, painel TEXT, report TEXT, quadrimestre TEXT, "
                  "status TEXT, message TEXT, state JSONB NOT NULL DEFAULT '{}'::JSONB, started_at TIMESTAMPTZ, "
                  "finished_at TIMESTAMPTZ, updated_at TIMESTAMPTZ, carga_dona TEXT)");
      // the run closed: its page of cad_acomp failed and it closed the detail, the control left "running"
      quorvel::testing::RunOfAProcess closing("orvalis360", "Q2.2025", "_mun", "cad_acomp");
      const std::string closing_id = std::to_string(closing.id);
      db.own.exec("UPDATE public.carga_quorvel_execucoes SET started_at = now() - interval '2 minutes' "
                  "WHERE id_execucao = " + closing_id);
      db.own.exec("UPDATE public.carga_quorvel_clientes SET started_at = now() - interval '2 minutes', "
                  "updated_at = now() - interval '30 seconds', detalhes = '{\"cad_acomp\": {\"status\": \"error\", "
                  "\"message\": \"falhou\"}}' WHERE id_execucao = " + closing_id);
      db.own.exec("INSERT INTO public.orvalis_360_controle VALUES ('_mun', 'orvalis_360', 'cad_acomp', 'Q2.2025', "
                  "'running', 'Atualizacao iniciada', '{}', now() - interval '1 minute', NULL, now(), NULL), "
                  "('_mun', 'orvalis_360', 'equipes_perfil', 'Q2.2025', 'running', 'Perfis congelados', "
                  "'{\"em_carga\": {\"0001\": \"eap_30\"}}', now(), NULL, now(), NULL)");
      // this process's load of the same client and period, loading cad_acomp now
      const auto live = l::quorvel_start_execution("orvalis360", 0, std::nullopt, false, "Q2.2025");
      ASSERT_TRUE(live);
      l::quorvel_client_start(live, "orvalis360", "_mun", "Mun", "Disparo manual | Q2.2025");
      l::quorvel_client_report(live, "orvalis360", "_mun", "Mun", "cad_acomp", "running", "pagina 1");

      // the keeping thread waits from its next look on (the sign it writes then): the key stays free after the cut
      const auto before = db.one("SELECT clock_timestamp()::text AS at")["at"].get<std::string>();
      KeyTimes times(std::chrono::milliseconds(200), std::chrono::hours(1));
      ASSERT_TRUE(quorvel::testing::comes_true(
          [&] {
            return db.one("SELECT count(*) AS n FROM public.carga_quorvel_processos WHERE visto_em > '" + before +
                          "'::timestamptz AND instancia = " + std::to_string(l::process_instance_key()))["n"] == 1;
          },
          std::chrono::seconds(30)));
      db.one("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
             "'quorvel-cargas-instancia' AND datname = current_database()");
      ASSERT_TRUE(quorvel::testing::comes_true([&] { return key_holders(db) == 0; }, std::chrono::seconds(5)));
      if (other.process_gone) {
        db.own.exec("UPDATE public.carga_quorvel_processos SET visto_em = now() - interval '1 minute' WHERE instancia = " +
                    std::to_string(l::process_instance_key()));
        l::detail::end_process_sessions();
      }

      close.close(closing);
      const auto controls = db.one("SELECT string_agg(report || ' ' || status, ', ' ORDER BY report) AS s "
                                   "FROM public.orvalis_360_controle")["s"];
      EXPECT_EQ(controls, std::string(other.process_gone ? "cad_acomp error, equipes_perfil error"
                                                         : "cad_acomp running, equipes_perfil running"));
      EXPECT_EQ(db.one("SELECT status FROM public.carga_quorvel_execucoes WHERE id_execucao = " + closing_id)["status"],
                "error");
      EXPECT_EQ(db.one("SELECT e.status || ' ' || c.status AS s FROM public.carga_quorvel_execucoes e JOIN "
                       "public.carga_quorvel_clientes c USING (id_execucao) WHERE e.id_execucao = " +
                       std::to_string(*live))["s"],
                "running running");
    }
  }
}

namespace {

// Waits (bounded, only to catch a hang) for forked copy `child` to end and
// gives its exit code; -1 when it hung (it is then killed) or died otherwise.
int child_code(pid_t child) {
  int status = 0;
  pid_t done = 0;
  quorvel::testing::comes_true([&] { return (done = ::waitpid(child, &status, WNOHANG)) != 0; },
                               std::chrono::minutes(1), std::chrono::milliseconds(20));
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_end_threads() { return quorvel::testing::threads_named("quorvel-run-end"); }

// The run's row held by a session of the test's own (FOR UPDATE), so that a
// write of it waits until that session ends its transaction, and the run's
// end kept for the retry thread, which tries again every 10 ms.
std::unique_ptr<quorvel::db::Connection> kept_end_against_a_held_row(RunsDb& db, long long run) {
  auto kw = quorvel::testing::pg_params();
  kw["dbname"] = db.own.name();
  auto holder = quorvel::db::Connection::open(kw);
  holder->exec("SELECT 1 FROM public.carga_quorvel_execucoes WHERE id_execucao = $1 FOR UPDATE", {run});
  l::remember_unrecorded_end(run, "error", "Falha de teste");
  l::detail::set_unrecorded_end_pause(std::chrono::milliseconds(10));
  return holder;
}

// Whether a session of the database came to wait on a lock (within a minute).
bool comes_to_wait_on_a_lock(RunsDb& db) {
  return quorvel::testing::comes_true(
      [&] {
        return db.one("SELECT count(*) AS n FROM pg_stat_activity WHERE datname = '" + db.own.name() +
                      "' AND wait_event_type = 'Lock'")["n"]
                   .get<long long>() > 0;
      },
      std::chrono::minutes(1), std::chrono::milliseconds(20));
}

}  // namespace

// A stopping program ends and waits for the retry of the ends it kept, at
// once rather than after the retry's pause; the ends stay kept (the load
// worker's close of an ended process's runs, or a next start, covers them).
// A forked copy inherits the retry as an object, never as a thread: it
// retries the ends it keeps with a thread of its own and stops that one.
TEST(LoadRunRecords, AStopEndsTheRetryOfKeptEndsAtOnceAndAForkedCopyRetriesWithItsOwn) {
  const KeptEndsWrittenByTheTest pause;  // only the stop ends the retry's pause
  l::remember_unrecorded_end(987654321, "error", "Falha de teste");
  ASSERT_TRUE(quorvel::testing::comes_true([] { return run_end_threads() == 1; }));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    if (run_end_threads() != 0) code = 2;
    l::remember_unrecorded_end(987654322, "error", "Falha de teste");
    if (code == 0 && !quorvel::testing::comes_true([] { return run_end_threads() == 1; })) code = 3;
    l::stop_retrying_unrecorded_ends();
    if (code == 0 && run_end_threads() != 0) code = 4;
    std::_Exit(code);
  }
  EXPECT_EQ(child_code(child), 0) << "2: the parent's retry seen; 3: none of its own; 4: one left after the stop";

  l::stop_retrying_unrecorded_ends();
  EXPECT_EQ(run_end_threads(), 0);
  EXPECT_EQ(l::detail::unrecorded_end_count(), 1u);
  // A later end is retried again.
  l::remember_unrecorded_end(987654322, "error", "Falha de teste");
  EXPECT_TRUE(quorvel::testing::comes_true([] { return run_end_threads() == 1; }));
  l::stop_retrying_unrecorded_ends();
  l::forget_unrecorded_end(987654321);
  l::forget_unrecorded_end(987654322);
  EXPECT_EQ(run_end_threads(), 0);
}

// A copy forked while the parent's retry writes a kept end (the run's row
// held here, so that the write waits) settles its own ends: the parent's
// hold of the one writer's turn is not inherited (it hung there).
TEST(LoadRunRecords, ACopyForkedWhileTheRetryWritesAnEndSettlesItsOwn) {
  RunsDb db;
  const auto run = l::quorvel_start_execution("orvalis360", 0, std::nullopt, false, "Q2.2025");
  ASSERT_TRUE(run);
  auto holder = kept_end_against_a_held_row(db, *run);
  ASSERT_TRUE(comes_to_wait_on_a_lock(db)) << "the retry never waited on the run's row";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    l::forget_unrecorded_end(*run);  // the parent's, written by the parent
    l::remember_unrecorded_end(987654323, "error", "Falha de teste");  // no such run: dropped at its write
    const bool settled = l::settle_unrecorded_ends();
    l::stop_retrying_unrecorded_ends();
    std::_Exit(settled ? 0 : 2);
  }
  EXPECT_EQ(child_code(child), 0) << "-1: the copy hung";

  holder->rollback();
  EXPECT_TRUE(quorvel::testing::comes_true([] { return l::detail::unrecorded_end_count() == 0; }));
  l::stop_retrying_unrecorded_ends();
  l::detail::set_unrecorded_end_pause(std::chrono::seconds(3));
  EXPECT_EQ(db.one("SELECT status FROM public.carga_quorvel_execucoes")["status"], "error");
}

// A kept end whose write waits on the own database (the run's row held here)
// holds neither the retry thread nor the stop that joins it past the write's
// bound, and the end that bound cut stays kept for a later write.
TEST(LoadRunRecords, TheStopOfTheRetryEndsWithinTheWritesBoundAndKeepsTheEndItCut) {
  RunsDb db;
  const auto run = l::quorvel_start_execution("orvalis360", 0, std::nullopt, false, "Q2.2025");
  ASSERT_TRUE(run);
  auto holder = kept_end_against_a_held_row(db, *run);
  const bool waited = comes_to_wait_on_a_lock(db);
  auto stop = std::async(std::launch::async, [] { l::stop_retrying_unrecorded_ends(); });
  const bool ended = stop.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  holder->rollback();  // a stop still waiting ends before the test does
  stop.wait();
  l::detail::set_unrecorded_end_pause(std::chrono::seconds(3));
  ASSERT_TRUE(waited) << "the retry never waited on the run's row";
  EXPECT_TRUE(ended) << "the stop waited for a write held by the own database";
  EXPECT_EQ(run_end_threads(), 0);
  EXPECT_EQ(l::detail::unrecorded_end_count(), 1u);
  EXPECT_TRUE(l::settle_unrecorded_ends());
  EXPECT_EQ(db.one("SELECT status FROM public.carga_quorvel_execucoes")["status"], "error");
}
