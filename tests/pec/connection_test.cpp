// The synthetic PEC database that the connection layer's tests read.
#include "pec/connection.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/pec_fixture.hpp"

using quorvel::testing::PecDatabase;

namespace {

TEST(PecFixture, GeneratesTheSameMunicipalityForTheSameSeed) {
  PecDatabase a("qpeca"), b("qpecb"), c("qpecc");
  auto ma = a.generate_municipality(6, 11);
  auto mb = b.generate_municipality(6, 11);
  c.generate_municipality(6, 12);
  EXPECT_EQ(ma.units, 6);
  EXPECT_EQ(ma.teams, mb.teams);
  EXPECT_EQ(a.count("tb_unidade_saude"), 6);
  EXPECT_EQ(a.count("tb_equipe"), ma.teams);
  EXPECT_EQ(a.count("tb_prof"), ma.professionals);
  EXPECT_EQ(a.count("tb_lotacao"), ma.allocations);
  EXPECT_EQ(std::stoi(a.scalar("SELECT COUNT(*) FROM tb_lotacao WHERE dt_desativacao_lotacao IS NULL")),
            ma.active_allocations);
  EXPECT_EQ(std::stoi(a.scalar("SELECT COUNT(*) FROM tb_equipe WHERE st_ativo = 1")), ma.active_teams);
  // Every allocation points at an existing professional, team and the team's unit.
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM tb_lotacao l LEFT JOIN tb_prof p ON p.co_seq_prof = l.co_prof "
                     "LEFT JOIN tb_equipe e ON e.co_seq_equipe = l.co_equipe "
                     "WHERE p.co_seq_prof IS NULL OR e.co_unidade_saude IS DISTINCT FROM l.co_unidade_saude"),
            "0");
  const std::string digest =
      "SELECT md5(string_agg(t::text, '|' ORDER BY t::text)) FROM (SELECT * FROM tb_prof UNION ALL "
      "SELECT co_ator_papel, co_cbo, NULL, co_prof::text, co_unidade_saude::text, NULL, dt_desativacao_lotacao::text "
      "FROM tb_lotacao) t";
  EXPECT_EQ(a.scalar(digest), b.scalar(digest));
  EXPECT_NE(a.scalar(digest), c.scalar(digest));
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM tb_prof WHERE length(nu_cpf) <> 11 OR length(nu_cns) <> 15"), "0");
}

}  // namespace
