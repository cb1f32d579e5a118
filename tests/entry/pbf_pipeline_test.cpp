// The manual PBF load of the load service, with the pipeline the
// composition installs, against the hand-made municipality.
#include "entry/pbf_pipeline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "loads/runners/client_loaders.hpp"
#include "loads/service/manual_queue.hpp"
#include "support/pbf_world.hpp"
#include "support/soon.hpp"

namespace quorvel::testing {
namespace {

class PbfManualLoad : public PbfWebWorld {
protected:
  void SetUp() override { clear_pbf(); }
  void TearDown() override { loads::set_pbf_pipeline(nullptr); }
};

TEST_F(PbfManualLoad, LoadsEveryStageInSmallBatchesAndLeavesEveryControlRowSuccessful) {
  entry::install_pbf_pipeline();
  const loads::ManualClient client = manual_client();
  const long long run = loads::manual_start_execution("pbf_saude", PBF_VIGENCIA, false, "");
  // Batches of one row: every page is full, so every stage also reads one empty page at its end.
  EXPECT_EQ(loads::run_pbf_manual(run, client, PBF_VIGENCIA, 1, true), std::optional<bool>(true));

  const auto rows = db::fetch_all("SELECT etapa, status, rows_processed FROM public.pbf_saude_controle WHERE base = $1 "
                                  "AND vigencia = $2 ORDER BY etapa",
                                  {PBF_BASE, PBF_VIGENCIA});
  ASSERT_EQ(rows.size(), 8u);
  for (const auto& r : rows) EXPECT_EQ(r["status"], "success") << r.dump();
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*)::int AS n FROM public.cd_beneficiario_pec_cidadea WHERE st_acomp = 'SIM'")
                ->at("n"),
            5);
  // A second full load of the same period rewrites the rows in place.
  const long long again = loads::manual_start_execution("pbf_saude", PBF_VIGENCIA, false, "");
  EXPECT_EQ(loads::run_pbf_manual(again, client, PBF_VIGENCIA, 50000, true), std::optional<bool>(true));
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*)::int AS n FROM public.cd_beneficiario_pec_cidadea")->at("n"), 6);
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*)::int AS n FROM public.cd_acomp_cidadao_esus_pbf_cidadea")->at("n"), 7);
}

// A load whose BENEFICIARIO page the PEC holds (a PEC transaction holding
// the Bolsa Família table) while the own database ends the load's sessions,
// the server going on: the stage ends in what happened (the session ended,
// the database answering again, nothing of the page written, the PEC's hold
// of the page), as an indicator page cut alike is told, on the run, its
// client row and the stage's control the PBF page reads; never as an outage.
TEST_F(PbfManualLoad, AStageWhoseOwnSessionTheServerEndedUnderAHeldPageIsToldSo) {
  entry::install_pbf_pipeline();
  const loads::ManualClient client = manual_client();
  const long long run = loads::manual_start_execution("pbf_saude", PBF_VIGENCIA, false, "");
  auto keywords = pec_->keywords();
  auto holder = db::Connection::open(db::Keywords(keywords.begin(), keywords.end()));
  holder->exec("LOCK TABLE public.tb_cidadao_bolsa_familia IN ACCESS EXCLUSIVE MODE");
  std::optional<bool> outcome;
  std::thread load([&] { outcome = loads::run_pbf_manual(run, client, PBF_VIGENCIA, 50000, true); });
  const auto poll = std::chrono::milliseconds(100);
  const bool held = comes_true(
      [&] {
        return pec_->scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                            "AND wait_event_type = 'Lock'") != "0";
      },
      std::chrono::minutes(1), poll);
  const auto held_from = std::chrono::steady_clock::now();
  if (held)
    own_->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
               "AND pid <> pg_backend_pid() AND backend_type = 'client backend'");
  // the PEC lets go a while later: its hold of the page is told
  EXPECT_TRUE(comes_true([&] { return std::chrono::steady_clock::now() - held_from > std::chrono::seconds(3); },
                         std::chrono::minutes(1), poll));
  holder->rollback();
  load.join();
  ASSERT_TRUE(held) << "the BENEFICIARIO page never waited on the PEC's table";
  EXPECT_EQ(outcome, std::optional<bool>(false));
  const std::string told =
      "O banco de dados do Quorvel APS encerrou a conexão da carga \\(sessão encerrada pelo servidor ou conexão "
      "perdida\\) e voltou a responder; nada desta página foi gravado\\. O e-SUS APS segurou a página por [0-9]+ s "
      "antes de responder\\.";
  const auto text = [](const std::string& sql, long long id) {
    const auto row = db::fetch_one(sql, {id});
    return row && row->at("m").is_string() ? row->at("m").get<std::string>() : std::string();
  };
  const std::string on_run =
      text("SELECT status || ' ' || message AS m FROM public.carga_quorvel_execucoes WHERE id_execucao = $1", run);
  const std::string on_client =
      text("SELECT status || ' ' || message AS m FROM public.carga_quorvel_clientes WHERE id_execucao = $1", run);
  EXPECT_TRUE(std::regex_match(on_run, std::regex("error BENEFICIARIO: " + told))) << on_run;
  EXPECT_EQ(on_client, on_run);
  const auto control = db::fetch_one("SELECT status, message FROM public.pbf_saude_controle WHERE base = $1 AND "
                                     "vigencia = $2 AND etapa = 'BENEFICIARIO'",
                                     {PBF_BASE, PBF_VIGENCIA});
  ASSERT_TRUE(control);
  EXPECT_EQ(control->at("status"), "error");
  EXPECT_TRUE(std::regex_match(control->at("message").get<std::string>(), std::regex(told))) << control->dump();
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*)::int AS n FROM public.cd_beneficiario_pec_cidadea")->at("n"), 0);
}

}  // namespace
}  // namespace quorvel::testing
