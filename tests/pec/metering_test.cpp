// Usage metering: rows per hour, client and module, the usage summary and the switch.
#include "pec/metering.hpp"

#include <gtest/gtest.h>

#include <string>

#include "db/db.hpp"
#include "pec/clock.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "support/pec_connection_fixture.hpp"
#include "support/pg_test.hpp"

namespace esus = quorvel::pec;
namespace db = quorvel::db;
using Registro = esus::Registro;
using quorvel::testing::EsusConexaoDb;

namespace {

TEST_F(EsusConexaoDb, MeteringRowsPerHourClientAndModule) {
  Registro cfg = cliente("medida");
  for (const char* modulo : {"mod_m1", "mod_m1", "mod_m2"}) esus::abrir("medida", cfg, modulo)->close();
  esus::detail::_avancar_relogio(3600.0);
  esus::abrir("medida", cfg, "mod_m1")->close();

  // An old row of any process is deleted by the write.
  own->exec("INSERT INTO public.esus_conexao_medicao (janela, base, modulo, processo, emprestimos) "
            "VALUES (NOW() - interval '40 days', '_velha', 'x', 'outro', 1)");
  // A failed write keeps every count for the next one.
  own->exec("ALTER TABLE public.esus_conexao_medicao RENAME TO esus_conexao_medicao_x");
  EXPECT_ANY_THROW(esus::gravar_medicoes());
  own->exec("ALTER TABLE public.esus_conexao_medicao_x RENAME TO esus_conexao_medicao");
  EXPECT_EQ(esus::gravar_medicoes(), 3);
  EXPECT_EQ(esus::gravar_medicoes(), 0);

  auto rows = db::fetch_all(
      "SELECT base, modulo, processo, emprestimos, reusos, aberturas, EXTRACT(EPOCH FROM janela)::BIGINT AS janela "
      "FROM public.esus_conexao_medicao ORDER BY janela, modulo");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["modulo"], "mod_m1");
  EXPECT_EQ(rows[0]["emprestimos"], 2.0);
  EXPECT_EQ(rows[0]["reusos"], 1.0);
  EXPECT_EQ(rows[1]["modulo"], "mod_m2");
  EXPECT_EQ(rows[2]["modulo"], "mod_m1");
  EXPECT_EQ(rows[2]["janela"].get<long long>() - rows[0]["janela"].get<long long>(), 3600);
  EXPECT_EQ(rows[0]["janela"].get<long long>() % 3600, 0);
  EXPECT_EQ(rows[0]["processo"], esus::processo());

  auto r = esus::resumo(7, std::string("medida"));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["base"], "_medida");
  EXPECT_EQ(r[0]["emprestimos"], 3);
  EXPECT_EQ(r[0]["reusos"], 1);
  EXPECT_DOUBLE_EQ(r[0]["reuso_pct"].get<double>(), 33.3);
  EXPECT_DOUBLE_EQ(r[1]["reuso_pct"].get<double>(), 0.0);

  // Metering switched off: nothing is recorded.
  quorvel::testing::ScopedEnv off("QUORVEL_V2_ESUS_MEDICAO", " OFF ");
  EXPECT_FALSE(esus::medicao_ativa());
  esus::abrir("medida", cfg, "mod_m1")->close();
  EXPECT_EQ(esus::gravar_medicoes(), 0);
}

// Places refused before any borrow are counted apart from the borrows the
// pool refused: the client's queue and the server's share each their own.
TEST_F(EsusConexaoDb, RefusedPlacesAreCountedApartFromPoolRefusals) {
  (void)esus::gravar_medicoes();
  const esus::detail::LimitesFixos modulos(esus::LimitesDaFila{1, 1});
  const esus::detail::LimitesDoProcessoFixos processo(esus::LimitesDoProcesso{2, 2, 0, 1, 1, 1});
  const esus::LugarNaFila ana("recusas", "mod_r", "ana");
  EXPECT_THROW(esus::LugarNaFila("recusas", "mod_r", "bia"), esus::EsusOcupado);    // the client's queue
  EXPECT_THROW(esus::LugarNaFila("recusas", "mod_r", "ana"), esus::EsusOcupado);    // and again
  const esus::LugarNaFila outro("outra", "mod_r", "caio");                          // 2 of 2 places
  EXPECT_THROW(esus::LugarNaFila("recusas", "mod_s", "davi"), esus::EsusOcupado);   // the server's share
  EXPECT_EQ(esus::gravar_medicoes(), 2);  // one row per module
  auto r = esus::resumo(7, std::string("recusas"));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["modulo"], "mod_r");
  EXPECT_EQ(r[0]["recusas_fila"], 2);
  EXPECT_EQ(r[0]["recusas_servidor"], 0);
  EXPECT_EQ(r[0]["recusas_pool"], 0);
  EXPECT_EQ(r[1]["modulo"], "mod_s");
  EXPECT_EQ(r[1]["recusas_fila"], 0);
  EXPECT_EQ(r[1]["recusas_servidor"], 1);
  EXPECT_EQ(r[1]["recusas_pool"], 0);
}

}  // namespace
