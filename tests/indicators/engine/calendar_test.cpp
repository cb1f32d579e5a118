/*
 * Checks the date rules that decide which months can still be generated, then the row filter, the
 * timestamp parser and the age count. A month's limit is the tenth business day of the following
 * month, so the helpers tested first carry the status and scope results below them. Where a result
 * depends on the current day, the test passes that day in.
 */
#include "indicators/engine/calendar.hpp"

#include <gtest/gtest.h>

namespace o = quorvel::indicators;
using nlohmann::ordered_json;

// Only weekends are skipped: 1 January 2026 is a Thursday and counts, so days 1-2, 5-9 and 12-14
// make ten.
TEST(OrvalisCalendario, TenthBusinessDay) {
  struct Case {
    int y, m;
    const char* expected;
  } cases[] = {
      {2025, 2, "2025-02-14"},   // begins on Saturday
      {2025, 12, "2025-12-12"},  // begins on Monday
      {2024, 12, "2024-12-13"},  // begins on Sunday
      {2025, 5, "2025-05-14"},   // begins on Thursday
      {2026, 1, "2026-01-14"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(o::iso_date(o::detail::_tenth_business_day(c.y, c.m)), c.expected) << c.y << c.m;
  EXPECT_EQ(o::iso_date(o::detail::_month_end(o::detail::_parse_date("2024-02-10"))), "2024-02-29");
  EXPECT_EQ(o::iso_date(o::detail::_next_month_start(o::detail::_parse_date("2025-12-31"))), "2026-01-01");
  EXPECT_THROW(o::detail::_parse_date("2025-1-01"), std::invalid_argument);
  // A day the month lacks throws; it does not roll over to 2 March.
  EXPECT_THROW(o::detail::_parse_date("2025-02-30"), std::invalid_argument);
}

TEST(OrvalisCalendario, GenerationScope) {
  auto d = [](const char* s) { return o::detail::_parse_date(s); };
  // The limit day itself is still open: January 2025 gives false on 14 February and true on the
  // 15th.
  auto st = o::competencia_generation_status("2025-01-01", "2025-01-31", d("2025-02-14"));
  ASSERT_EQ(st.size(), 1u);
  // Comparing the dumped text also pins the key order, which ordered_json keeps as inserted.
  EXPECT_EQ(st[0].dump(),
            R"({"competencia":"2025-01","inicio":"2025-01-01","fim":"2025-01-31","limite_geracao":"2025-02-14","bloqueada":false})");
  EXPECT_TRUE(o::competencia_generation_status("2025-01-01", "2025-01-31", d("2025-02-15"))[0]["bloqueada"]);
  EXPECT_EQ(o::competencia_generation_status("2025-12-01", "2025-12-31", d("2025-12-01"))[0]["limite_geracao"],
            "2026-01-14");

  // On 10 March only January is past its limit; February's runs to 14 March. The start moves to 1
  // February, but the status list keeps all four months, so index 3 is April.
  auto sc = o::competencia_generation_scope("2025-01-01", "2025-04-30", d("2025-03-10"));
  EXPECT_EQ(sc["competencias_bloqueadas"], ordered_json({"2025-01"}));
  EXPECT_EQ(sc["competencias_liberadas"], ordered_json({"2025-02", "2025-03", "2025-04"}));
  EXPECT_EQ(sc["startQuad"], "2025-02-01");
  EXPECT_EQ(sc["endQuad"], "2025-04-30");
  EXPECT_EQ(sc["status"][3]["limite_geracao"], "2025-05-14");

  auto closed = o::competencia_generation_scope("2025-01-01", "2025-04-30", d("2025-06-01"));
  EXPECT_TRUE(closed["competencias_liberadas"].empty());
  EXPECT_TRUE(closed["startQuad"].is_null());
  EXPECT_TRUE(closed["endQuad"].is_null());
  EXPECT_TRUE(o::competencia_generation_status("2025-04-01", "2025-01-01", d("2025-01-01")).empty());
  EXPECT_THROW(o::competencia_generation_scope("01/01/2025", "2025-04-30"), std::invalid_argument);
}

TEST(OrvalisCalendario, RowFilter) {
  ordered_json rows = ordered_json::parse(
      R"([{"competencia":"2025-02","a":1},{"competencia":"2025-01"},{"a":2},{"competencia":"2025-3"},{"competencia":"2025-02","a":3}])");
  // A missing list and an empty one both keep nothing; neither turns the filter off.
  EXPECT_TRUE(o::filter_rows_by_competencias(rows, std::nullopt).empty());
  EXPECT_TRUE(o::filter_rows_by_competencias(rows, std::vector<std::string>{}).empty());
  // Months match as exact text, so "2025-3" is not "2025-03". Rows without the key drop out, and
  // repeated months stay in input order.
  auto kept = o::filter_rows_by_competencias(rows, std::vector<std::string>{"2025-02", "2025-03"});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["a"], 1);
  EXPECT_EQ(kept[1]["a"], 3);
}

TEST(OrvalisCalendario, ParseDtAndAge) {
  auto p = [](const ordered_json& v) { return o::parse_dt(v); };
  auto a = p("2024-05-01");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->hour, 0);
  EXPECT_FALSE(a->offset_minutes);
  auto b = p("2024-05-01 10:20:30");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->second, 30);
  EXPECT_FALSE(b->offset_minutes);
  ASSERT_TRUE(p("2024-05-01T10:20:30"));
  auto c = p("2024-05-01T10:20:30-03:00");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->offset_minutes, -180);
  auto z = p("2024-05-01T10:20:30.5Z");
  ASSERT_TRUE(z);
  // Z yields an offset of zero, which differs from the absent offset of a text with no zone.
  EXPECT_EQ(z->offset_minutes, 0);
  EXPECT_EQ(z->microsecond, 500000);
  for (const ordered_json& bad : {ordered_json("01/05/2024"), ordered_json(20240501), ordered_json(nullptr),
                                  ordered_json(" 2024-05-01"), ordered_json("2024-13-01")})
    EXPECT_FALSE(p(bad)) << bad.dump();

  auto birth = o::detail::_parse_date("2000-02-29");
  // The year counts only once the birthday is reached: 2024 - 2000 is 24, less one on 28 February.
  EXPECT_EQ(o::compute_age(birth, o::detail::_parse_date("2024-02-28")), 23);
  EXPECT_EQ(o::compute_age(birth, o::detail::_parse_date("2024-02-29")), 24);
  EXPECT_EQ(o::compute_age(birth, o::detail::_parse_date("2023-03-01")), 23);
  EXPECT_FALSE(o::compute_age(std::nullopt, o::detail::_parse_date("2023-03-01")));
}
