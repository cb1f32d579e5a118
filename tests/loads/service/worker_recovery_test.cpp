// The load worker as installed (bin/quorvel-carga-scheduler): the recovery
// it runs at its start, with the PBF rule every process that runs the
// recovery gets, beside a load that the PBF page drives.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "db/db.hpp"
#include "loads/tracking/schema.hpp"
#include "pbf/schema.hpp"
#include "pbf/step.hpp"
#include "settings/run_recovery.hpp"
#include "support/child_process.hpp"
#include "support/load_side.hpp"
#include "support/own_db.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
namespace db = quorvel::db;

namespace {

std::string stage_of(const std::string& base) {
  auto row = db::fetch_one("SELECT status || ' ' || COALESCE(message, '') AS s FROM public.pbf_saude_controle "
                           "WHERE base = $1",
                           {base});
  return row ? (*row)["s"].get<std::string>() : std::string("(none)");
}

}  // namespace

// Three clients' PBF stages of one period, each running:
// - _alfa: a load service's PBF load of the period whose process is gone (its
//   run's key nobody holds), while a batch the PBF page posted holds the
//   client's PBF lock: the page's load is live, its stage stays;
// - _beta: the same dead load, nothing holding the lock: closed;
// - _gama: a page-driven load whose tab closed long ago (no run, silent): the
//   pages tell it as a load that did not end, and the worker's start stopped
//   nothing of it, so it stays as it was left.
// The pass the worker runs after a runner that ended badly (killed) does the
// same with the dead loads found then: _alfa's page batch still holds the
// lock and its stage stays, _delta's stage closes.
TEST(LoadWorkerProgram, ItsRecoveryAtStartSparesTheStageOfALivePbfLoadAndClosesTheDeadLoadsOne) {
  t::OwnDatabase own("qwrkpbf");
  {
    db::SchemaMigrationScope scope;
    l::_ensure_quorvel_tables();
    db::cursor(true, [](db::Cursor& cur) { quorvel::pbf::_pbf_control_ensure(cur); });
  }
  own.set_schema_version();
  // key 4242: no session holds it, the processes of these runs are gone
  own.exec("INSERT INTO public.carga_quorvel_execucoes (id_execucao, tarefa, periodo, status, pid, instancia, message) "
           "VALUES (1, 'pbf_saude', '202601', 'running', 1, 4242, 'Disparo manual iniciado para o cliente _alfa'), "
           "(2, 'pbf_saude', '202601', 'running', 1, 4242, 'Disparo manual iniciado para o cliente _beta')");
  own.exec("INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, message) VALUES "
           "(1, 'pbf_saude', '_alfa', 'Alfa', 'running', 'FAI em execução.'), "
           "(2, 'pbf_saude', '_beta', 'Beta', 'running', 'FAI em execução.')");
  for (const char* base : {"_alfa", "_beta", "_gama"})
    own.exec(std::string("INSERT INTO public.pbf_saude_controle (base, vigencia, etapa, status, message, updated_at) "
                         "VALUES ('") + base + "', '202601', 'FAI', 'running', 'FAI em execucao', now() - "
                         "make_interval(mins => 30))");
  auto batch = quorvel::pbf::PbfClientLock::try_take("_alfa");  // the page's batch under way
  ASSERT_TRUE(batch.has_value());

  t::TempFolder tmp;
  t::write_script(tmp.file("runner.sh"), "echo $$ > " + tmp.file("runner.pid") + "\nwhile [ ! -f " +
                                             tmp.file("go") + " ]; do sleep 0.1; done\nkill -9 $$\n");
  t::Child worker(std::string(QUORVEL_BIN_DIR) + "/quorvel-carga-scheduler", {"quorvel-carga-scheduler"},
                  {{"QUORVEL_V2_APP_BASE_DIR", tmp.path().string()},
                   {"QUORVEL_V2_DB_CONFIG", t::OwnDatabase::config_path().string()},
                   {"QUORVEL_V2_SECRET_KEY", "segredo-de-teste"},
                   {"QUORVEL_V2_BUILD_CARGA_SCHEDULER_STARTUP_DELAY_SECONDS", "0"},
                   {"QUORVEL_V2_SAUDE_FISCAL_SCHEDULER_BIN", tmp.file("runner.sh")},
                   {"QUORVEL_V2_BUILD_SAUDE_QUAD", "Q1.2026"},
                   {"QUORVEL_V2_BUILD_AUTOSTART_PBF_SCHEDULER", "0"},
                   {"QUORVEL_V2_BUILD_AUTOSTART_PRODUCAO_SCHEDULER", "0"},
                   {"QUORVEL_V2_BUILD_AUTOSTART_LOTACOES_SCHEDULER", "0"}});
  const std::string recovered = "Recuperacao de cargas interrompidas concluida: {'executions': 2, 'clients': 2, "
                                "'pbf_controls': 1, 'orvalis_tarnel_controls': 0, 'producao_controls': 0}";
  auto told = [&](size_t times) {
    size_t n = 0;
    for (size_t at = worker.out().find(recovered); at != std::string::npos; at = worker.out().find(recovered, at + 1))
      ++n;
    return n >= times;
  };
  const bool started = worker.read_until(
      [&] { return t::read_pid_file(tmp.file("runner.pid")) > 0; }, std::chrono::seconds(60));
  EXPECT_TRUE(started) << worker.out() << worker.err();
  EXPECT_TRUE(told(1)) << worker.out();
  EXPECT_EQ(stage_of("_alfa"), "running FAI em execucao");
  EXPECT_EQ(stage_of("_beta"), "error Carga interrompida antes do fim: o serviço de cargas foi reiniciado. Execute a carga novamente.");
  EXPECT_EQ(stage_of("_gama"), "running FAI em execucao");

  // while the runner runs: two more loads of the service found dead, _alfa's beside the page's batch
  own.exec("INSERT INTO public.carga_quorvel_execucoes (id_execucao, tarefa, periodo, status, pid, instancia, message) "
           "VALUES (3, 'pbf_saude', '202601', 'running', 1, 4242, 'Disparo manual'), "
           "(4, 'pbf_saude', '202601', 'running', 1, 4242, 'Disparo manual')");
  own.exec("INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, message) VALUES "
           "(3, 'pbf_saude', '_alfa', 'Alfa', 'running', 'FAI em execução.'), "
           "(4, 'pbf_saude', '_delta', 'Delta', 'running', 'FAI em execução.')");
  own.exec("INSERT INTO public.pbf_saude_controle (base, vigencia, etapa, status, message) VALUES "
           "('_delta', '202601', 'FAI', 'running', 'FAI em execucao')");
  t::write_text(tmp.file("go"), "");
  const bool after_runner = worker.read_until([&] { return told(2); }, std::chrono::seconds(60));
  worker.signal(SIGTERM);
  const int status = worker.wait(std::chrono::seconds(30));
  EXPECT_TRUE(after_runner) << worker.out() << worker.err();
  EXPECT_EQ(status, 128 + SIGTERM) << worker.out() << worker.err();  // it left on the stop
  EXPECT_EQ(stage_of("_alfa"), "running FAI em execucao");
  EXPECT_EQ(stage_of("_delta"), "error Carga interrompida antes do fim: o serviço de cargas foi reiniciado. Execute a carga novamente.");
  EXPECT_EQ(stage_of("_gama"), "running FAI em execucao");
  auto runs = db::fetch_one("SELECT string_agg(status, ' ' ORDER BY id_execucao) AS s FROM public.carga_quorvel_execucoes");
  EXPECT_EQ((*runs)["s"], "error error error error");
}
