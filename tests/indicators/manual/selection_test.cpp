/*
 * Checks the pure functions that turn a manual request into a plan: which reports a choice runs,
 * which panel and label they get, and what page size and timeout apply. No server or database is
 * involved. The selection comes first, and its list is then the input for the labels, the
 * full-load check and the paging.
 */
#include <gtest/gtest.h>

#include "indicators/engine/catalogue.hpp"
#include "indicators/manual/request.hpp"
#include "indicators/manual/worker.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;
using V = std::vector<std::string>;

TEST(ManualSelection, ExpandsEachChoice) {
  // Spaces around the choice and its capitals are ignored.
  EXPECT_EQ(o::manual_report_selection(" Todos "), o::MANUAL_ORVALIS_REPORTS());
  EXPECT_EQ(o::manual_report_selection("RESUMO_FISCAL"), V{"fiscal"});
  // Choosing a main report brings its companions along, in the order they run, while choosing a
  // companion runs that one alone. c6_pessoa_idosa has none to bring.
  EXPECT_EQ(o::manual_report_selection("c2_cuidado_infantil"),
            (V{"c2_cuidado_infantil", "c2_acompanhamento_integral", "r2_cuidado_infantil", "r2_acompanhamento_integral"}));
  EXPECT_EQ(o::manual_report_selection("c2_acompanhamento_integral"), V{"c2_acompanhamento_integral"});
  EXPECT_EQ(o::manual_report_selection("c7_prevencao_cancer"), (V{"c7_prevencao_cancer", "r6_prevencao_cancer"}));
  EXPECT_EQ(o::manual_report_selection("p2_gestacao"), (V{"p2_gestacao", "p2_acompanhamento_integral"}));
  EXPECT_EQ(o::manual_report_selection("c6_pessoa_idosa"), V{"c6_pessoa_idosa"});
  // geral is refused although it has a panel of its own below: the overall dashboard cannot be
  // chosen by hand.
  for (const ordered_json& bad : {ordered_json("geral"), ordered_json(""), ordered_json(nullptr), ordered_json("c9")})
    EXPECT_THROW(o::manual_report_selection(bad), o::InvalidManualChoice) << bad.dump();
  EXPECT_EQ(o::painel_por_report("cad_acomp"), "orvalis_360");
  EXPECT_EQ(o::painel_por_report("geral"), "orvalis_360");
  // Unknown names fall to the second panel, and the comparison heeds capitals: "CAD_ACOMP" is not
  // cad_acomp.
  for (const char* r : {"fiscal", "Resumo", "C1", "CAD_ACOMP"}) EXPECT_EQ(o::painel_por_report(r), "tarnel_360") << r;
}

TEST(ManualSelection, GroupLabelsAndFullLoads) {
  EXPECT_EQ(o::manual_report_group_label({"fiscal"}), "Tarnel 360");
  EXPECT_EQ(o::manual_report_group_label(o::MANUAL_ORVALIS_REPORTS()), "Todos os indicadores");
  // The same 38 reports in another order are still a full load, but they lose the label for all
  // indicators, which needs the catalogue's order.
  V reversed(o::MANUAL_ORVALIS_REPORTS().rbegin(), o::MANUAL_ORVALIS_REPORTS().rend());
  EXPECT_EQ(o::manual_report_group_label(reversed), "38 indicadores");
  EXPECT_TRUE(o::is_full_load_selection(reversed));
  EXPECT_FALSE(o::is_full_load_selection({"cad_acomp"}));
  EXPECT_EQ(o::manual_report_group_label({"c1_mais_acesso", "r1_mais_acesso"}), "C1 e R1");
  EXPECT_EQ(o::manual_report_group_label(o::manual_report_selection("c3_gestacao_puerperio")),
            "C3 e R3 com acompanhamento integral");
  // Four names that form no known family are only counted. A single name without a label stands
  // for itself, and an empty list gives empty text.
  EXPECT_EQ(o::manual_report_group_label({"a", "b", "c", "d"}), "4 indicadores");
  EXPECT_EQ(o::manual_report_group_label({}), "");
  EXPECT_EQ(o::manual_report_group_label({"sem_rotulo"}), "sem_rotulo");
  const std::string id = o::new_generation_id();
  ASSERT_EQ(id.size(), 36u);
  // In a UUID's text form index 14 follows 8 digits, a hyphen, 4 digits and a hyphen; it holds the
  // version, here 4.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, o::new_generation_id());
}

// The page size and the timeout of a manual generation: 0 or below (or
// nothing) gives the default, the page size at most 100000 and the timeout
// within 30 and 3600 seconds; a text that is not a number is refused. The
// choice "c1_mais_acesso" runs C1 and R1, whose own sizes are 20000 and 50000.
TEST(ManualSelection, PageSizesAndTimeoutOfARequest) {
  const V reports = o::manual_report_selection("c1_mais_acesso");
  ASSERT_EQ(reports, (V{"c1_mais_acesso", "r1_mais_acesso"}));
  const std::map<std::string, long long> defaults = {{"c1_mais_acesso", 20000}, {"r1_mais_acesso", 50000}};
  // A limit given in the request replaces the own size of each report, so both get the same
  // number.
  auto both = [](long long n) { return std::map<std::string, long long>{{"c1_mais_acesso", n}, {"r1_mais_acesso", n}}; };
  // The large values guard the conversion to 64 bits: 18446744073709551615 would turn into -1 if
  // merely cast to a signed type and give the defaults, but it has to be held at 100000. An
  // exponent is accepted in a JSON number, 2.5e3 giving 2500, though not in a text.
  struct LimitCase {
    ordered_json limit;
    std::map<std::string, long long> expected;
  } limits[] = {
      {nullptr, defaults},
      {"", defaults},
      {"  ", defaults},
      {false, defaults},
      {-1, defaults},
      {"-1", defaults},
      {0, defaults},
      {"0", defaults},
      {-2.0, defaults},
      {"-0.0", defaults},
      {ordered_json::parse("-100000000000000000000"), defaults},
      {2500, both(2500)},
      {" 2500 ", both(2500)},
      {"+2500", both(2500)},
      {2500.0, both(2500)},
      {"2500.0", both(2500)},
      {" 2500.00 ", both(2500)},
      {ordered_json::parse("2.5e3"), both(2500)},
      {1e300, both(100000)},
      {150000, both(100000)},
      {ordered_json::parse("100000000000000000000"), both(100000)},
      {ordered_json::parse("18446744073709551615"), both(100000)},
      {"100000000000000000000", both(100000)},
  };
  for (const auto& c : limits) {
    // Only the limit is given, so the timeout must stay at the default passed in, 1800.
    const auto paging = o::manual_paging({{"limit", c.limit}}, reports, 1800);
    EXPECT_EQ(paging.limits, c.expected) << c.limit.dump();
    EXPECT_EQ(paging.timeout, 1800) << c.limit.dump();
  }
  // Zero and below mean the default, not the lower bound: "-30" gives 1800, while 10 is raised to
  // 30 and 99999 is cut to 3600.
  struct TimeoutCase {
    ordered_json timeout;
    long long expected;
  } timeouts[] = {
      {nullptr, 1800}, {0, 1800},    {-1, 1800},    {"-30", 1800}, {10, 30},  {"12", 30},
      {45.0, 45},      {"120", 120}, {99999, 3600}, {false, 1800}, {"", 1800}, {"  ", 1800},
  };
  for (const auto& c : timeouts) {
    const auto paging = o::manual_paging({{"timeout", c.timeout}}, reports, 1800);
    EXPECT_EQ(paging.timeout, c.expected) << c.timeout.dump();
    EXPECT_EQ(paging.limits, defaults) << c.timeout.dump();
  }
  // Not a whole number: a fraction (a page of 1.5 rows would run one row a
  // page), a boolean true, an exponent or decimal-comma text, a list.
  for (const ordered_json& bad :
       {ordered_json("x"), ordered_json("10 linhas"), ordered_json("1,5"), ordered_json("1e3"), ordered_json("."),
        ordered_json("-"), ordered_json::array({1}), ordered_json("1.5"), ordered_json(1.9), ordered_json(1.5),
        ordered_json(-2.5), ordered_json("0.5"), ordered_json(".0"), ordered_json("10."), ordered_json("2500.9"),
        ordered_json(true), ordered_json("true")}) {
    // A fraction is refused even below zero, so -2.5 does not count as a request for the default.
    // ".0" and "10." fail because digits are needed on both sides of the point. Only
    // std::invalid_argument is caught; an exception of another type fails the test.
    try {
      o::manual_paging({{"limit", bad}}, reports, 1800);
      ADD_FAILURE() << "limit " << bad.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Limite inválido: informe o número de linhas por página.") << bad.dump();
    }
    try {
      o::manual_paging({{"timeout", bad}}, reports, 1800);
      ADD_FAILURE() << "timeout " << bad.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Tempo limite inválido: informe o número de segundos.") << bad.dump();
    }
  }
}
