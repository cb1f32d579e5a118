// The load recovery as every load process runs it (the load service at its
// start, the load worker at its start and after a runner ended badly),
// beside the loads the PBF page drives.
#include "loads/tracking/recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pbf/step.hpp"
#include "settings/run_recovery.hpp"
#include "support/pbf_world.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {
namespace {

using nlohmann::ordered_json;

class PbfRecovery : public PbfWebWorld {
protected:
  void SetUp() override {
    clear_pbf();
    app_ = installed_app();
    settings::detail::set_free_key_grace(std::chrono::milliseconds(100));
  }
  void TearDown() override {
    settings::detail::set_free_key_grace(std::chrono::seconds(5));
    db::execute("DELETE FROM public.carga_quorvel_execucoes WHERE tarefa = 'pbf_saude'");
  }
  std::shared_ptr<http::Application> app_;
};

// A page-driven load opens no run: the recovery leaves its stage alone while
// the load is live (between two batches, a batch under way holding the
// client's PBF lock) and once it fell silent too, when the pages tell it as a
// load that did not end; the pass stopped nothing of it and writes no cause
// of its own over that. The stage of a load the pass finds dead (its run's
// process gone) is closed at once, unless a load of the period holds the
// client's PBF lock.
TEST_F(PbfRecovery, LeavesWhatThePbfPageDrivesAndClosesTheStageOfADeadRunUnlessItsLockIsHeld) {
  WebClient c(app_);
  c.csrf = sign_in(c, "usuario", "usuario1", "cidadea");
  auto step = [&] {
    return c.post_form("/painel/pbf_saude/carga_pbf_esus_processamento",
                       "script=BENEFICIARIO&vigencia=2025-01&base=cidadea&limit=2&reset=1&full_refresh=1")
        .json_body();
  };
  auto carga = [&] {
    return c.get("/painel/pbf_saude/search?vigencia=2025-01&draw=1&start=0&length=25").json_body()["carga"];
  };
  auto closed = [] { return loads::finalize_interrupted_runs()["pbf_controls"]; };
  ASSERT_EQ(step()["hasMore"], true);
  EXPECT_EQ(closed(), 0);  // between two batches
  EXPECT_EQ(carga()["status"], "running");
  fall_silent();
  {
    auto batch = pbf::PbfClientLock::try_take(PBF_BASE);  // a batch that runs long
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(closed(), 0);
    EXPECT_EQ(carga()["status"], "running");
  }
  const std::string cut =
      "A última carga desta vigência não terminou (etapa BENEFICIARIO interrompida): execute a carga novamente.";
  EXPECT_EQ(carga()["aviso"], cut);
  EXPECT_EQ(closed(), 0);  // silent, no batch: told as a load that did not end, and kept so
  EXPECT_EQ(carga()["status"], "interrompida");
  EXPECT_EQ(carga()["aviso"], cut);

  // the load service's own load of the period, its process gone (a key nobody holds)
  ASSERT_EQ(step()["hasMore"], true);
  const std::string dead_run =
      "WITH r AS (INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, pid, instancia) "
      "VALUES ('pbf_saude', '202501', 'running', 1, -1) RETURNING id_execucao) "
      "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status) "
      "SELECT id_execucao, 'pbf_saude', 'cidadea', 'Cidade A', 'running' FROM r";
  db::execute(dead_run);
  {
    auto batch = pbf::PbfClientLock::try_take(PBF_BASE);  // someone's batch under way after all
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(closed(), 0);
  }
  db::execute(dead_run);
  EXPECT_EQ(closed(), 1);
  EXPECT_EQ(carga()["status"], "error");
  EXPECT_EQ(carga()["aviso"], "Erro na última carga: Carga interrompida antes do fim: o serviço de cargas foi reiniciado. "
                              "Execute a carga novamente.");
}

}  // namespace
}  // namespace quorvel::testing
