/*
 * Checks the period rules that can be worked out without a database: validation, labels, sort
 * keys, defaults by date, selector lists and date ranges. A quadrimestre is four months written
 * like Q1.2026, and a vigência is half a year written like 202601. Functions that need today's
 * date take it as an argument or, without one, read the installed clock. That clock is shared by
 * the whole process, so tests that fix it clear it again before they end.
 */
#include "settings/periods.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "period_clock.hpp"

namespace qs = quorvel::settings;
using quorvel::settings::DateTime;
using quorvel::testing::day;
using quorvel::testing::fix_clock;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// --- Rules that need no database ------------------------------------------------

TEST(QuorvelSettingsRules, ValidatorsNormaliseOrRefuse) {
  // The same value goes through both validators, and an empty expectation means that validator
  // refuses it.
  struct Case {
    qs::AnyValue value;
    std::string quad;
    std::string vigencia;
  };
  // The vigência check drops what is not a digit and wants exactly six digits that are not all
  // zero. "Q1.2026" leaves 12026, five digits, and is refused; "Q1.20261" leaves 120261 and
  // passes. The last two digits are not held to 01 or 02, so 202607 passes as well.
  const std::vector<Case> cases = {
      {" q1.2026 ", "Q1.2026", ""},
      {"\xC2\xA0Q3.2027\n", "Q3.2027", ""},  // no-break space and a line break around it
      {"Q4.2026", "", ""},
      {"Q0.2026", "", ""},
      {"Q1.26", "", ""},
      {"Q1-2026", "", ""},
      {"Q1.20261", "", "120261"},  // six digits once the rest is dropped
      {"2026-01", "", "202601"},
      {"2026/02", "", "202602"},
      {202602, "", "202602"},
      {Json(202602), "", "202602"},
      {"202607", "", "202607"},
      {"000000", "", ""},
      {"20261", "", ""},
      {"2026010", "", ""},
      {nullptr, "", ""},
      {Json(), "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qs::valid_quad(c.value), c.quad) << c.value.text();
    EXPECT_EQ(qs::valid_vigencia(c.value), c.vigencia) << c.value.text();
  }
}

TEST(QuorvelSettingsRules, LabelsAndSortKeys) {
  EXPECT_EQ(qs::vigencia_label("202601"), "1ª Vigência 2026");
  EXPECT_EQ(qs::vigencia_label("202602"), "2ª Vigência 2026");
  // An ending other than 01 or 02 can reach the label too, and 05 is shown as the second half.
  EXPECT_EQ(qs::vigencia_label("202605"), "2ª Vigência 2026");
  EXPECT_EQ(qs::vigencia_label(""), "Selecione a vigência");
  EXPECT_EQ(qs::vigencia_label("000000"), "Selecione a vigência");

  // Keys are (year, number) pairs, so the year decides first. Text that does not fit gives (0, 0);
  // lower case is accepted here, but a leading space is not trimmed as the validator does.
  EXPECT_EQ(qs::detail::_quad_sort_key("q1.2026"), std::make_pair(2026, 1));
  EXPECT_EQ(qs::detail::_quad_sort_key(" Q1.2026"), std::make_pair(0, 0));
  EXPECT_EQ(qs::detail::_quad_sort_key("Q4.2026"), std::make_pair(0, 0));
  EXPECT_EQ(qs::detail::_vigencia_sort_key("2026-02"), std::make_pair(2026, 2));
  EXPECT_EQ(qs::detail::_vigencia_sort_key("x"), std::make_pair(0, 0));
}

TEST(QuorvelSettingsRules, DefaultPeriodsFollowTheMonthBoundaries) {
  struct Case {
    int month, day;
    std::string quad, vigencia;
  };
  // The rows sit on both sides of the changes. Quadrimestres turn in May and September, the
  // vigência in July, so Q2 spans both halves: 30 June gives Q2 with 202601 and 1 July gives Q2
  // with 202602.
  for (const auto& c : std::vector<Case>{{1, 1, "Q1.2026", "202601"},
                                         {4, 30, "Q1.2026", "202601"},
                                         {5, 1, "Q2.2026", "202601"},
                                         {6, 30, "Q2.2026", "202601"},
                                         {7, 1, "Q2.2026", "202602"},
                                         {8, 31, "Q2.2026", "202602"},
                                         {9, 1, "Q3.2026", "202602"},
                                         {12, 31, "Q3.2026", "202602"}}) {
    EXPECT_EQ(qs::default_quad(day(2026, c.month, c.day)), c.quad) << c.month << "/" << c.day;
    EXPECT_EQ(qs::default_vigencia(day(2026, c.month, c.day)), c.vigencia) << c.month << "/" << c.day;
  }
  fix_clock(2031, 10, 2);
  EXPECT_EQ(qs::default_quad(), "Q3.2031");
  EXPECT_EQ(qs::default_vigencia(), "203102");
  // An empty function removes the fixed day; left in place, it would decide "today" for later
  // tests in the same process.
  qs::set_clock({});
}

TEST(QuorvelSettingsRules, SelectorYearsRunFrom2026ToTheYearAfterToday) {
  EXPECT_EQ(qs::fixed_quad_values(day(2026, 5, 1)),
            (Strings{"Q1.2026", "Q2.2026", "Q3.2026", "Q1.2027", "Q2.2027", "Q3.2027"}));
  // A day before 2026 does not shorten the list: 2025 still gives 2026 and 2027, the same years as
  // a day in 2026.
  EXPECT_EQ(qs::fixed_vigencia_values(day(2025, 5, 1)), (Strings{"202601", "202602", "202701", "202702"}));
  auto in_2027 = qs::fixed_quad_values(day(2027, 12, 31));
  ASSERT_EQ(in_2027.size(), 9u);
  EXPECT_EQ(in_2027.back(), "Q3.2028");
  EXPECT_EQ(qs::fixed_vigencia_values(day(2027, 1, 1)).back(), "202802");

  fix_clock(2030, 2, 1);
  auto values = qs::fixed_quad_values();
  // 2026 up to 2031 is six years of three quadrimestres, so 18 values.
  EXPECT_EQ(values.size(), 18u);
  EXPECT_EQ(values.front(), "Q1.2026");
  EXPECT_EQ(values.back(), "Q3.2031");
  qs::set_clock({});
}

TEST(QuorvelSettingsRules, QuadPeriodOfValidQuadrimestres) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(qs::quad_period("Q1.2026"), (P{"2026-01-01", "2026-04-30"}));
  EXPECT_EQ(qs::quad_period(" q2.2026"), (P{"2026-05-01", "2026-08-31"}));
  EXPECT_EQ(qs::quad_period("Q3.2027"), (P{"2027-09-01", "2027-12-31"}));
}

TEST(QuorvelSettingsRules, ChoicesAddTheSelectedQuadrimestreInOrder) {
  // With today in 2026 the fixed list has six values, 2026 and 2027. A selection outside it
  // becomes a seventh entry at its sorted place, first for Q2.2025 and last for Q1.2028; one
  // already inside adds nothing.
  fix_clock(2026, 3, 10);
  auto before = qs::quad_choices("q2.2025");
  ASSERT_EQ(before.size(), 7u);
  EXPECT_EQ(before[0], (Json{{"value", "Q2.2025"}, {"selected", true}}));
  EXPECT_EQ(before[1], (Json{{"value", "Q1.2026"}, {"selected", false}}));

  auto after = qs::quad_choices("Q1.2028");
  ASSERT_EQ(after.size(), 7u);
  EXPECT_EQ(after[6], (Json{{"value", "Q1.2028"}, {"selected", true}}));
  int selected = 0;
  for (const auto& c : after) selected += c["selected"].get<bool>() ? 1 : 0;
  EXPECT_EQ(selected, 1);

  EXPECT_EQ(qs::quad_choices("Q2.2026").size(), 6u);
  qs::set_clock({});
}

TEST(QuorvelSettingsRules, PeriodValuesMergeAndSort) {
  struct Case {
    qs::AnyValue selected;
    Strings generated;
    Strings expected;
  };
  // Empty entries and exact repeats are dropped, and the selected value joins if it is absent. The
  // list is sorted when its values are of one kind; with mixed kinds or an unknown word such as
  // "outro" it keeps the merge order, selected value first. Comparison for repeats respects case,
  // so q1.2025 and Q1.2025 both stay.
  const std::vector<Case> cases = {
      {"Q3.2025", {"Q1.2025", "Q3.2025", "Q2.2024"}, {"Q2.2024", "Q1.2025", "Q3.2025"}},
      {"202502", {"202501", "202402"}, {"202402", "202501", "202502"}},
      {"", {"Q1.2025", "", "Q1.2025"}, {"Q1.2025"}},
      {nullptr, {"Q1.2025"}, {"Q1.2025"}},
      {"Q1.2025", {"202501"}, {"Q1.2025", "202501"}},
      {"q1.2025", {"Q1.2025"}, {"q1.2025", "Q1.2025"}},
      {"Q2.2025", {"Q1.2025", "outro"}, {"Q2.2025", "Q1.2025", "outro"}},
      {"", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::period_values(c.selected, c.generated), c.expected) << c.selected.text();
}
