// The manual production load of the load service with the store the
// composition installs: every fact sheet of a hand-made PEC year, counts
// added exactly once across two loads, and a second load of a busy client
// refused.
#include "entry/production_store.hpp"

#include <gtest/gtest.h>

#include "analytics/schema.hpp"
#include "loads/runners/client_loaders.hpp"
#include "loads/service/manual_queue.hpp"
#include "loads/tracking/schema.hpp"
#include "support/synthetic_analytics.hpp"

namespace quorvel::testing {
namespace {

long long total_records() {
  const auto r = db::fetch_one("SELECT COALESCE(SUM(qt_registro), 0)::int AS n FROM producao_resumo_agregado "
                               "WHERE base = 'prodload' AND ano = 2025");
  return r->at("n").get<long long>();
}

TEST(ProductionManualLoad, EveryFactSheetOnceAndCountsAddedExactlyOnce) {
  AnalyticsWorld world("_prodload", "3550308");
  {
    db::SchemaMigrationScope scope;
    analytics::_ensure_producao_tables();
    loads::_ensure_quorvel_tables();
  }
  world.pec_exec(R"SQL(
INSERT INTO tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade, co_situacao_localidade, co_ibge,
  no_localidade_filtro) VALUES (1, 35, '1', 'Cidade', 1, 1, '3550308', 'cidade');
INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes, co_localidade_endereco) VALUES (1, '0000001', 1);
INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude) VALUES (1, '0000001', 'UBS Centro');
INSERT INTO tb_dim_tempo (co_seq_dim_tempo, dt_registro) VALUES (20250305, '2025-03-05');
INSERT INTO tb_fat_visita_domiciliar (co_seq_fat_visita_domiciliar, co_dim_tempo, co_dim_unidade_saude)
  SELECT g, 20250305, 1 FROM generate_series(1, 5) g;
INSERT INTO tb_fat_vacinacao (co_seq_fat_vacinacao, co_dim_tempo, co_dim_unidade_saude, ds_filtro_imunobiologico)
  VALUES (1, 20250305, 1, '|33|'), (2, 20250305, 1, '|33|42|');
)SQL");
  entry::install_production_store();
  loads::ManualClient client;
  client.id_cliente = 1;
  client.base = "prodload";
  client.nome = "Cidade";
  client.co_ibge = "3550308";
  client.ativo = true;
  // Batches of two rows: the visits take three batches.
  const long long run = loads::manual_start_execution("producao", "2025", false, "");
  EXPECT_EQ(loads::run_producao_manual(run, client, 2025, 2, true), std::optional<bool>(true));
  EXPECT_EQ(total_records(), 7);
  EXPECT_EQ(db::fetch_one("SELECT qt_procedimentos_realizados AS n FROM producao_resumo_agregado WHERE ficha = 'FV'")
                ->at("n"),
            3);
  const auto controls = db::fetch_all(
      "SELECT ficha, status, rows_processed FROM producao_resumo_controle WHERE base = 'prodload' ORDER BY ficha");
  ASSERT_EQ(controls.size(), 7u);
  for (const auto& c : controls) EXPECT_EQ(c["status"], "success") << c.dump();

  // A second load finds nothing new and adds nothing.
  const long long again = loads::manual_start_execution("producao", "2025", false, "");
  EXPECT_EQ(loads::run_producao_manual(again, client, 2025, 2, true), std::optional<bool>(true));
  EXPECT_EQ(total_records(), 7);

  // Another session holds the client's production lock: the load is refused.
  auto other = loads::ClientLoadLock::try_take(loads::PRODUCAO_LOAD_LOCK_NAMESPACE, "prodload");
  ASSERT_TRUE(other);
  const long long busy = loads::manual_start_execution("producao", "2025", false, "");
  EXPECT_EQ(loads::run_producao_manual(busy, client, 2025, 2, true), std::optional<bool>(false));
  EXPECT_EQ(total_records(), 7);
  loads::set_producao_store(nullptr);
}

}  // namespace
}  // namespace quorvel::testing
