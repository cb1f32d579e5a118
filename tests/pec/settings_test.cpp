// The PEC pool settings read through their 30-second cache.
#include "pec/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pec/clock.hpp"
#include "settings/store.hpp"
#include "support/pec_connection_fixture.hpp"

namespace esus = quorvel::pec;
using quorvel::testing::EsusConexaoDb;

namespace {

TEST_F(EsusConexaoDb, SettingsAreReadWithBoundsAndFallbacks) {
  struct Inteiro {
    const char* valor;
    int esperado;
  };
  // A number past the 64-bit range is still a number: held at the nearer bound.
  for (auto c : std::vector<Inteiro>{{"0", 1}, {"-5", 1}, {"65", 64}, {"1000000", 64}, {"99999999999999999999", 64},
                                     {"-99999999999999999999", 1}, {" 12 ", 12}, {"8.5", 6}, {"abc", 6}}) {
    setting("esus_max_conexoes_cliente", c.valor);
    EXPECT_EQ(esus::limite_por_cliente(), c.esperado) << c.valor;
  }
  struct Chave {
    const char* valor;
    bool ligado;
  };
  for (auto c : std::vector<Chave>{{" OFF ", false}, {"Não", false}, {"NÃO", false}, {"0", false}, {"no", true}, {"2", true}, {"yes", true}}) {
    setting("esus_pool_ativo", c.valor);
    EXPECT_EQ(esus::pool_ativo(), c.ligado) << c.valor;
  }
  setting("esus_espera_pool_s", "1.5");
  EXPECT_DOUBLE_EQ(esus::espera_pool_s(), 1.5);
  setting("esus_espera_pool_s", "depressa");
  EXPECT_DOUBLE_EQ(esus::espera_pool_s(), esus::ESPERA_MAXIMA_S);

  // The cache keeps a value for 30 s from the moment its read began.
  setting("esus_max_conexoes_cliente", "7");
  EXPECT_EQ(esus::limite_por_cliente(), 7);
  quorvel::settings::set_config_value("esus_max_conexoes_cliente", "9");
  esus::detail::_avancar_relogio(29.0);
  EXPECT_EQ(esus::limite_por_cliente(), 7);
  esus::detail::_avancar_relogio(1.0);
  EXPECT_EQ(esus::limite_por_cliente(), 9);
}

}  // namespace
