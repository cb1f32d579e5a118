/*
 * Checks the list of overall indicators, the signature that sums up the update controls of one
 * period, and the cache row that keeps a payload with that signature. The controls are written
 * first because the signature is read from them; it then travels with the payload into the cache
 * and is read back.
 */
#include "indicators/scores/overall_cache.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "indicators/engine/overall_cache.hpp"
#include "indicators/engine/update_control.hpp"
#include "support/engine_world.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;

TEST(OverallCacheWrites, SignatureOfTheOverallReportsAndOneRowPerPeriod) {
  quorvel::testing::ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
  quorvel::testing::EngineWorld world;
  auto conn = db::connect();
  db::Cursor cur(*conn);
  ASSERT_EQ(o::GERAL_INDICADORES().size(), 16u);
  EXPECT_EQ(o::GERAL_INDICADORES()[0].label, "Componente II - Vínculo e Acompanhamento Territorial");
  EXPECT_EQ(o::GERAL_INDICADORES()[0].full_label, "Vínculo e Acompanhamento");
  int total = 0;
  for (const auto& i : o::GERAL_INDICADORES()) total += i.nota_max;
  EXPECT_EQ(total, 40);

  o::set_update_control(cur, world.base, "orvalis_360", "c1_mais_acesso", "Q2.2025", "success", 3, std::nullopt, 7);
  o::set_update_control(cur, world.base, "orvalis_360", "r1_mais_acesso", "Q2.2025", "success");
  // A control of another period, which must stay out of the Q2.2025 signature.
  o::set_update_control(cur, world.base, "orvalis_360", "c2_cuidado_infantil", "Q1.2025", "success");
  const ordered_json sig = o::orvalis_geral_cache_signature(cur, world.base, "Q2.2025", 20000.9);
  // Three keys: c1_mais_acesso, the rule version and the population. The control of r1_mais_acesso
  // has the right period but is not part of the overall signature.
  ASSERT_EQ(sig.size(), 3u) << sig.dump();
  EXPECT_EQ(sig["c1_mais_acesso"]["status"], "success");
  EXPECT_EQ(sig["c1_mais_acesso"]["rows_processed"], 7);
  EXPECT_TRUE(sig["c1_mais_acesso"].contains("last_success_at"));
  EXPECT_EQ(sig["_versao_regra"], "2026-06-19-ibge-unidade-fato");
  // The fraction is cut off, not rounded: 20000.9 gives 20000.
  EXPECT_EQ(sig["_populacao_ibge"], 20000);
  // With no population passed the key is still there, as 0.
  EXPECT_EQ(o::orvalis_geral_cache_signature(cur, world.base, "Q3.2025")["_populacao_ibge"], 0);

  // Both writes have the same base and period, so the second replaces the first and one row
  // remains.
  o::upsert_orvalis_geral_cache(cur, world.base, "Q2.2025", {{"regra_versao", 9}}, sig);
  o::upsert_orvalis_geral_cache(cur, world.base, "Q2.2025", {{"regra_versao", o::GERAL_REGRA_VERSAO}}, sig);
  conn->commit();
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM public.orvalis_360_geral_cache"), "1");
  auto row = o::get_orvalis_geral_cache(cur, world.base, "Q2.2025");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["payload"]["regra_versao"], 10);
  EXPECT_EQ((*row)["assinatura"]["_populacao_ibge"], 20000);
}
