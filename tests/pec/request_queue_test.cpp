// The places of a client's queue of PEC sessions: the bounds of each module,
// and who is refused at once once a client or a user holds all of theirs.
#include "pec/request_queue.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pec/pool.hpp"

namespace esus = quorvel::pec;

namespace {

// No usage counters (and no maintenance thread writing them) in these tests.
class RequestQueue : public ::testing::Test {
protected:
  void SetUp() override { setenv("QUORVEL_V2_ESUS_MEDICAO", "off", 1); }
  void TearDown() override {
    esus::detail::_definir_limites_da_fila(std::nullopt);
    unsetenv("QUORVEL_V2_ESUS_MEDICAO");
  }
};

// Twice the module's sessions per client (the borrowers and as many
// waiting), one more than its sessions per user.
TEST_F(RequestQueue, BoundsFollowTheModulesSessions) {
  const struct {
    const char* modulo;
    int por_cliente, por_usuario;
  } cases[] = {
      {"inteligencia_aps", 4, 3},  // 2 sessions
      {"busca_ativa", 4, 3},       // 2 sessions
      {"real_time", 6, 4},         // the default 3 sessions
  };
  for (const auto& c : cases) {
    const auto l = esus::limites_da_fila(c.modulo);
    EXPECT_EQ(l.por_cliente, c.por_cliente) << c.modulo;
    EXPECT_EQ(l.por_usuario, c.por_usuario) << c.modulo;
  }
}

// With 2 places per client and 1 per user, one request after another: who
// gets a place and who is refused, and what each client and user then holds.
TEST_F(RequestQueue, AFullClientOrUserIsRefusedAtOnce) {
  esus::detail::_definir_limites_da_fila(esus::LimitesDaFila{2, 1});
  std::map<std::string, std::unique_ptr<esus::LugarNaFila>> held;
  struct Step {
    const char* name;  // the place's name in `held`
    const char* base;
    const char* modulo;
    const char* usuario;
    bool admitted;
  };
  const std::vector<Step> steps = {
      {"ana", "cidadea", "inteligencia_aps", "ana", true},
      {"ana2", "_cidadea", "inteligencia_aps", "ana", false},  // the same client under its suffix, ana's one place
      {"ana_busca", "cidadea", "busca_ativa", "ana", true},    // another module has a queue of its own
      {"bia", "cidadea", "inteligencia_aps", "bia", true},     // the client's second place
      {"caio", "cidadea", "inteligencia_aps", "caio", false},  // the client is full
      {"anonimo", "cidadea", "inteligencia_aps", "", false},   // no user: the client's bound still holds
      {"caio_b", "cidadeb", "inteligencia_aps", "caio", true},  // another client is served
  };
  for (const auto& s : steps) {
    try {
      held[s.name] = std::make_unique<esus::LugarNaFila>(s.base, s.modulo, s.usuario);
      EXPECT_TRUE(s.admitted) << s.name;
    } catch (const esus::EsusOcupado& e) {
      EXPECT_FALSE(s.admitted) << s.name;
      EXPECT_EQ(e.what(), std::string(esus::MENSAGEM_OCUPADO));
      EXPECT_EQ(e.status(), 503);
    }
  }
  EXPECT_EQ(esus::detail::_lugares_do_cliente("cidadea", "inteligencia_aps"), 2);
  EXPECT_EQ(esus::detail::_lugares_do_cliente("cidadea", "busca_ativa"), 1);
  EXPECT_EQ(esus::detail::_lugares_do_cliente("cidadeb", "inteligencia_aps"), 1);
  EXPECT_EQ(esus::detail::_lugares_do_usuario("caio", "inteligencia_aps"), 1);

  // A place given back is free again: caio now fits in cidadea, though not
  // twice (his place in cidadeb is his one place).
  held.erase("ana");
  EXPECT_EQ(esus::detail::_lugares_do_usuario("ana", "inteligencia_aps"), 0);
  EXPECT_THROW(esus::LugarNaFila("cidadea", "inteligencia_aps", "caio"), esus::EsusOcupado);
  held.erase("caio_b");
  { const esus::LugarNaFila caio("cidadea", "inteligencia_aps", "caio"); }
  held.clear();
  EXPECT_EQ(esus::detail::_lugares_do_cliente("cidadea", "inteligencia_aps"), 0);
  EXPECT_EQ(esus::detail::_lugares_do_cliente("cidadea", "busca_ativa"), 0);
}

}  // namespace
