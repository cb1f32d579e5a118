// The synthetic PEC database that the connection layer's tests read.
#include "pec/connection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/pec_fixture.hpp"
#include "support/pec_schema.hpp"

using quorvel::testing::PecDatabase;
using quorvel::testing::PecTables;

namespace {

TEST(PecFixture, GeneratesTheSameMunicipalityForTheSameSeed) {
  // The first two databases get the same size and seed, the third only another seed, so a
  // difference in c can come from nothing but the seed.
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
  // The totals the generator returns are checked against the rows themselves, because other tests
  // use those totals as expected values.
  EXPECT_EQ(std::stoi(a.scalar("SELECT COUNT(*) FROM tb_lotacao WHERE dt_desativacao_lotacao IS NULL")),
            ma.active_allocations);
  EXPECT_EQ(std::stoi(a.scalar("SELECT COUNT(*) FROM tb_equipe WHERE st_ativo = 1")), ma.active_teams);
  // Every allocation points at an existing professional, and one with a team at the team's unit.
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM tb_lotacao l LEFT JOIN tb_prof p ON p.co_seq_prof = l.co_prof "
                     "LEFT JOIN tb_equipe e ON e.co_seq_equipe = l.co_equipe "
                     "WHERE p.co_seq_prof IS NULL OR (l.co_equipe IS NOT NULL "
                     "AND e.co_unidade_saude IS DISTINCT FROM l.co_unidade_saude)"),
            "0");
  // One hash over the rows of five tables. Each row is cast to text and the texts are sorted
  // inside string_agg, so the order in which the server returns rows cannot change the digest.
  // UNION ALL keeps duplicates, so a repeated row still counts.
  const std::string digest =
      "SELECT md5(string_agg(t, '|' ORDER BY t)) FROM (SELECT p::text AS t FROM tb_prof p UNION ALL "
      "SELECT l::text FROM tb_lotacao l UNION ALL SELECT e::text FROM tb_equipe e UNION ALL "
      "SELECT u::text FROM tb_unidade_saude u UNION ALL SELECT r::text FROM tb_ator_papel r) x";
  EXPECT_EQ(a.scalar(digest), b.scalar(digest));
  EXPECT_NE(a.scalar(digest), c.scalar(digest));
  // The length of a NULL is NULL, so professionals without a CPF or CNS do not count as having a
  // wrong length on that column.
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM tb_prof WHERE length(nu_cpf) <> 11 OR length(nu_cns) <> 15"), "0");
}

// The fixture is the reference's DDL with its foreign keys: rows that a real
// PEC would refuse are refused here too.
TEST(PecFixture, TablesCarryTheReferenceKeysAndRefuseImpossibleRows) {
  PecDatabase whole("qpecref", PecTables::whole_reference);
  const auto tables = quorvel::testing::pec_reference_tables();
  // Counts the occurrences of a phrase in the DDL text. The search restarts one character after
  // each match, so overlapping matches would count too, but "ADD FOREIGN KEY" cannot overlap
  // itself.
  const auto count_of = [](const std::string& ddl, const std::string& what) {
    long long n = 0;
    for (auto at = ddl.find(what); at != std::string::npos; at = ddl.find(what, at + 1)) ++n;
    return n;
  };
  // The expected number of foreign keys is read from the DDL text instead of being written here,
  // so the check follows the reference when its keys change.
  const std::string all = quorvel::testing::pec_reference_ddl({}, true);
  EXPECT_EQ(whole.scalar("SELECT COUNT(*) FROM pg_tables WHERE schemaname = 'public'"), std::to_string(tables.size()));
  EXPECT_EQ(whole.scalar("SELECT COUNT(*) FROM pg_constraint WHERE contype = 'f'"),
            std::to_string(count_of(all, "ADD FOREIGN KEY")));

  PecDatabase pec("qpecfk");
  // The default fixture holds only part of the reference, so its keys are counted in the DDL
  // generated for just those tables.
  const std::string own = quorvel::testing::pec_reference_ddl(quorvel::testing::pec_fixture_tables(), true);
  EXPECT_EQ(pec.scalar("SELECT COUNT(*) FROM pg_constraint WHERE contype = 'f'"),
            std::to_string(count_of(own, "ADD FOREIGN KEY")));
  EXPECT_EQ(pec.scalar("SELECT COUNT(*) FROM pg_tables WHERE schemaname = 'public'"), "7");
  // None of the columns the real PEC lacks.
  EXPECT_EQ(pec.scalar("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = 'public' AND"
                       " (table_name, column_name) IN (('tb_equipe', 'co_equipe_ref'), ('tb_equipe', 'no_equipe_ref'),"
                       " ('tb_tipo_equipe', 'tp_equipe'), ('tb_cbo', 'nu_cbo'))"),
            "0");
  // Parent rows for the cases below. With unit 1 and professional 1 in place, a refused row that
  // points at them fails for the reason it names and not for a missing parent.
  pec.exec("INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes) VALUES (1, '0012345');"
           "INSERT INTO tb_prof (co_seq_prof, nu_cpf) VALUES (1, '12345678909')");
  struct Case {
    const char* what;
    const char* sql;
  };
  // Each row breaks one rule. The formatted CPF, for example, has 14 characters where the plain
  // one inserted above has 11, and unit 99 was never inserted.
  const std::vector<Case> refused = {
      {"CPF wider than the column", "INSERT INTO tb_prof (co_seq_prof, nu_cpf) VALUES (2, '123.456.789-09')"},
      {"allocation without a unit", "INSERT INTO tb_lotacao (co_ator_papel, co_cbo, co_prof) VALUES (1, 1, 1)"},
      {"allocation at a unit that does not exist",
       "INSERT INTO tb_lotacao (co_ator_papel, co_cbo, co_prof, co_unidade_saude) VALUES (1, 1, 1, 99)"},
      {"team of an unknown type",
       "INSERT INTO tb_equipe (co_seq_equipe, st_ativo, co_unidade_saude, tp_equipe) VALUES (1, 1, 1, 99)"},
      {"team without its active flag", "INSERT INTO tb_equipe (co_seq_equipe, co_unidade_saude) VALUES (1, 1)"},
      {"team type without its federal code",
       "INSERT INTO tb_tipo_equipe (co_seq_tipo_equipe, sg_tipo_equipe, no_tipo_equipe) VALUES (99, 'X', 'X')"},
  };
  for (const auto& c : refused) EXPECT_THROW(pec.exec(c.sql), std::exception) << c.what;
  // Counterpart of the two refused allocations: the same values with unit 1 are accepted, which
  // shows that the unit alone caused those refusals.
  EXPECT_NO_THROW(
      pec.exec("INSERT INTO tb_lotacao (co_ator_papel, co_cbo, co_prof, co_unidade_saude) VALUES (1, 1, 1, 1)"));
}

// A generated municipality holds every shape of row the readers meet in a real PEC.
TEST(PecFixture, GeneratedMunicipalityHasTheVarietyOfARealPec) {
  PecDatabase pec("qpecvar");
  const auto m = pec.generate_municipality(30, 7);
  // expected is either a total reported by the generator, an exact 0 for shapes that must not
  // occur, or -1 where the generator's total is not used and one row is enough.
  struct Case {
    const char* what;
    std::string sql;
    long long expected;  // -1: at least one row
  };
  // Some queries need care when changed. A CPF held by three professionals adds 2 to the repeated
  // ones, and COALESCE covers the sum over no groups, which is NULL. The CNS check weights the
  // digits from 15 down to 1 and wants a sum divisible by 11. IS DISTINCT FROM also catches an
  // allocation whose role is missing, since a plain <> against NULL would not count it.
  const std::vector<Case> cases = {
      {"allocations without a team", "SELECT COUNT(*) FROM tb_lotacao WHERE co_equipe IS NULL",
       m.allocations_without_team},
      {"professionals without CPF", "SELECT COUNT(*) FROM tb_prof WHERE nu_cpf IS NULL", m.professionals_without_cpf},
      {"professionals sharing a CPF",
       "SELECT COALESCE(SUM(n - 1), 0) FROM (SELECT COUNT(*) AS n FROM tb_prof WHERE nu_cpf IS NOT NULL"
       " GROUP BY nu_cpf) c",
       m.repeated_cpfs},
      {"teams typed outside the federal catalogue",
       "SELECT COUNT(*) FROM tb_equipe e JOIN tb_tipo_equipe t ON t.co_seq_tipo_equipe = e.tp_equipe"
       " WHERE t.nu_ms NOT IN ('70', '71', '72', '73', '74', '76')",
       m.teams_outside_catalogue},
      {"inactive units", "SELECT COUNT(*) FROM tb_unidade_saude WHERE st_ativo = 0", m.inactive_units},
      {"active teams in inactive units",
       "SELECT COUNT(*) FROM tb_equipe e JOIN tb_unidade_saude u ON u.co_seq_unidade_saude = e.co_unidade_saude"
       " WHERE u.st_ativo = 0 AND e.st_ativo = 1",
       0},
      {"CNES with leading zeros", "SELECT COUNT(*) FROM tb_unidade_saude WHERE nu_cnes LIKE '0%'", -1},
      {"CNES not of 7 digits", "SELECT COUNT(*) FROM tb_unidade_saude WHERE nu_cnes !~ '^[0-9]{7}$'", 0},
      {"INE with leading zeros", "SELECT COUNT(*) FROM tb_equipe WHERE nu_ine LIKE '0%'", -1},
      {"INE not of 10 digits", "SELECT COUNT(*) FROM tb_equipe WHERE nu_ine !~ '^[0-9]{10}$'", 0},
      {"accented names", "SELECT COUNT(*) FROM tb_prof WHERE no_civil_profissional ~ '[ÁÉÍÓÚÂÊÔÃÕÇ]'", -1},
      {"definitive CNS", "SELECT COUNT(*) FROM tb_prof WHERE nu_cns ~ '^[12]'", -1},
      {"provisional CNS", "SELECT COUNT(*) FROM tb_prof WHERE nu_cns ~ '^[789]'", -1},
      {"CNS failing the weighted check",
       "SELECT COUNT(*) FROM tb_prof WHERE nu_cns IS NOT NULL AND (SELECT SUM(substr(nu_cns, i, 1)::int * (16 - i))"
       " FROM generate_series(1, 15) i) % 11 <> 0",
       0},
      {"allocations without their actor role",
       "SELECT COUNT(*) FROM tb_lotacao l LEFT JOIN tb_ator_papel r ON r.co_seq_ator_papel = l.co_ator_papel"
       " WHERE r.co_prof IS DISTINCT FROM l.co_prof",
       0},
      {"actor roles", "SELECT COUNT(*) FROM tb_ator_papel", m.allocations},
  };
  for (const auto& c : cases) {
    const long long n = std::stoll(pec.scalar(c.sql));
    // Only a negative expected relaxes the check; 0 still demands that no row matches.
    if (c.expected < 0) EXPECT_GT(n, 0) << c.what;
    else EXPECT_EQ(n, c.expected) << c.what;
  }
  // The equalities above would also hold at 0 = 0, with the shape absent from both the tables and
  // the totals. These totals must therefore be positive, which depends on the size 30 and seed 7
  // chosen above: other arguments may produce no row of some shape.
  const std::vector<std::pair<const char*, int>> present = {
      {"allocations without a team", m.allocations_without_team}, {"professionals without CPF", m.professionals_without_cpf},
      {"repeated CPFs", m.repeated_cpfs}, {"teams outside the catalogue", m.teams_outside_catalogue},
      {"inactive units", m.inactive_units}};
  for (const auto& [what, n] : present) EXPECT_GT(n, 0) << what;
}

}  // namespace
