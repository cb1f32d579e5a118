#include "indicators/emulti/periods.hpp"

#include <gtest/gtest.h>

#include "indicators/emulti/catalogue.hpp"

namespace o = quorvel::indicators;

TEST(EmultiPeriods, Windows) {
  struct Case {
    const char* end;
    const char* start4;
  } cases[] = {{"2025-01-31", "2024-10-01"}, {"2025-03-31", "2024-12-01"}, {"2025-11-30", "2025-07-31"},
               {"2025-09-30", "2025-05-31"}, {"2025-04-30", "2024-12-31"}, {"2025-05-31", "2025-02-01"},
               {"2024-06-30", "2024-03-01"}, {"2025-12-31", "2025-09-01"}};
  for (const auto& c : cases) EXPECT_EQ(o::_emulti_start4(c.end), c.start4) << c.end;
  EXPECT_EQ(o::_last_day_of_month("2024-02-10"), "2024-02-29");
  EXPECT_EQ(o::_last_day_of_month("2025-02-01"), "2025-02-28");
  EXPECT_EQ(o::emulti_params(o::EMULTI_M1, "Q2.2025", "2025-05-01", "2025-08-31", 10, 0, "1")["start4"], "2025-02-01");
  EXPECT_EQ(o::emulti_params(o::EMULTI_M1, "Q3.2025", "2025-09-01", "2025-12-31", 10, 0, "1")["start4"], "2025-05-31");
  EXPECT_EQ(o::emulti_params(o::EMULTI_M1, "Q1.2026", "2026-01-01", "2026-04-30", 10, 0, "1")["start4"], "2025-10-01");
  EXPECT_THROW(o::_last_day_of_month("01/02/2025"), std::invalid_argument);
}

// M2 counts whole competence months: its window, and so its load, starts on
// the first day of the month three months before, where M1's day rule may
// start on the last day of a month.
TEST(EmultiPeriods, M2WindowsAreWholeMonths) {
  struct Case {
    const char* day;
    long long months;
    const char* start;
  } cases[] = {{"2025-09-30", 4, "2025-06-01"}, {"2025-04-30", 4, "2025-01-01"}, {"2025-01-31", 4, "2024-10-01"},
               {"2024-02-29", 4, "2023-11-01"}, {"2025-03-15", 1, "2025-03-01"}};
  for (const auto& c : cases) EXPECT_EQ(o::_emulti_start_whole_months(c.day, c.months), c.start) << c.day;
  EXPECT_EQ(o::emulti_window_start(o::EMULTI_M2, "2025-09-30"), "2025-06-01");
  EXPECT_EQ(o::emulti_window_start(o::EMULTI_M1, "2025-09-30"), "2025-05-31");
  EXPECT_EQ(o::emulti_params(o::EMULTI_M2, "Q3.2025", "2025-09-01", "2025-12-31", 10, 0, "1")["start4"], "2025-06-01");
  EXPECT_EQ(o::emulti_params(o::EMULTI_M2, "Q2.2025", "2025-05-01", "2025-08-31", 10, 0, "1")["start4"], "2025-02-01");
  EXPECT_EQ(o::emulti_params(o::EMULTI_M2, "Q1.2026", "2026-01-01", "2026-04-30", 10, 0, "1")["start4"], "2025-10-01");
  // A load of the open months from November reads from August.
  EXPECT_EQ(o::emulti_params(o::EMULTI_M2, "Q3.2025", "2025-11-01", "2025-12-31", 10, 0, "1")["start4"], "2025-08-01");
  EXPECT_THROW(o::emulti_window_start(o::EMULTI_M2, "30/09/2025"), std::invalid_argument);
}

