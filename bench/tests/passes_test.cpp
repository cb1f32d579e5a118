// A benchmark's own database goes with no background pass left to write into
// it: the PEC pools' maintenance pass, which writes the connection
// measurements there, has ended by the time the database and its
// configuration are gone.
#include <memory>

#include <gtest/gtest.h>

#include "bench_support.hpp"
#include "pec/pool.hpp"
#include "support/own_db.hpp"

namespace {

namespace esus = quorvel::pec;

// 2: the pass never ran; 3: it still runs once the own database is gone.
int body_with_a_pass(int, char**) {
  auto own = std::make_unique<quorvel::testing::OwnDatabase>("qpassadas");
  esus::_garantir_flush();
  if (!esus::detail::_manutencao_ativa()) return 2;
  own.reset();
  return esus::detail::_manutencao_ativa() ? 3 : 0;
}

TEST(BenchmarkPasses, ThePecPoolsPassHasEndedOnceTheOwnDatabaseIsGone) {
  static char name[] = "bench_passadas";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(bench_support::guarded_main(1, argv, body_with_a_pass), 0);
}

}  // namespace
