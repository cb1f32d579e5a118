// The manual PBF load of the load service, with the pipeline the
// composition installs, against the hand-made municipality.
#include "entry/pbf_pipeline.hpp"

#include <gtest/gtest.h>

#include "loads/runners/client_loaders.hpp"
#include "loads/service/manual_queue.hpp"
#include "support/pbf_world.hpp"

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

}  // namespace
}  // namespace quorvel::testing
