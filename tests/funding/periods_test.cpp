// Quadrimestres, competências and the quality-value table in force.
#include "funding/periods.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace fin = quorvel::funding;
using Json = nlohmann::ordered_json;

namespace {

// Checks how a quadrimestre becomes its first month and a sort key, and how a month selects the
// quality table in force. The two parts meet in the second test, where the first month of a
// quadrimestre is handed on to the table lookup. Input that cannot be read gives an empty month,
// which the lookup answers with the 202601 table.
TEST(FundingPeriods, FirstCompetenciaAndSortKeyOfAQuadrimestre) {
  struct Caso {
    Json quad;
    const char* first;
    const char* key;
  };
  // The first month follows from the quadrimestre's number: Q2 starts in month 05 and Q3 in 09.
  // Case, outer blanks and the separator character do not matter, but the year needs four digits.
  // The key 999999 for unreadable input puts it after every real month.
  const Caso casos[] = {
      {"Q2.2025", "202505", "202505"}, {"  q2.2025\t", "202505", "202505"}, {"Q1X2025", "202501", "202501"},
      {"q3.2024", "202409", "202409"}, {"Q1.25", "", "999999"},            {"Q4.2025", "", "999999"},
      {"Q0.2025", "", "999999"},       {"2025", "", "999999"},              {"", "", "999999"},
      {nullptr, "", "999999"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.quad.dump());
    EXPECT_EQ(fin::competencia_inicial_do_quad(c.quad), c.first);
    EXPECT_EQ(fin::quad_ordem(c.quad), c.key);
  }
  std::vector<std::string> quads{"bad", "Q1.2025", "Q3.2024"};
  std::stable_sort(quads.begin(), quads.end(),
                   [](const auto& a, const auto& b) { return fin::quad_ordem(a) < fin::quad_ordem(b); });
  EXPECT_EQ(quads, (std::vector<std::string>{"Q3.2024", "Q1.2025", "bad"}));
}

TEST(FundingPeriods, QualityTableInForce) {
  // A table holds from its own month until the next one starts: 202507 still falls under 202405,
  // while 202508 and 202512 fall under 202508. A month before the first table, such as 202404,
  // gets that first table.
  const std::pair<Json, const char*> casos[] = {
      {nullptr, "202601"}, {"", "202601"},         {"sem data", "202601"}, {"202404", "202405"},
      {"202507", "202405"}, {"2025-08", "202508"}, {"2025-08-15", "202508"}, {"202512", "202508"},
      {"202601", "202601"}, {"202912", "202601"},  {"08/2025", "202405"},  {"2025", "202405"},
      {202508, "202508"},
  };
  for (const auto& [competencia, desde] : casos) {
    SCOPED_TRACE(competencia.dump());
    EXPECT_EQ(fin::finance_qualidade_vigente(competencia).desde, desde);
  }
  EXPECT_EQ(fin::finance_qualidade_vigente().desde, "202601");
  // The table shown for a quadrimestre is the one in force in its first month.
  const std::pair<const char*, const char*> quads[] = {
      {"Q3.2025", "202508"}, {"Q1.2026", "202601"}, {"Q2.2025", "202405"}, {"Q9.2025", "202601"}};
  // Q9.2025 has no first month, so the empty text falls to the 202601 table.
  for (const auto& [quad, desde] : quads) {
    EXPECT_EQ(fin::finance_qualidade_vigente(fin::competencia_inicial_do_quad(quad)).desde, desde) << quad;
  }
  // The shared record itself, not a copy.
  EXPECT_EQ(&fin::finance_qualidade_vigente("202508"), &fin::FINANCE_QUALIDADE_VIGENCIAS()[1]);
}

}  // namespace
