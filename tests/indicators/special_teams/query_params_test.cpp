// Month arithmetic, code patterns and the parameter map of the special-team statement.
#include "indicators/special_teams/query_params.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "indicators/team_catalogue/special_catalogue.hpp"

namespace o = quorvel::indicators;
using Json = nlohmann::ordered_json;
using namespace std::chrono;

namespace {
// The triple is not checked here, because year_month_day holds even an impossible date, so a case
// must be written with a real calendar day.
o::Dia d(int y, unsigned m, unsigned dd) { return year_month_day{year{y}, month{m}, day{dd}}; }
}  // namespace

TEST(SpecialQueryDates, MonthsEarlierKeepTheDayClampedToTheMonthEnd) {
  // The day stays as it is unless the target month is shorter. 2025-08-31 less 6 months lands in
  // February and becomes the 28th, or the 29th when starting from 2024, while 2025-04-30 gives
  // 2024-10-30 and not the 31st: a month end is not carried over to the next month end.
  const std::vector<std::tuple<o::Dia, int, std::string>> cases = {
      {d(2025, 4, 30), 6, "2024-10-30"},  {d(2025, 8, 31), 6, "2025-02-28"}, {d(2024, 8, 31), 6, "2024-02-29"},
      {d(2025, 3, 31), 6, "2024-09-30"},  {d(2025, 12, 31), 6, "2025-06-30"}, {d(2026, 1, 31), 6, "2025-07-31"},
      {d(2025, 4, 15), 6, "2024-10-15"},  {d(2025, 8, 31), 12, "2024-08-31"}, {d(2025, 3, 31), 12, "2024-03-31"},
      {d(2025, 12, 31), 12, "2024-12-31"}, {d(2025, 4, 30), 36, "2022-04-30"},
  };
  for (const auto& [dia, meses, esperado] : cases) EXPECT_EQ(o::iso(o::_meses_atras(dia, meses)), esperado) << meses;
  // Month numbers outside 1 to 12 roll into the neighbouring year, so month 0 of 2025 is December
  // 2024 and month 13 is January 2026. The year 2100 is there because it divides by 100 but not by
  // 400 and has no 29 February.
  const std::vector<std::tuple<int, int, std::string>> fins = {
      {2024, 2, "2024-02-29"}, {2025, 2, "2025-02-28"}, {2100, 2, "2100-02-28"}, {2025, 12, "2025-12-31"},
      {2025, 4, "2025-04-30"}, {2025, 0, "2024-12-31"}, {2025, 13, "2026-01-31"}};
  for (const auto& [ano, mes, esperado] : fins) EXPECT_EQ(o::iso(o::fim_do_mes(ano, mes)), esperado) << mes;
  // The raw key is year x 10000 + month x 100 + day.
  EXPECT_EQ(o::_raw(d(2025, 4, 30)), 20250430);
}

TEST(SpecialQueryParams, WindowsPatternsAndFamilySets) {
  const auto p = o::parametros("eapp", d(2025, 4, 30), Json::array({" 0005 ", "0006", "0005"}));
  // Team codes are trimmed but keep their order and their repeats, so a caller that needs distinct
  // teams cannot count on this map for it.
  EXPECT_EQ(p["ines"], Json::array({"0005", "0006", "0005"}));
  EXPECT_EQ(p["fim"], "2025-04-30");
  EXPECT_EQ(p["fim_raw"], 20250430);
  EXPECT_EQ(p["ini6_raw"], 20241030);
  EXPECT_EQ(p["ini12"], "2024-04-30");
  EXPECT_EQ(p["ini12_raw"], 20240430);
  EXPECT_EQ(p["ini36_raw"], 20220430);
  // The code must stand between two pipes, so a longer code that merely starts with the same
  // digits does not match.
  EXPECT_EQ(p["re_hba1c"], "\\|(0202010503|ABEX008)\\|");
  EXPECT_EQ(p["re_cito"], "\\|(0201020033|0201020076|0201020084|0203010019|0203010086|ABEX001)\\|");
  EXPECT_EQ(p["re_tb_hiv"], "\\|(0214010058)\\|");
  // Here the tail after the category is open, so a subcategory such as A150 matches as well as A15
  // itself.
  EXPECT_EQ(p["re_cid_tb"], "\\|(A15|A16)[0-9A-Z]*\\|");
  EXPECT_EQ(p["p_cid_dm"], "^(E10|E11|E14)");
  EXPECT_EQ(p["dias_dtpa"], 140);
  EXPECT_EQ(p["cbo_bucal"], "^(2232|3224)");
  for (const auto& [nome, padrao] : o::CBO()) EXPECT_EQ(p["cbo_" + nome], padrao) << nome;

  const auto e = o::parametros("ecr", d(2025, 4, 30), Json::array());
  EXPECT_EQ(e["ines"], Json::array());
  EXPECT_EQ(e["re_tb_hiv"], "\\|(0202031500|0214010058)\\|");
  EXPECT_EQ(e["re_cid_tb"], "\\|(A15|A16|A17)[0-9A-Z]*\\|");
  // Both families share this pattern, while the syphilis one differs. A change to one family's
  // code set must leave the shared patterns equal.
  EXPECT_EQ(e["re_gest_hbv"], p["re_gest_hbv"]);
  EXPECT_NE(e["re_ist_sifilis"], p["re_ist_sifilis"]);
  EXPECT_EQ(o::_re_filtro({"B", "A", "B"}), o::_re_filtro({"A", "B"}));
}
